#!/usr/bin/python3
"""Clients for files on a slow disk (bench/tools/slow_fs.py): how long a page's
files take when every open of them is slow, and how a fast file fares while
slow opens are in flight.

    slow_disk_client.py fetch HOST PORT --size N [--connections 6] PATH...
        Fetches every PATH once over keep-alive connections (6, a browser's
        limit per host), established before the clock starts. Each connection
        takes the next path not yet fetched as soon as its previous reply is
        completely in, as a browser's queue does. Every reply must be 200 with
        N bytes of body. Prints the time until the last reply was in.

    slow_disk_client.py open --size N [--threads 6] FILE...
        The same through the file system alone: 6 threads, each opening and
        reading the next file not yet read. No server can do better than this.

    slow_disk_client.py fast HOST PORT PATH --size N --seconds S
                        [--held PATH... --held-size N --settle S]
        One keep-alive connection fetches PATH (N bytes) in sequence for S
        seconds and reports the latency of each fetch. With --held, first
        sends one GET for each held path, every one on a connection of its
        own, and waits --settle seconds for the server to start opening
        them; the held files are meant to sleep in open for longer than the
        fast client runs. When the time is up, the file system is told to
        release the sleeping opens (--control), and every held reply must
        then arrive, 200 with --held-size bytes.

With --control NAME (the file system's control socket), the counters of the
file system are reset first, and the result reports how many slow opens were
sleeping at most at once ("peak"), and, for "fast", how many still slept when
the time was up ("sleeping").

Every command prints one line: RESULT key=value ...
"""

import argparse
import queue
import socket
import statistics
import sys
import threading
import time


