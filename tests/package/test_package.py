"""The Debian package on this machine: lints it, installs it with dpkg, serves its sample front
end through velmarin-server-demo, finds its manual pages, and purges it again, checking that
every file it installed is gone.

Environment:
  VELMARIN_DEB  the package to test (build/package/velmarin-server_<version>_<arch>.deb)

Needs root (dpkg) and port 5500: run it through tests/e2e/run_isolated.sh, which gives it a
private network namespace. A velmarin-server package that is already installed is left alone:
the test then fails instead of replacing it.
"""

import http.client
import os
import resource
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest

DEB = os.environ["VELMARIN_DEB"]
PACKAGE = "velmarin-server"
PORT = 5500
DEMO_DIR = "/usr/share/velmarin-server/demo"
SERVE_TIMEOUT = 15.0
BANNER_RULE = "-" * 52


def run(*command, check=True):
    """Runs a command; its output, with the error output, as text."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and done.returncode != 0:
        raise AssertionError("%s failed with status %d:\n%s"
                             % (" ".join(command), done.returncode, done.stdout))
    return done.stdout


def package_state():
    """dpkg's status of the package ("install ok installed", ...), "" when it knows none."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


def package_paths(deb):
    """The absolute paths that the package's data archive holds."""
    with tempfile.TemporaryFile() as archive:
        subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdout=archive, check=True)
        archive.seek(0)
        with tarfile.open(fileobj=archive) as tar:
            paths = {os.path.normpath("/" + member.name) for member in tar.getmembers()}
    paths.discard("/")
    return sorted(paths)


def get(path):
    """(status, headers, body) of a GET on the server."""
    connection = http.client.HTTPConnection("localhost", PORT, timeout=5)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def exists(path):
    return os.path.lexists(path)


