#!/usr/bin/env python3
"""How often a client that half-closes right after its request still gets a reply.

A client writes a complete request and shuts down its sending direction at
once (two system calls, nothing corked). The server must not answer such a
client; since the end of stream can land just after the server has seen the
request, this counts the tries that got a reply anyway.

    bench/half_close.py [PORT] [TRIES]    defaults: 5500, 500

Run it against a server on 127.0.0.1 (bench/run's network namespace, or a
private one: unshare -n).
"""
import socket
import sys

REQUEST = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"


def replied(port: int) -> bool:
    with socket.create_connection(("127.0.0.1", port)) as client:
        client.sendall(REQUEST)
        client.shutdown(socket.SHUT_WR)
        client.settimeout(2)
        try:
            return client.recv(1) != b""
        except (ConnectionResetError, socket.timeout):
            return False


def main() -> None:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 5500
    tries = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    answered = sum(replied(port) for _ in range(tries))
    print(f"{tries - answered} of {tries} half-closed requests got no reply")


if __name__ == "__main__":
    main()