class Control:
    """The control socket of slow_fs.py (an abstract Unix socket)."""

    def __init__(self, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect("\0" + name)
        self.stream = self.sock.makefile("rw")

    def __call__(self, command):
        self.stream.write(command + "\n")
        self.stream.flush()
        reply = self.stream.readline().strip()
        return dict(item.split("=", 1) for item in reply.split() if "=" in item)


class NoControl:
    def __call__(self, command):
        return {}


class ReplyError(Exception):
    pass


class Connection:
    """A keep-alive HTTP/1.1 connection that sends GETs and reads whole replies."""

    def __init__(self, host, port, timeout):
        self.host, self.port = host, port
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send(self, path):
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n\r\n".encode())

    def _fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise ReplyError("connection closed before the reply was complete")
        self.buffer += data

    def read_reply(self):
        """Returns (status, body length) of the next reply."""
        while (end := self.buffer.find(b"\r\n\r\n")) < 0:
            self._fill()
        head = self.buffer[:end].decode("latin-1").split("\r\n")
        self.buffer = self.buffer[end + 4:]
        parts = head[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
            raise ReplyError(f"bad status line {head[0]!r}")
        length = None
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if length is None:
            raise ReplyError("reply without content-length")
        while len(self.buffer) < length:
            self._fill()
        self.buffer = self.buffer[length:]
        return int(parts[1]), length

    def get(self, path):
        self.send(path)
        return self.read_reply()

    def close(self):
        self.sock.close()


def check(status, length, size, what):
    if status != 200:
        raise ReplyError(f"{what}: status {status}")
    if length != size:
        raise ReplyError(f"{what}: {length} bytes of body, expected {size}")


def run_queue(workers, paths, work):
    """Runs work(worker, path) for every path on as many threads as workers,
    each thread taking the next path when it is done with one. Returns
    (seconds from the common start to the last path done, errors)."""
    todo = queue.SimpleQueue()
    for path in paths:
        todo.put(path)
    start = threading.Barrier(len(workers) + 1)
    errors = []

    def run(worker):
        start.wait()
        while True:
            try:
                path = todo.get_nowait()
            except queue.Empty:
                return
            try:
                work(worker, path)
            except (OSError, ReplyError) as e:
                errors.append(f"{path}: {e}")

    threads = [threading.Thread(target=run, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - began, errors


def cmd_fetch(args, control):
    conns = [Connection(args.host, args.port, args.timeout) for _ in range(args.connections)]

    def work(conn, path):
        check(*conn.get(path), args.size, path)

    control("reset")
    seconds, errors = run_queue(conns, args.paths, work)
    stats = control("stats")
    for conn in conns:
        conn.close()
    return seconds, errors, stats


def cmd_open(args, control):
    def work(_, path):
        with open(path, "rb", buffering=0) as f:
            length = 0
            while chunk := f.read(1 << 16):
                length += len(chunk)
        if length != args.size:
            raise ReplyError(f"{length} bytes, expected {args.size}")

    control("reset")
    seconds, errors = run_queue(list(range(args.threads)), args.paths, work)
    return seconds, errors, control("stats")


def percentile(sorted_values, p):
    if not sorted_values:
        return 0
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100))]


def cmd_fast(args, control):
    errors = []
    fast = Connection(args.host, args.port, args.timeout)
    check(*fast.get(args.path), args.size, args.path)  # the connection is accepted and warm
    control("reset")
    held = []
    for path in args.held:
        conn = Connection(args.host, args.port, args.timeout)
        conn.send(path)
        held.append((conn, path))
    if held:
        time.sleep(args.settle)

    latencies = []
    stop = threading.Event()

    def loop():
        try:
            while not stop.is_set():
                began = time.perf_counter()
                check(*fast.get(args.path), args.size, args.path)
                latencies.append(time.perf_counter() - began)
        except (OSError, ReplyError) as e:
            errors.append(f"fast: {e}")

    runner = threading.Thread(target=loop)
    runner.start()
    stop.wait(args.seconds)
    stop.set()
    stats = control("stats")
    if held:
        # A server that opens files on its event loop is still stuck in one of
        # the held opens; the fetch in progress completes once they return.
        control("release")
    runner.join()
    held_ok = 0
    deadline = time.monotonic() + args.timeout
    for conn, path in held:
        try:
            conn.sock.settimeout(max(0.1, deadline - time.monotonic()))
            check(*conn.read_reply(), args.held_size, path)
            held_ok += 1
        except (OSError, ReplyError) as e:
            errors.append(f"held {path}: {e}")
        conn.close()
    if held:
        control("hold")
    fast.close()
    latencies.sort()
    result = {
        "fetches": len(latencies),
        "p50_us": round(percentile(latencies, 50) * 1e6),
        "p99_us": round(percentile(latencies, 99) * 1e6),
        "max_us": round(latencies[-1] * 1e6) if latencies else 0,
        "mean_us": round(statistics.fmean(latencies) * 1e6) if latencies else 0,
        "held": len(held),
        "held_ok": held_ok,
        "sleeping": stats.get("sleeping", ""),
        "peak": stats.get("peak", ""),
        "errors": len(errors),
    }
    return result, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--control", metavar="NAME", help="control socket of slow_fs.py")
    parser.add_argument("--timeout", type=float, default=60, help="socket time-out, seconds")
    sub = parser.add_subparsers(dest="command", required=True)
    fetch = sub.add_parser("fetch")
    fetch.add_argument("host")
    fetch.add_argument("port", type=int)
    fetch.add_argument("paths", nargs="+")
    fetch.add_argument("--size", type=int, required=True)
    fetch.add_argument("--connections", type=int, default=6)
    opener = sub.add_parser("open")
    opener.add_argument("paths", nargs="+")
    opener.add_argument("--size", type=int, required=True)
    opener.add_argument("--threads", type=int, default=6)
    fast = sub.add_parser("fast")
    fast.add_argument("host")
    fast.add_argument("port", type=int)
    fast.add_argument("path")
    fast.add_argument("--size", type=int, required=True)
    fast.add_argument("--seconds", type=float, default=2)
    fast.add_argument("--held", nargs="*", default=[])
    fast.add_argument("--held-size", type=int, default=0)
    fast.add_argument("--settle", type=float, default=0.5)
    args = parser.parse_args()
    control = Control(args.control) if args.control else NoControl()

    try:
        if args.command == "fast":
            result, errors = cmd_fast(args, control)
        else:
            seconds, errors, stats = (cmd_fetch if args.command == "fetch" else cmd_open)(args, control)
            result = {"files": len(args.paths), "ok": len(args.paths) - len(errors),
                      "seconds_us": round(seconds * 1e6), "peak": stats.get("peak", ""),
                      "slept": stats.get("slept", ""), "errors": len(errors)}
    except (OSError, ReplyError) as e:
        # No connection, or the first reply already wrong: nothing measured.
        print(f"{args.command}: {e}", file=sys.stderr)
        print("RESULT errors=1")
        return 1
    for line in errors[:5]:
        print(line, file=sys.stderr)
    print("RESULT " + " ".join(f"{k}={v}" for k, v in result.items()))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
