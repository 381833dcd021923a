#!/usr/bin/env python3
"""A keep-alive HTTP/1.1 load client that reads the way browsers do: in large
buffers (1 MiB per recv by default), where wrk reads 8 KiB at a time.

    bench/large_buffer_client.py [options] http://HOST:PORT/PATH

N connections, each sending `GET PATH HTTP/1.1` with a Host field, reading
the whole reply (head, then Content-Length bytes of body) and sending the next
request, for a number of seconds. One thread, one selector loop. Prints
p50/p99/max latency per request, requests/s and MB/s of body, and a last line
in the form that bench/wrk/load.lua prints, which bench/lib/measure.sh reads:

    RESULT requests=... duration_us=... bytes=... p50_us=... p99_us=... max_us=...
           connect_errors=... read_errors=... write_errors=... timeouts=... status_errors=...

How often a client reads decides when its acknowledgements go out. A server
whose last small segment of a reply waits for an acknowledgement (Nagle's
algorithm against the client's delayed acknowledgement, 40 ms on Linux) shows
it as requests about 40 ms slower: in the max, and in the p99 once it is
frequent.
"""

import argparse
import errno
import gc
import selectors
import socket
import sys
import time
import urllib.parse

HEAD_LIMIT = 64 * 1024


class Connection:
    __slots__ = ("sock", "request", "sent", "head", "body_left", "started", "status")

    def __init__(self, sock, request):
        self.sock = sock
        self.request = request
        self.sent = 0
        self.head = bytearray()
        self.body_left = None  # None while the head is still coming
        self.started = 0
        self.status = 0


class Stats:
    def __init__(self):
        self.latencies_ns = []
        self.body_bytes = 0
        self.total_bytes = 0
        self.connect_errors = 0
        self.read_errors = 0
        self.write_errors = 0
        self.timeouts = 0
        self.status_errors = 0


def parse_head(head):
    """Status code and Content-Length of a reply head (bytes up to the blank line)."""
    lines = bytes(head).split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit():
        raise ValueError("bad status line: %r" % lines[0][:80])
    status = int(parts[1])
    length = None
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if sep and name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        # 304 and 204 replies have no body; everything else must say how long it is.
        if status in (204, 304):
            length = 0
        else:
            raise ValueError("reply without Content-Length (status %d)" % status)
    return status, length


