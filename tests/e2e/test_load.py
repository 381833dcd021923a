"""Load on the running program: thousands of concurrent keep-alive
connections, each making several requests. Every request must get exactly
one correct reply, and the program's descriptors and resident memory must
come back to where they were before the load."""

import os
import re
import resource
import selectors
import socket
import threading
import time
import unittest

from test_binary import ServerTestCase, wait_until_serving

CONNECTIONS = int(os.environ.get("VELMARIN_LOAD_CONNECTIONS", "5000"))
REQUESTS_PER_CONNECTION = 4
# The allocator keeps what the first loads made it take, and its heap
# fragments a little further with later loads; a reply or connection that
# kept as much as a few kilobytes would exceed this many times over.
RSS_SLACK_BYTES = 48 * 1024 * 1024
WARM_UP_LOADS = 2
MEASURED_LOADS = 2

DATE = re.compile(rb"\r\ndate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
# What each connection asks for, in turn: a file, a page, a HEAD and a 404.
REQUESTS = [
    (b"GET /assets/hello.txt HTTP/1.1\r\n\r\n", False),
    (b"GET /assets/sk8 HTTP/1.1\r\n\r\n", False),
    (b"HEAD /assets/hello.txt HTTP/1.1\r\n\r\n", True),
    (b"GET /nowhere HTTP/1.1\r\n\r\n", False),
]


def masked(reply):
    return DATE.sub(b"\r\ndate: <date>\r\n", reply, count=1)


def split_reply(data, head_request):
    """The first complete reply in data and what follows it, or None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    length = 0
    match = re.search(rb"\r\ncontent-length: (\d+)\r\n", data[:end + 2])
    if match and not head_request:
        length = int(match.group(1))
    total = end + 4 + length
    if len(data) < total:
        return None
    return data[:total], data[total:]


# Connections close within about a second of their client (the server drains
# input for at most that long); a count that has not moved for this long is settled.
SETTLED_SECONDS = 2.5


def server_figures(pid):
    """(open descriptors, open sockets, resident bytes) of the process."""
    descriptors = sockets = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue  # closed meanwhile
        descriptors += 1
        sockets += target.startswith("socket:")
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    return descriptors, sockets, rss


class ThreadCount(threading.Thread):
    """The most threads a process had while it was watched (a reading every
    50 ms): the workers, the main thread and the blocking pool's threads."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.most = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.05):
            try:
                self.most = max(self.most, len(os.listdir("/proc/%d/task" % self.pid)))
            except FileNotFoundError:
                return

    def stop(self):
        self.stopping.set()
        self.join()
        return self.most


class ManyKeepAliveConnections(ServerTestCase):
    def setUp(self):
        super().setUp()
        wanted = CONNECTIONS + 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest("needs %d descriptors, the hard limit is %d" % (wanted, hard))
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # Freed memory held back by AddressSanitizer, when the program is built
        # with it, would look like growth.
        asan_options = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (asan_options + ":" if asan_options else "") + \
            "quarantine_size_mb=0"
        try:
            self.process = self.start(self.recorder())
        finally:
            if asan_options is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = asan_options
        self.assertEqual(len(self.read_lines(self.process, 7)), 7)
        wait_until_serving(self.process)
        resource.prlimit(self.process.pid, resource.RLIMIT_NOFILE, (wanted, hard))
        self.expected = [self.reference_reply(request, head) for request, head in REQUESTS]

    def reference_reply(self, request, head_request):
        sock = socket.create_connection(("127.0.0.1", 5500), timeout=5)
        sock.sendall(request)
        data = b""
        while True:
            data += sock.recv(65536)
            parts = split_reply(data, head_request)
            if parts:
                sock.close()
                return masked(parts[0])

    def run_load(self):
        """Opens CONNECTIONS connections, makes the requests in rounds (one
        request in flight on each), checks every reply, closes them all.
        Returns the number of correct replies."""
        selector = selectors.DefaultSelector()
        socks = []
        for _ in range(CONNECTIONS):
            sock = socket.create_connection(("127.0.0.1", 5500), timeout=10)
            sock.setblocking(False)
            socks.append(sock)
        correct = 0
        try:
            for round_number in range(REQUESTS_PER_CONNECTION):
                pending = {}
                for index, sock in enumerate(socks):
                    kind = (index + round_number) % len(REQUESTS)
                    sock.sendall(REQUESTS[kind][0])
                    pending[sock] = [kind, b""]
                    selector.register(sock, selectors.EVENT_READ)
                deadline = time.monotonic() + 60
                while pending and time.monotonic() < deadline:
                    for key, _ in selector.select(timeout=1):
                        sock = key.fileobj
                        state = pending[sock]
                        chunk = sock.recv(65536)
                        self.assertTrue(chunk, "a connection closed before its reply")
                        state[1] += chunk
                        parts = split_reply(state[1], REQUESTS[state[0]][1])
                        if parts:
                            reply, rest = parts
                            self.assertEqual(rest, b"", "more than one reply")
                            self.assertEqual(masked(reply), self.expected[state[0]])
                            correct += 1
                            selector.unregister(sock)
                            del pending[sock]
                self.assertFalse(pending, "%d requests were not answered" % len(pending))
            # Nothing more arrives on any connection.
            time.sleep(0.2)
            for sock in socks:
                with self.assertRaises(BlockingIOError):
                    sock.recv(1)
        finally:
            selector.close()
            for sock in socks:
                sock.close()
        return correct

    def idle_figures(self, timeout=30):
        """(descriptors, resident bytes) once the server's descriptor count has
        not moved for SETTLED_SECONDS after the clients closed."""
        deadline = time.monotonic() + timeout
        figures = server_figures(self.process.pid)
        steady_since = time.monotonic()
        while time.monotonic() - steady_since < SETTLED_SECONDS:
            self.assertLess(time.monotonic(), deadline, "descriptors keep changing")
            time.sleep(0.25)
            now = server_figures(self.process.pid)
            if now[:2] != figures[:2]:
                steady_since = time.monotonic()
            figures = now
        return figures[0], figures[2]

    def test_every_request_gets_one_correct_reply_and_resources_come_back(self):
        requests = CONNECTIONS * REQUESTS_PER_CONNECTION
        # The first loads let the allocator and the runtime's lazily made
        # descriptors reach their working size; the baseline is taken after them.
        for _ in range(WARM_UP_LOADS):
            self.assertEqual(self.run_load(), requests)
        base_descriptors, base_rss = self.idle_figures()

        at_rest = len(os.listdir("/proc/%d/task" % self.process.pid))
        counting = ThreadCount(self.process.pid)
        counting.start()
        started = time.monotonic()
        for _ in range(MEASURED_LOADS):
            self.assertEqual(self.run_load(), requests)
        took = time.monotonic() - started
        most_threads = counting.stop()

        descriptors, rss = self.idle_figures()
        self.assertEqual(descriptors, base_descriptors, "descriptors did not come back")
        self.assertLessEqual(rss, base_rss + RSS_SLACK_BYTES,
                             "resident memory grew from %d to %d bytes" % (base_rss, rss))
        print("\n%d connections x %d requests, %d times, in %.1f s; descriptors %d -> %d, "
              "resident memory %.1f -> %.1f MiB; threads %d at rest, at most %d under the load" %
              (CONNECTIONS, REQUESTS_PER_CONNECTION, MEASURED_LOADS, took, base_descriptors,
               descriptors, base_rss / 2**20, rss / 2**20, at_rest, most_threads))
        self.assertIsNone(self.process.poll())

if __name__ == "__main__":
    unittest.main()
