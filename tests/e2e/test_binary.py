"""End-to-end tests of the built program on its fixed port 5500.

Each test starts the real binary in a temporary working directory, with
BROWSER pointing at a small recorder script so that no real browser opens.
The server starts that script detached (its parent exits at once); the test
process adopts it (it is the child subreaper of everything it starts) and
waits for it to end before the directory is removed.
"""

import ctypes
import http.client
import os
import signal
import socket
import stat
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest

SERVER = os.environ["VELMARIN_SERVER"]
PORT = 5500
BANNER_RULE = "-" * 52
OPENED = "Default web browser opened! url: http://localhost:5500"
NOT_OPENED = ("Default web browser not opened! Open it manually and run url: "
              "http://localhost:5500")
HOW_TO_STOP = "Press CTRL+C or CTRL+X to cancel the server."
MAIN_THREAD_NAME = "velmarin-server"
RUNTIME_THREAD_NAME = "velmarin-worker"
PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process the parent of every descendant whose own parent
    ends, so that a browser command the server starts detached can be waited
    for like any child."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(error))


def children():
    """The process ids of this process's children that have not been reaped."""
    pids = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                pids += [int(pid) for pid in f.read().split()]
        except FileNotFoundError:
            continue  # the thread ended meanwhile
    return pids


def wait_for_adopted_children(timeout=30.0):
    """Waits until every child of this process has ended and reaps it. Only
    for when the servers a test started have been waited for: what is left is
    what they left running (detached browser commands), handed to this
    process when their parents ended."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return  # no child left
        if pid:
            continue
        if time.monotonic() > deadline:
            left = children()
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            for pid in left:
                os.waitpid(pid, 0)
            raise AssertionError("processes the server started did not end: %s" % left)
        time.sleep(0.01)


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
    """The content of a file that a detached browser command writes; it
    appears whole (renamed into place once written)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            time.sleep(0.05)
    raise AssertionError("%s was not written" % path)


def thread_names(pid):
    """{thread id: name} of the process's threads, leaving out those that end
    while they are read."""
    names = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names[int(task)] = f.read().rstrip("\n")
        except (FileNotFoundError, ProcessLookupError):
            continue
    return names