class InstalledPackageTest(unittest.TestCase):
    """One install for all the tests; the purge at the end is checked as well."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise AssertionError("installing the package needs root")
        if package_state() not in ("", "unknown ok not-installed"):
            raise AssertionError("%s is on this machine already (%s); remove it before testing"
                                 % (PACKAGE, package_state()))
        cls.paths = package_paths(DEB)
        # What was there before the install (shared directories such as /usr/bin) stays.
        cls.existing = {path for path in cls.paths if exists(path)}
        cls.server = None
        # Class cleanups run even when setUpClass fails part way.
        cls.addClassCleanup(cls.purge_and_check)
        cls.addClassCleanup(cls.stop_server)
        run("dpkg", "-i", DEB)

    @classmethod
    def stop_server(cls):
        if cls.server is not None and cls.server.poll() is None:
            os.killpg(cls.server.pid, signal.SIGKILL)
            cls.server.wait()

    @classmethod
    def purge_and_check(cls):
        if package_state() in ("", "unknown ok not-installed"):
            return
        run("dpkg", "--purge", PACKAGE)
        assert package_state() in ("", "unknown ok not-installed"), package_state()
        left = [path for path in cls.paths if path not in cls.existing and exists(path)]
        assert left == [], "left behind after dpkg --purge: %s" % left
        assert not exists(DEMO_DIR) and not exists("/usr/share/doc/" + PACKAGE)

    def test_lintian_reports_no_error_or_warning(self):
        # Running as root is what the tests do; lintian notes it on standard error.
        output = run("lintian", "--fail-on", "error,warning", DEB)
        self.assertNotRegex(output, r"(?m)^[EW]: ")

    def test_depends_on_the_libraries_it_links(self):
        depends = run("dpkg-deb", "--field", DEB, "Depends")
        for library in ("libc6", "libstdc++6", "libgcc-s1"):
            self.assertIn(library, depends)

    def test_installs_the_program_launcher_and_sample_front_end(self):
        for program in ("/usr/bin/velmarin-server", "/usr/bin/velmarin-server-demo"):
            self.assertTrue(os.access(program, os.X_OK), program)
            self.assertEqual(shutil.which(os.path.basename(program)), program)
        for path in ("assets/components/App.js", "assets/assets/js/vue.global.js",
                     "assets/assets/js/vue.esm-browser.js", "assets/assets/css/tailwind_3.4.3.js",
                     "assets/assets/images/favicon.ico"):
            self.assertTrue(os.path.isfile(os.path.join(DEMO_DIR, path)), path)
        for path in ("copyright", "changelog.gz"):
            self.assertTrue(os.path.isfile("/usr/share/doc/velmarin-server/" + path), path)

    def test_desktop_entry_runs_the_launcher_in_a_terminal_with_the_icon(self):
        with open("/usr/share/applications/velmarin-server.desktop", encoding="utf-8") as entry:
            fields = dict(line.rstrip("\n").split("=", 1) for line in entry if "=" in line)
        self.assertEqual(fields["Exec"].split()[0], "velmarin-server-demo")
        self.assertEqual(fields["Terminal"], "true")
        self.assertTrue(os.path.isfile(
            "/usr/share/icons/hicolor/48x48/apps/%s.png" % fields["Icon"]))

    def test_man_finds_the_manual_pages(self):
        for page in ("velmarin-server", "velmarin-server-demo"):
            found = run("man", "-w", page).strip()
            self.assertEqual(found, "/usr/share/man/man1/%s.1.gz" % page)
        text = run("man", "-P", "cat", "velmarin-server")
        for words in ("BROWSER", "5500", "101", "assets"):
            self.assertIn(words, text)

    def test_launcher_serves_the_sample_front_end(self):
        env = dict(os.environ, BROWSER="true")
        # Started elsewhere: the launcher goes to the demo's directory itself.
        type(self).server = subprocess.Popen(
            ["velmarin-server-demo"], cwd="/", env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(self.server.stdout), daemon=True)
        reader.start()
        deadline = time.monotonic() + SERVE_TIMEOUT
        while True:
            self.assertIsNone(self.server.poll(), "velmarin-server-demo ended early")
            try:
                status, headers, body = get("/")
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "nothing answers on port 5500")
                time.sleep(0.1)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn(b"tailwind_3.4.3.js", body)

        with open(os.path.join(DEMO_DIR, "assets/components/App.js"), "rb") as f:
            expected = f.read()
        status, headers, body = get("/assets/components/App.js")
        self.assertEqual((status, headers["content-type"], body),
                         (200, "text/javascript", expected))
        status, _, body = get("/assets/assets/css/tailwind_3.4.3.js")
        self.assertEqual(status, 200)
        self.assertIn(b"tailwindcss v3.4.3", body)

        # The banner ends once the browser command has run, which may be after the first reply.
        deadline = time.monotonic() + SERVE_TIMEOUT
        while [line.rstrip("\n") for line in lines].count(BANNER_RULE) < 3:
            self.assertLess(time.monotonic(), deadline, "the banner is incomplete: %r" % lines)
            time.sleep(0.05)
        self.assertIn("Default web browser opened! url: http://localhost:5500\n", lines)
        self.stop_server()
        reader.join(timeout=5)

    def test_each_descriptor_limit_serves_or_gives_the_fatal_report(self):
        # Start-up with few descriptors: every driver and descriptor that
        # serving needs is made while start-up can still report its failure.
        # On the program as shipped: a sanitizer cannot run without spare
        # descriptors of its own. Below 4, the dynamic loader has none to load
        # the program's libraries with.
        # Each server is stopped with SIGINT, whose action it inherits: this test
        # runner may itself have been started with SIGINT ignored (a background
        # job of a script) or blocked, so the server is given the default action.
        def limited_to(limit):
            def lower_limit():
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
            return lower_limit

        outcomes = []
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        for limit in list(range(4, 25)) + [64]:
            with self.subTest(limit=limit):
                server = subprocess.Popen(
                    ["/usr/bin/velmarin-server"], cwd=work, env=dict(os.environ, BROWSER="true"),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=limited_to(limit), text=True)
                lines = [server.stdout.readline() for _ in range(7)]
                if not lines[-1]:
                    # Start-up ended early: the report and status 101, never a signal.
                    _, err = server.communicate(timeout=20)
                    self.assertEqual(server.returncode, 101, err)
                    report = err.splitlines()
                    self.assertEqual(len(report), 3, report)
                    self.assertRegex(report[0], r"^thread 'main' failed at src/main\.cpp:\d+:\d+$")
                    outcomes.append((limit, "report"))
                    continue
                # Start-up got through: the server runs, whether or not it has a
                # descriptor left for a connection.
                self.assertIsNone(server.poll())
                try:
                    served = get("/")[0] == 200
                except OSError:
                    served = False
                outcomes.append((limit, "served" if served else "running"))
                server.send_signal(signal.SIGINT)
                server.communicate(timeout=20)
                self.assertEqual(server.returncode, -signal.SIGINT)
        # Each kind of outcome shows, and enough descriptors always serve.
        kinds = [kind for _, kind in outcomes]
        self.assertIn("report", kinds, outcomes)
        self.assertEqual(outcomes[-1], (64, "served"), outcomes)


if __name__ == "__main__":
    unittest.main()
