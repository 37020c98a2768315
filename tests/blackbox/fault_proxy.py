#!/usr/bin/env python3
"""A fault-injecting HTTP proxy for the tests, in front of a real S3 server.

Listens on 127.0.0.1 (a free port, printed as "ready PORT" once it listens) and passes each
request to the upstream server on 127.0.0.1, unless the request is to be faulted:

  --mode reset      the client's connection is reset (RST) instead of an answer
  --mode delay      the request is passed on after --delay seconds
  --mode slowdown   the proxy answers itself with --status (503 by default) and an S3 XML
                    error body (Code SlowDown for 503, InternalError etc. for the others)
  --mode hang       the request is read and never answered; the connection stays open
  --mode trickle    the upstream's answer goes out with a Content-Length far beyond its
                    body, then 8 blanks every 0.5 s for as long as the client stays
  --mode cutchunked the upstream's listing goes out chunked, cut after its 3rd object, and
                    the connection is closed without the last chunk
  --mode padded     "<ListBucketResult><Name>x</Name>" and 5,000 blanks, Content-Length right

Which requests are faulted: those whose method is --match (every method when not given),
from the first such request on for --window seconds (for ever when not given), and of those
a random --fraction (all by default). The proxy ends by itself after --lifetime seconds.
--stats FILE is rewritten with "requests N" and "faults N" after every request.
"""
import argparse
import os
import random
import socket
import struct
import sys
import threading
import time
import urllib.parse
import uuid

REASONS = {500: ("Internal Server Error", "InternalError", "We encountered an internal error."),
           502: ("Bad Gateway", "BadGateway", "Bad gateway."),
           503: ("Service Unavailable", "SlowDown", "Please reduce your request rate."),
           504: ("Gateway Timeout", "GatewayTimeout", "Gateway timed out.")}