class ThreadNameSampler(threading.Thread):
    """Reads the names of a process's threads again and again until stopped,
    and keeps every reading in which the main thread is not named
    MAIN_THREAD_NAME or another thread is not named RUNTIME_THREAD_NAME.

    A new thread carries its creator's name until it names itself, and the
    first one can only be created by the main thread: while it is the only
    other thread, it may still carry the main thread's name. Every later
    thread is to be started by one that carries the runtime's name.

    The readings count from the first that shows the main thread with the
    program's name: the exec may close the descriptors (which lets Popen
    return) a moment before it renames the process, and no code of the
    program runs before that."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stopping = threading.Event()
        self.named = False
        self.readings = 0
        self.threads_seen = set()
        self.wrong = []
        self.error = None

    def run(self):
        try:
            while not self.stopping.is_set():
                names = thread_names(self.pid)
                if not self.named:
                    if names.get(self.pid) != MAIN_THREAD_NAME:
                        if len(names) > 1:
                            self.wrong.append(names)  # threads before the name
                        continue
                    self.named = True
                self.readings += 1
                self.threads_seen.update(names)
                others = [name for task, name in names.items() if task != self.pid]
                first_naming_itself = others == [MAIN_THREAD_NAME]
                misnamed = set(others) - {RUNTIME_THREAD_NAME} and not first_naming_itself
                if names.get(self.pid) != MAIN_THREAD_NAME or misnamed:
                    self.wrong.append(names)
        except Exception as error:  # the process ended: reported by the test
            self.error = error

    def finish(self):
        self.stopping.set()
        self.join()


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
    @classmethod
    def setUpClass(cls):
        become_subreaper()

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.processes = []
        # A cleanup rather than tearDown: it runs also when a subclass's setUp
        # fails or skips after starting the server.
        self.addCleanup(self.stop_servers)
        self.dir = self.work.name
        os.mkdir(os.path.join(self.dir, "assets"))
        with open(os.path.join(self.dir, "assets", "hello.txt"), "w") as f:
            f.write("hello\n")
        self.record = os.path.join(self.dir, "browser-argv")

    def stop_servers(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        try:
            # The browser command may still be writing into the directory.
            wait_for_adopted_children()
        finally:
            self.work.cleanup()

    def write_script(self, name, body):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + textwrap.dedent(body))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def recorder(self, exit_status=0, fetch=False):
        """A browser command that records its arguments in self.record (and
        may fetch the page into "fetched"); each file is renamed into place
        once complete."""
        lines = 'printf "%%s\\n" "$@" > "%s.part" && mv "%s.part" "%s"\n' % ((self.record,) * 3)
        if fetch:
            fetched = os.path.join(self.dir, "fetched")
            lines += 'curl -s -o "%s.part" "$1" && mv "%s.part" "%s"\n' % ((fetched,) * 3)
        return self.write_script("browser", lines + "exit %d\n" % exit_status)

    def start(self, browser, stdout=subprocess.PIPE, stderr=subprocess.PIPE, command_prefix=(),
              **kwargs):
        """Starts the server; command_prefix, if given, is a command that
        runs it by exec, so that the process started is the server's."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "BROWSER": browser}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        process = subprocess.Popen([*command_prefix, SERVER, "ignored", "--arguments"],
                                   cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                   stdout=stdout, stderr=stderr, **kwargs)
        self.processes.append(process)
        return process

    def assert_no_browser_launched(self):
        """For when the server has exited. Whatever it started and is still
        running has been handed to this process when the server ended; once
        all of that has ended too, a browser command it had launched would
        have written its record, so a missing record means none was launched,
        not that it had yet to write."""
        wait_for_adopted_children()
        self.assertFalse(os.path.exists(self.record), "no browser may be launched")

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
            # As any server does: a connection of an earlier server that the
            # server side closed first may linger on the port in TIME_WAIT.
            # A listening socket holds the port all the same.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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
        self.assert_no_browser_launched()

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
        self.assert_no_browser_launched()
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
        # The last line is printed after the browser step; wait for it whole.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(out_path) as f:
                content = f.read()
            if content.endswith(BANNER_RULE + "\n") and len(content.splitlines()) == 7:
                break
            time.sleep(0.05)
        self.assertEqual(len(content.splitlines()), 7, content)
        self.assertTrue(content.endswith(BANNER_RULE + "\n"), content)
        self.assertIsNone(process.poll(), "the server keeps running")

    def test_sigint_ends_the_process_by_the_signal_without_output(self):
        # The server keeps the SIGINT action it inherits; this test runner may
        # itself have been started with SIGINT ignored (a background job of a
        # script) or blocked, so the server is given the default action.
        def default_sigint():
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

        process = self.start(self.recorder(), preexec_fn=default_sigint)
        self.read_lines(process, 7)
        wait_until_serving(process)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=10)
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")

    def test_runtime_threads_share_one_name_and_main_keeps_its_own(self):
        # Every thread must carry the runtime's name from its first instant,
        # while it is still being started too: the names are read over and
        # over from the moment the program runs, through the start-up (the
        # workers, the pool threads of the bind and of the browser) and
        # through bursts of concurrent file requests, which make the pool
        # start threads on demand.
        files = ["f%d.bin" % number for number in range(64)]
        for name in files:
            with open(os.path.join(self.dir, "assets", name), "wb") as f:
                f.write(os.urandom(64 * 1024))
        burst = ["curl", "-sS", "--parallel", "--parallel-immediate", "--parallel-max", "64",
                 "-w", "%{http_code}\n"]
        for _ in range(4):
            for name in files:
                burst += ["-o", "/dev/null", "http://127.0.0.1:%d/assets/%s" % (PORT, name)]
        requests = len(files) * 4

        process = self.start(self.recorder())
        sampler = ThreadNameSampler(process.pid)
        sampler.start()
        try:
            self.assertEqual(len(self.read_lines(process, 7)), 7)
            wait_until_serving(process)
            # Bursts for about a second and a half of readings.
            until = time.monotonic() + 1.5
            while True:
                load = subprocess.run(burst, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=120)
                self.assertEqual(load.returncode, 0, load.stderr)
                self.assertEqual(load.stdout.split(), [b"200"] * requests)
                if time.monotonic() > until:
                    break
        finally:
            sampler.finish()
        self.assertIsNone(process.poll())
        self.assertIsNone(sampler.error)
        self.assertTrue(sampler.named, "the main thread never carried " + MAIN_THREAD_NAME)
        if sampler.wrong:
            self.fail("threads misnamed in %d of %d readings, the first: %s"
                      % (len(sampler.wrong), sampler.readings, sampler.wrong[:3]))
        self.assertGreater(len(sampler.threads_seen), 1, "no runtime thread was seen")


if __name__ == "__main__":
    unittest.main()
