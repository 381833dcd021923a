"""End-to-end tests of the built program on its fixed port 5500.

Each test starts the real binary in a temporary working directory, with
BROWSER pointing at a small recorder script so that no real browser opens.
"""

import http.client
import os
import signal
import socket
import stat
import subprocess
import tempfile
import textwrap
import time
import unittest

SERVER = os.environ["VELMARIN_SERVER"]
PORT = 5500
BANNER_RULE = "-" * 52
OPENED = "Default web browser opened! url: http://localhost:5500"
NOT_OPENED = ("Default web browser not opened! Open it manually and run url: "
              "http://localhost:5500")
HOW_TO_STOP = "Press CTRL+C or CTRL+X to cancel the server."


def localhost_addresses():
    """The addresses "localhost" resolves to, in the resolver's order."""
    seen = []
    for family, _, _, _, address in socket.getaddrinfo("localhost", None, type=socket.SOCK_STREAM):
        if (family, address[0]) not in seen:
            seen.append((family, address[0]))
    return seen


def connect():
    """A connection to the server on whichever loopback address it listens."""
    last = None
    for family, host in localhost_addresses():
        try:
            return socket.create_connection((host, PORT), timeout=2)
        except OSError as error:
            last = error
    raise last


def wait_until_serving(process, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError("server exited with %s" % process.returncode)
        try:
            connect().close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server did not start listening")


def wait_for_file(path, timeout=10.0):
    """The content of a file that a detached browser command writes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, "rb") as f:
                content = f.read()
            if content:
                return content
        time.sleep(0.05)
    raise AssertionError("%s was not written" % path)


def get(path, method="GET"):
    sock = connect()
    conn = http.client.HTTPConnection("localhost", PORT, timeout=5)
    conn.sock = sock
    conn.request(method, path)
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response, body


class ServerTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.dir = self.work.name
        os.mkdir(os.path.join(self.dir, "assets"))
        with open(os.path.join(self.dir, "assets", "hello.txt"), "w") as f:
            f.write("hello\n")
        self.record = os.path.join(self.dir, "browser-argv")
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        self.work.cleanup()

    def write_script(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + textwrap.dedent(body))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def recorder(self, exit_status=0, fetch=False):
        """A browser command that records its arguments (and may fetch the page)."""
        fetch_line = ('curl -s -o "%s/fetched" "$1"\n' % self.dir) if fetch else ""
        return self.write_script("browser", 'printf "%%s\\n" "$@" > "%s"\n%sexit %d\n'
                                 % (self.record, fetch_line, exit_status))

    def start(self, browser, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "BROWSER": browser}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        process = subprocess.Popen([SERVER, "ignored", "--arguments"], cwd=self.dir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   **kwargs)
        self.processes.append(process)
        return process

    def read_lines(self, process, count, timeout=10.0):
        lines = []
        deadline = time.monotonic() + timeout
        while len(lines) < count and time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(line.decode())
        return lines


class StartUp(ServerTestCase):
    def test_banner_with_browser_opened_and_fallback_served(self):
        process = self.start(self.recorder())
        lines = self.read_lines(process, 7)
        self.assertEqual(len(lines), 7, lines)
        self.assertEqual(lines[0], BANNER_RULE + "\n")
        self.assertTrue(lines[1].startswith("Starting Velmarin Free 8 server "))
        self.assertTrue(lines[1].endswith(".\n"))
        self.assertEqual(lines[2], BANNER_RULE + "\n")
        self.assertEqual(lines[3], OPENED + "\n")
        self.assertEqual(lines[4], HOW_TO_STOP + "\n")
        self.assertTrue(lines[5].strip())
        self.assertEqual(lines[6], BANNER_RULE + "\n")
        # The browser is started detached: it may still be starting.
        self.assertEqual(wait_for_file(self.record), b"http://localhost:5500\n")

        response, body = get("/x?y=1")
        self.assertEqual(response.status, 404)
        self.assertEqual(response.getheader("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(body, b"No route defined in your elf/exe server program: /x?y=1")
        self.assertEqual(response.getheader("content-length"), str(len(body)))
        self.assertEqual(len(response.getheader("date")), 29)

        response, body = get("/assets/hello.txt")
        self.assertEqual((response.status, body), (200, b"hello\n"))

    def test_failing_browser_gives_line_4b_and_serving_goes_on(self):
        # Neither command can be started: the first names no program, the
        # second is a terminal browser (judged by its name) that fails.
        failing_terminal_browser = self.write_script("w3m", "exit 3\n")
        process = self.start("no-such-browser-program:" + failing_terminal_browser)
        lines = self.read_lines(process, 7)
        self.assertEqual(lines[3], NOT_OPENED + "\n")
        wait_until_serving(process)
        response, _ = get("/")
        self.assertEqual(response.status, 200)

    def test_browser_that_fetches_at_once_finds_the_server_listening(self):
        process = self.start(self.recorder(fetch=True))
        lines = self.read_lines(process, 7)
        self.assertEqual(lines[3], OPENED + "\n")
        fetched = wait_for_file(os.path.join(self.dir, "fetched"))
        self.assertTrue(fetched.startswith(b"<!DOCTYPE html>"), fetched[:40])

    def test_port_taken_everywhere_is_fatal_before_any_browser(self):
        holders = []
        for family, host in localhost_addresses():
            holder = socket.socket(family, socket.SOCK_STREAM)
            holder.bind((host, PORT))
            holder.listen(1)
            holders.append(holder)
        try:
            process = self.start(self.recorder())
            out, err = process.communicate(timeout=20)
        finally:
            for holder in holders:
                holder.close()
        self.assertEqual(process.returncode, 101)
        self.assertEqual(out.decode().splitlines(),
                         [BANNER_RULE, out.decode().splitlines()[1], BANNER_RULE])
        report = err.decode().splitlines()
        self.assertEqual(len(report), 3, report)
        self.assertRegex(report[0], r"^thread 'main' failed at src/main\.cpp:\d+:\d+$")
        self.assertIn("address in use", report[1])
        self.assertIn("(os error 98)", report[1])
        self.assertIn("stack trace", report[2])
        self.assertFalse(os.path.exists(self.record), "no browser may be launched")

    def test_stdout_to_a_pipe_without_reader_is_fatal_before_anything(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            process = self.start(self.recorder(), stdout=write_end)
        finally:
            os.close(write_end)
        _, err = process.communicate(timeout=20)
        self.assertEqual(process.returncode, 101)
        self.assertIn("failed printing to stdout: ", err.decode())
        self.assertIn("Broken pipe", err.decode())
        self.assertFalse(os.path.exists(self.record))
        with self.assertRaises(OSError):
            connect().close()

    def test_stdout_closed_serves_normally(self):
        process = self.start(self.recorder(), stdout=None,
                             preexec_fn=lambda: os.close(1))
        wait_until_serving(process)
        response, _ = get("/")
        self.assertEqual(response.status, 200)
        wait_for_file(self.record)

    def test_stdout_to_a_file_holds_each_line_at_once(self):
        out_path = os.path.join(self.dir, "out.txt")
        with open(out_path, "wb") as out:
            process = self.start(self.recorder(), stdout=out)
        wait_until_serving(process)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with open(out_path) as f:
                if len(f.read().splitlines()) == 7:
                    break
            time.sleep(0.05)
        with open(out_path) as f:
            self.assertEqual(len(f.read().splitlines()), 7)
        self.assertIsNone(process.poll(), "the server keeps running")

    def test_sigint_ends_the_process_by_the_signal_without_output(self):
        process = self.start(self.recorder())
        self.read_lines(process, 7)
        wait_until_serving(process)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=10)
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")

    def test_runtime_threads_share_one_name_and_main_keeps_its_own(self):
        process = self.start(self.recorder())
        self.read_lines(process, 7)
        wait_until_serving(process)
        names = {}
        for task in os.listdir("/proc/%d/task" % process.pid):
            with open("/proc/%d/task/%s/comm" % (process.pid, task)) as f:
                names[int(task)] = f.read().strip()
        self.assertEqual(names.pop(process.pid), "velmarin-server")
        self.assertTrue(names)
        self.assertEqual(set(names.values()), {"velmarin-worker"})


if __name__ == "__main__":
    unittest.main()