class Proxy:
    def __init__(self, options):
        self.options = options
        url = urllib.parse.urlsplit(options.upstream)
        if url.hostname != "127.0.0.1":
            raise SystemExit("fault_proxy: the upstream must be on 127.0.0.1")
        self.upstream = (url.hostname, url.port or 80)
        self.lock = threading.Lock()
        self.random = random.Random(options.seed)
        self.window_start = None
        self.requests = 0
        self.faults = 0

    # -- deciding ---------------------------------------------------------------
    def faulted(self, method):
        with self.lock:
            self.requests += 1
            hit = False
            if self.options.match is None or method == self.options.match:
                now = time.monotonic()
                if self.window_start is None:
                    self.window_start = now
                in_window = self.options.window is None or now - self.window_start < self.options.window
                hit = in_window and self.random.random() < self.options.fraction
            if hit:
                self.faults += 1
            self.write_stats()
            return hit

    def write_stats(self):
        # Written beside and put in place, so that a reader never sees the file empty or cut.
        if self.options.stats:
            partial = f"{self.options.stats}.partial"
            with open(partial, "w") as f:
                f.write(f"requests {self.requests}\nfaults {self.faults}\n")
            os.replace(partial, self.options.stats)

    # -- serving ----------------------------------------------------------------
    def serve_connection(self, client):
        pending = b""
        try:
            while True:
                request, pending = read_request(client, pending)
                if request is None:
                    return
                method = request.split(b" ", 1)[0].decode("latin-1")
                if not self.faulted(method):
                    if not self.forward(client, request):
                        return
                    continue
                mode = self.options.mode
                if mode == "reset":
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if mode == "hang":
                    while client.recv(65536):
                        pass
                    return
                if mode in ("trickle", "cutchunked", "padded"):
                    self.answer_cut_short(client, request, mode)
                    return
                if mode == "delay":
                    time.sleep(self.options.delay)
                    if not self.forward(client, request):
                        return
                    continue
                client.sendall(error_answer(self.options.status, request, method == "HEAD"))
        except OSError:
            pass
        finally:
            client.close()

    def forward(self, client, request):
        """Passes one request upstream on a connection of its own; False when the client's
        connection is to end after the answer."""
        head, _, body = request.partition(b"\r\n\r\n")
        lines = [line for line in head.split(b"\r\n") if not line.lower().startswith(b"connection:")]
        with socket.create_connection(self.upstream, timeout=self.options.lifetime) as up:
            up.sendall(b"\r\n".join(lines + [b"Connection: close"]) + b"\r\n\r\n" + body)
            answer = b""
            while chunk := up.recv(65536):
                answer += chunk
        answer_head, _, answer_body = answer.partition(b"\r\n\r\n")
        answer_lines = answer_head.split(b"\r\n")
        framed = any(line.lower().startswith((b"content-length:", b"transfer-encoding:"))
                     for line in answer_lines)
        if not framed:
            client.sendall(answer)
            return False
        kept = [line for line in answer_lines if not line.lower().startswith(b"connection:")]
        client.sendall(b"\r\n".join(kept) + b"\r\n\r\n" + answer_body)
        return True


    def upstream_answer(self, request):
        """The upstream's (head lines, body) for request, body framing removed."""
        head, _, body = request.partition(b"\r\n\r\n")
        lines = [line for line in head.split(b"\r\n") if not line.lower().startswith(b"connection:")]
        with socket.create_connection(self.upstream, timeout=self.options.lifetime) as up:
            up.sendall(b"\r\n".join(lines + [b"Connection: close"]) + b"\r\n\r\n" + body)
            answer = b""
            while chunk := up.recv(65536):
                answer += chunk
        answer_head, _, answer_body = answer.partition(b"\r\n\r\n")
        if b"transfer-encoding: chunked" in answer_head.lower():
            answer_body = unchunked(answer_body)
        kept = [line for line in answer_head.split(b"\r\n")
                if not line.lower().startswith((b"connection:", b"content-length:",
                                                b"transfer-encoding:"))]
        return kept, answer_body

    def answer_cut_short(self, client, request, mode):
        if mode == "padded":
            body = b"<ListBucketResult><Name>x</Name>" + b" " * 5000
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n"
                           + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            while client.recv(65536):
                pass
            return
        lines, body = self.upstream_answer(request)
        if mode == "cutchunked":
            ends = [i + len(b"</Contents>") for i in range(len(body))
                    if body.startswith(b"</Contents>", i)]
            cut = body[:ends[2]] if len(ends) > 3 else body
            client.sendall(b"\r\n".join(lines + [b"Transfer-Encoding: chunked"]) + b"\r\n\r\n"
                           + f"{len(cut):x}\r\n".encode() + cut + b"\r\n")
            return
        client.sendall(b"\r\n".join(lines + [b"Content-Length: 1000000000"]) + b"\r\n\r\n"
                       + body)
        while True:
            time.sleep(0.5)
            client.sendall(b" " * 8)


def unchunked(body):
    out = b""
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out


def read_request(sock, pending):
    """One whole request (head and Content-Length body) and what follows it; None at the
    end of the connection."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    end = pending.index(b"\r\n\r\n") + 4
    length = 0
    for line in pending[:end].split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(pending) < end + length:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    return pending[:end + length], pending[end + length:]


def error_answer(status, request, head_only):
    reason, code, message = REASONS.get(status, ("Error", "InternalError", "Error."))
    resource = request.split(b" ", 2)[1].decode("latin-1")
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f"<Error><Code>{code}</Code><Message>{message}</Message>"
            f"<Resource>{resource}</Resource><RequestId>{uuid.uuid4().hex}</RequestId></Error>").encode()
    head = (f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/xml\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head if head_only else head + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--mode", choices=["reset", "delay", "slowdown", "hang", "trickle",
                                                 "cutchunked", "padded"], required=True)
    parser.add_argument("--match")
    parser.add_argument("--window", type=float)
    parser.add_argument("--fraction", type=float, default=1.0)
    parser.add_argument("--delay", type=float, default=1.0)
    parser.add_argument("--status", type=int, default=503)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--lifetime", type=float, default=180)
    parser.add_argument("--stats")
    options = parser.parse_args()
    proxy = Proxy(options)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"ready {listener.getsockname()[1]}", flush=True)

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=proxy.serve_connection, args=(client,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    time.sleep(options.lifetime)
    sys.exit(0)


if __name__ == "__main__":
    main()