def percentile(sorted_values, p):
    if not sorted_values:
        return 0
    rank = max(1, -(-len(sorted_values) * p // 100))  # nearest rank
    return sorted_values[int(rank) - 1]


def run(host, port, path, connections, seconds, recv_size, extra_header, timeout):
    request = "GET %s HTTP/1.1\r\nHost: %s:%d\r\n" % (path, host, port)
    if extra_header:
        request += extra_header + "\r\n"
    request = (request + "\r\n").encode("latin-1")

    selector = selectors.DefaultSelector()
    stats = Stats()
    buffer = bytearray(recv_size)
    view = memoryview(buffer)
    live = set()

    def open_connection():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect((host, port))
        except BlockingIOError:
            pass
        except OSError:
            stats.connect_errors += 1
            sock.close()
            return None
        conn = Connection(sock, request)
        live.add(conn)
        start_request(conn)
        return conn

    def start_request(conn):
        conn.sent = 0
        conn.head.clear()
        conn.body_left = None
        conn.started = time.perf_counter_ns()
        try:
            selector.register(conn.sock, selectors.EVENT_WRITE, conn)
        except KeyError:
            selector.modify(conn.sock, selectors.EVENT_WRITE, conn)

    def drop(conn, counter):
        setattr(stats, counter, getattr(stats, counter) + 1)
        try:
            selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()
        live.discard(conn)

    def finish_request(conn, now):
        stats.latencies_ns.append(now - conn.started)
        if conn.status >= 400:
            stats.status_errors += 1

    def on_writable(conn):
        try:
            n = conn.sock.send(conn.request[conn.sent:])
        except BlockingIOError:
            return
        except OSError as e:
            # A refused connect shows here, at the first write.
            drop(conn, "connect_errors" if e.errno == errno.ECONNREFUSED else "write_errors")
            return
        conn.sent += n
        if conn.sent == len(conn.request):
            selector.modify(conn.sock, selectors.EVENT_READ, conn)

    def on_readable(conn, deadline_passed):
        try:
            n = conn.sock.recv_into(view, recv_size)
        except BlockingIOError:
            return
        except OSError:
            drop(conn, "read_errors")
            return
        if n == 0:
            drop(conn, "read_errors")  # the server closed a keep-alive connection
            return
        stats.total_bytes += n
        now = time.perf_counter_ns()
        chunk = view[:n]
        if conn.body_left is None:
            conn.head += chunk
            end = conn.head.find(b"\r\n\r\n")
            if end < 0:
                if len(conn.head) > HEAD_LIMIT:
                    drop(conn, "read_errors")
                return
            try:
                conn.status, length = parse_head(conn.head[:end])
            except ValueError as e:
                print("large_buffer_client: %s" % e, file=sys.stderr)
                drop(conn, "read_errors")
                return
            got = len(conn.head) - end - 4
            conn.body_left = length - got
            stats.body_bytes += got
        else:
            conn.body_left -= n
            stats.body_bytes += n
        if conn.body_left < 0:
            # More than the reply: this client sends one request at a time.
            print("large_buffer_client: %d bytes beyond the reply" % -conn.body_left, file=sys.stderr)
            drop(conn, "read_errors")
            return
        if conn.body_left == 0:
            finish_request(conn, now)
            if deadline_passed:
                selector.unregister(conn.sock)
                conn.sock.close()
                live.discard(conn)
            else:
                start_request(conn)

    for _ in range(connections):
        open_connection()

    started = time.perf_counter_ns()
    deadline = started + int(seconds * 1e9)
    hard_deadline = deadline + int(timeout * 1e9)
    while live:
        now = time.perf_counter_ns()
        if now >= hard_deadline:
            stats.timeouts += len(live)
            break
        passed = now >= deadline
        if passed:
            # No new requests after the deadline; those under way may finish.
            for conn in [c for c in live if c.body_left is None and c.sent == 0]:
                selector.unregister(conn.sock)
                conn.sock.close()
                live.discard(conn)
            if not live:
                break
        events = selector.select(timeout=0.1)
        for key, mask in events:
            conn = key.data
            if conn not in live:
                continue
            if mask & selectors.EVENT_WRITE:
                on_writable(conn)
            elif mask & selectors.EVENT_READ:
                on_readable(conn, passed)
        # A connection lost while the run goes on is replaced, as wrk does.
        if not passed:
            while len(live) < connections:
                if open_connection() is None:
                    time.sleep(0.01)
                    break
    ended = min(time.perf_counter_ns(), hard_deadline)
    for conn in list(live):
        conn.sock.close()
    selector.close()
    return stats, ended - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url", help="http://HOST:PORT/PATH")
    parser.add_argument("-c", "--connections", type=int, default=16)
    parser.add_argument("-d", "--duration", type=float, default=10.0, help="seconds")
    parser.add_argument("-r", "--recv-size", type=int, default=1 << 20,
                        help="bytes asked for per recv (default 1 MiB)")
    parser.add_argument("-H", "--header", default="", help="one extra request field, 'Name: value'")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds that requests under way at the end may still take")
    args = parser.parse_args()

    url = urllib.parse.urlsplit(args.url)
    if url.scheme != "http" or not url.hostname:
        parser.error("the URL must be http://HOST[:PORT]/PATH")
    path = url.path or "/"
    if url.query:
        path += "?" + url.query
    # The loop makes no reference cycles: without the cycle collector's
    # pauses the figures are the server's, not the client's.
    gc.disable()
    stats, elapsed_ns = run(url.hostname, url.port or 80, path, args.connections, args.duration,
                            args.recv_size, args.header, args.timeout)

    latencies = sorted(stats.latencies_ns)
    requests = len(latencies)
    elapsed = elapsed_ns / 1e9
    p50, p99 = percentile(latencies, 50) // 1000, percentile(latencies, 99) // 1000
    worst = latencies[-1] // 1000 if latencies else 0
    print("%d requests in %.2f s over %d connections, %d-byte reads" %
          (requests, elapsed, args.connections, args.recv_size))
    print("  %.1f requests/s, %.1f MB/s of body" %
          (requests / elapsed if elapsed else 0, stats.body_bytes / elapsed / 1e6 if elapsed else 0))
    print("  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (p50 / 1e3, p99 / 1e3, worst / 1e3))
    print("RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d max_us=%d "
          "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d status_errors=%d" %
          (requests, elapsed_ns // 1000, stats.total_bytes, p50, p99, worst, stats.connect_errors,
           stats.read_errors, stats.write_errors, stats.timeouts, stats.status_errors))
    return 0 if requests > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
