#!/usr/bin/python3
"""A read-only pass-through FUSE file system whose opens of chosen files are slow.

    slow_fs.py SOURCE MOUNTPOINT [--slow GLOB=MS]... [--control NAME] [--cache SECONDS]

Mirrors the directory SOURCE at MOUNTPOINT, read-only. Opening a file whose
path below SOURCE matches a GLOB (fnmatch; "*" also matches "/") sleeps MS
milliseconds before the open is answered; every other call is answered at
once. Only the open is slow: the kernel keeps the file's pages after the first
read (keep_cache, no direct I/O) and caches names and attributes for --cache
seconds, so lookups and later reads do not reach this process.

It stands for a disk, or a network file system, where opening a file costs a
seek or a round trip while the data, once read, is in memory.

With --control NAME it listens on the abstract Unix socket NAME (same network
namespace only) for lines:

    stats    -> "sleeping=N peak=P opens=O slept=S released=R"
                (opens sleeping now, the most at once, opens seen, opens
                that slept, opens cut short by "release")
    reset    -> "ok": the counters back to zero (sleeping opens stay counted)
    release  -> "ok released=N": every sleeping open returns now, and later
                opens of slow files are answered at once until "hold"
    hold     -> "ok": slow files sleep again; counters back to zero

The FUSE library comes from Debian's python3-fusepy (module "fusepy"), which
is installed for the system's /usr/bin/python3.
"""

import argparse
import errno
import fnmatch
import os
import socket
import sys
import threading
import time

import fusepy


class Clock:
    """Sleeping opens, and the counts that show how many a client had at once."""

    def __init__(self):
        self.lock = threading.Condition()
        self.released = False
        self.sleeping = 0
        self.peak = 0
        self.opens = 0
        self.slept = 0
        self.cut_short = 0

    def sleep(self, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            self.opens += 1
            if self.released or seconds <= 0:
                return
            self.slept += 1
            self.sleeping += 1
            self.peak = max(self.peak, self.sleeping)
            try:
                while not self.released:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self.lock.wait(left)
                else:
                    self.cut_short += 1
            finally:
                self.sleeping -= 1

    def count_fast_open(self):
        with self.lock:
            self.opens += 1

    def command(self, line):
        with self.lock:
            if line == "stats":
                return (f"sleeping={self.sleeping} peak={self.peak} opens={self.opens} "
                        f"slept={self.slept} released={self.cut_short}")
            if line == "reset":
                self._reset()
                return "ok"
            if line == "release":
                waking = self.sleeping
                self.released = True
                self.lock.notify_all()
                return f"ok released={waking}"
            if line == "hold":
                self.released = False
                self._reset()
                return "ok"
        return "error unknown command"

    def _reset(self):
        self.peak = self.sleeping
        self.opens = self.slept = self.cut_short = 0


class SlowFs(fusepy.Operations):
    use_ns = True  # times in nanoseconds, as os.lstat gives them

    def __init__(self, source, rules, clock):
        self.source = os.path.realpath(source)
        self.rules = rules  # [(glob, seconds)]
        self.clock = clock

    def _real(self, path):
        # FUSE hands over absolute paths below the mount point, already
        # resolved by the kernel: no "." or ".." components.
        return os.path.join(self.source, path.lstrip("/"))

    def _delay(self, path):
        relative = path.lstrip("/")
        for glob, seconds in self.rules:
            if fnmatch.fnmatchcase(relative, glob):
                return seconds
        return 0

    def getattr(self, path, fh=None):
        st = os.lstat(self._real(path))
        attrs = {key: getattr(st, key) for key in
                 ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks")}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def readlink(self, path):
        return os.readlink(self._real(path))

    def statfs(self, path):
        st = os.statvfs(self._real(path))
        return {key: getattr(st, key) for key in
                ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files",
                 "f_ffree", "f_favail", "f_flag", "f_namemax")}

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR | os.O_TRUNC | os.O_APPEND):
            raise OSError(errno.EROFS, "read-only file system")
        delay = self._delay(path)
        if delay > 0:
            self.clock.sleep(delay)
        else:
            self.clock.count_fast_open()
        return os.open(self._real(path), os.O_RDONLY | os.O_CLOEXEC)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


def serve_control(name, clock):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind("\0" + name)
    server.listen(16)

    def talk(conn):
        with conn, conn.makefile("rw") as stream:
            for line in stream:
                stream.write(clock.command(line.strip()) + "\n")
                stream.flush()

    while True:
        conn, _ = server.accept()
        threading.Thread(target=talk, args=(conn,), daemon=True).start()


def parse_rule(text):
    glob, sep, ms = text.rpartition("=")
    if not sep or not glob:
        raise argparse.ArgumentTypeError(f"expected GLOB=MS, got {text!r}")
    return glob, int(ms) / 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source")
    parser.add_argument("mountpoint")
    parser.add_argument("--slow", type=parse_rule, action="append", default=[],
                        metavar="GLOB=MS", help="opens of matching files sleep MS milliseconds")
    parser.add_argument("--control", metavar="NAME",
                        help="abstract Unix socket for stats, release and hold")
    parser.add_argument("--cache", type=float, default=3600,
                        help="seconds the kernel keeps names and attributes (default 3600)")
    args = parser.parse_args()

    clock = Clock()
    if args.control:
        threading.Thread(target=serve_control, args=(args.control, clock), daemon=True).start()
    fusepy.FUSE(SlowFs(args.source, args.slow, clock), args.mountpoint,
                foreground=True, nothreads=False, ro=True, allow_other=True,
                default_permissions=True, kernel_cache=True, fsname="slow_fs",
                entry_timeout=args.cache, attr_timeout=args.cache,
                negative_timeout=args.cache)


if __name__ == "__main__":
    sys.exit(main())
