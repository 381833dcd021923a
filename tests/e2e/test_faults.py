"""Faults around the running program: descriptors running out while it
accepts, and its asset directory removed or replaced while it serves."""

import http.client
import os
import resource
import shutil
import socket
import time
import unittest

from test_binary import ServerTestCase, connect, wait_until_serving

# Pause of the accept loop after a failure such as running out of descriptors.
ACCEPT_RETRY_PAUSE = 1.0
HELLO_REQUEST = b"GET /assets/hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def connection_sockets(pid):
    """How many sockets the process holds besides listening ones."""
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":  # LISTEN
                    listening.add("socket:[%s]" % fields[9])
    count = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except FileNotFoundError:
            continue  # closed meanwhile
        count += target.startswith("socket:") and target not in listening
    return count


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_reply(sock, timeout):
    """One content-length framed reply: (status, body), or None when nothing came."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b": ")
            if name == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
    except socket.timeout:
        return None
    return int(head.split(b" ")[1]), body


class ServingFaults(ServerTestCase):
    def started(self):
        process = self.start(self.recorder())
        self.assertEqual(len(self.read_lines(process, 7)), 7)
        wait_until_serving(process)
        return process

    def assert_printed_nothing_more(self, process):
        process.kill()
        out, err = process.communicate(timeout=10)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")

    def test_running_out_of_descriptors_pauses_accepting_quietly_and_recovers(self):
        process = self.started()
        # Serve a few requests first, so every worker has made the descriptors
        # it keeps for itself.
        for _ in range(8):
            sock = connect()
            sock.sendall(HELLO_REQUEST)
            self.assertEqual(read_reply(sock, 5), (200, b"hello\n"))
            sock.close()
        # The server has closed those connections before its descriptors are counted.
        deadline = time.monotonic() + 10
        while connection_sockets(process.pid):
            self.assertLess(time.monotonic(), deadline, "closed connections stay open")
            time.sleep(0.05)
        spare = 8
        _, hard = resource.prlimit(process.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(process.pid, resource.RLIMIT_NOFILE,
                         (open_descriptors(process.pid) + spare, hard))

        # More connections than descriptors: the rest wait in the backlog. Each
        # sends part of a head, so that the server reads on until they close.
        held = [connect() for _ in range(spare + 20)]
        for sock in held:
            sock.sendall(b"GET /assets/hello.txt HT")
        waiting = connect()
        waiting.sendall(HELLO_REQUEST)
        self.assertIsNone(read_reply(waiting, 1.5), "served without a descriptor")
        # Accepting pauses instead of failing again and again at full speed.
        before = cpu_seconds(process.pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(process.pid) - before, 0.5, "the accept loop spins")

        for sock in held:
            sock.close()
        freed = time.monotonic()
        self.assertEqual(read_reply(waiting, ACCEPT_RETRY_PAUSE + 4), (200, b"hello\n"))
        self.assertLess(time.monotonic() - freed, ACCEPT_RETRY_PAUSE + 2)
        waiting.close()
        self.assertIsNone(process.poll())
        self.assert_printed_nothing_more(process)

    def test_asset_directory_removed_and_replaced_while_serving(self):
        process = self.started()
        assets = os.path.join(self.dir, "assets")
        old = os.path.join(self.dir, "assets.old")
        # One keep-alive connection throughout: it survives every change.
        conn = http.client.HTTPConnection("localhost", 5500, timeout=5)
        conn.sock = connect()

        def fetch(path):
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.read()

        self.assertEqual(fetch("/assets/hello.txt"), (200, b"hello\n"))
        os.rename(assets, old)
        self.assertEqual(fetch("/assets/hello.txt"), (404, b""))
        self.assertEqual(fetch("/assets")[0], 404)
        self.assertEqual(fetch("/")[0], 200)

        os.mkdir(assets)
        with open(os.path.join(assets, "hello.txt"), "w") as f:
            f.write("replaced\n")
        self.assertEqual(fetch("/assets/hello.txt"), (200, b"replaced\n"))

        shutil.rmtree(assets)
        os.symlink(old, assets)
        self.assertEqual(fetch("/assets/hello.txt"), (200, b"hello\n"))

        os.unlink(assets)
        with open(assets, "w") as f:
            f.write("a file where the directory was\n")
        self.assertEqual(fetch("/assets/hello.txt"), (404, b""))

        os.unlink(assets)
        self.assertEqual(fetch("/assets/hello.txt"), (404, b""))
        self.assertEqual(fetch("/assets/sk8")[0], 200)
        conn.close()
        self.assertIsNone(process.poll())
        self.assert_printed_nothing_more(process)


if __name__ == "__main__":
    unittest.main()
