"""A browser that runs in the terminal takes the foreground until it exits.
The server listens by then, and serves files meanwhile: on one processor,
and with the kernel's list of the process's threads hidden from it, as some
sandboxes hide it."""

import os
import shutil
import subprocess
import time
import unittest

from test_binary import NOT_OPENED, OPENED, ServerTestCase, get, wait_until_serving


def can_hide_task_lists():
    return (os.geteuid() == 0 and shutil.which("unshare") is not None and
            subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0)


# Runs the rest of its command line with an empty directory over the task
# list of its own process, which exec hands on to the server.
HIDE_TASK_LIST = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                  'mount -t tmpfs none "/proc/$$/task" && exec "$@"', "hide-task-list"]


class ForegroundBrowser(ServerTestCase):
    def start_on_one_processor(self, browser, wrapper=()):
        one = {min(os.sched_getaffinity(0))}
        return self.start(browser, command_prefix=list(wrapper),
                          preexec_fn=lambda: os.sched_setaffinity(0, one))

    def terminal_browser(self):
        """A stand-in named like a text browser, so that it is run in the
        foreground and waited for. It says when it runs (with its process
        id) and exits once told to; the test owns its life."""
        self.started = os.path.join(self.dir, "browser-started")
        self.release = os.path.join(self.dir, "browser-may-exit")
        path = self.write_script("w3m", 'echo $$ > "%s.tmp" && mv "%s.tmp" "%s"\n'
                                        'while [ ! -e "%s" ]; do sleep 0.02; done\n'
                                        % (self.started, self.started, self.started, self.release))
        self.addCleanup(self.end_browser)
        return path

    def browser_pid(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.started) as f:
                    return int(f.read())
            except FileNotFoundError:
                time.sleep(0.02)
        raise AssertionError("the terminal browser did not start")

    def end_browser(self):
        """Lets the stand-in exit and waits until it has, before the
        temporary directory goes."""
        with open(self.release, "w"):
            pass
        if not os.path.exists(self.started):
            return
        pid = self.browser_pid()
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.02)

    def check_files_served_while_the_browser_runs(self, wrapper=()):
        process = self.start_on_one_processor(self.terminal_browser(), wrapper)
        self.assertEqual(len(self.read_lines(process, 3)), 3)
        self.browser_pid()
        wait_until_serving(process)
        # The browser holds its thread for as long as it runs: a file
        # reply that waited for it would never come.
        for _ in range(3):
            response, body = get("/assets/hello.txt")
            self.assertEqual((response.status, body), (200, b"hello\n"))
        self.end_browser()
        lines = self.read_lines(process, 4)
        self.assertEqual(lines[0], OPENED + "\n")
        self.assertNotEqual(lines[0], NOT_OPENED + "\n")
        response, body = get("/assets/hello.txt")
        self.assertEqual((response.status, body), (200, b"hello\n"))

    def test_files_are_served_while_a_terminal_browser_runs_on_one_processor(self):
        self.check_files_served_while_the_browser_runs()

    @unittest.skipUnless(can_hide_task_lists(), "needs root and mount namespaces")
    def test_the_same_with_the_thread_list_hidden(self):
        self.check_files_served_while_the_browser_runs(HIDE_TASK_LIST)


if __name__ == "__main__":
    unittest.main()
