#!/usr/bin/env python3
"""A stand-in endpoint for the tests, in front of a real S3 server on 127.0.0.1: plain HTTP
or TLS with a certificate of the test's own, and optionally answering as AWS S3 does for a
bucket that lives in another region.

Listens on 127.0.0.1 (a free port, printed as "ready PORT" once it listens) and passes every
request to --upstream, except:

  --region R --status 301|400   every request for the bucket --bucket that is not signed for
                                region R (the Signature V4 scope of its Authorization
                                header) gets AWS's answer instead: 301 PermanentRedirect or
                                400 AuthorizationHeaderMalformed, the header
                                x-amz-bucket-region: R, and AWS's XML error body (none for
                                HEAD). Requests signed for R pass. GetBucketLocation of that
                                bucket (GET ?location) is answered with R, as AWS's us-east-1
                                endpoint answers it whatever region it was signed for (with
                                --status 301, which is that endpoint's answer) or when signed
                                for R (with 400, a regional endpoint's).
  --always                      with --region: refuses the requests signed for R too (a
                                service that keeps redirecting).
  --cert FILE --key FILE        the proxy speaks TLS with that certificate chain and key.

--log FILE gets one JSON line per request: method, path, signed region, status answered by
the proxy (0 when passed on). The proxy ends by itself after --lifetime seconds.
"""
import argparse
import json
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid

SCOPE = re.compile(rb"Credential=[^/,\s]+/\d{8}/([^/,\s]+)/s3/aws4_request")


class Proxy:
    def __init__(self, options):
        self.options = options
        url = urllib.parse.urlsplit(options.upstream)
        if url.hostname != "127.0.0.1":
            raise SystemExit("endpoint_proxy: the upstream must be on 127.0.0.1")
        self.upstream = (url.hostname, url.port or 80)
        self.lock = threading.Lock()

    def note(self, record):
        if self.options.log:
            with self.lock, open(self.options.log, "a") as f:
                f.write(json.dumps(record) + "\n")

    def serve_connection(self, client):
        pending = b""
        try:
            while True:
                request, pending = read_request(client, pending)
                if request is None:
                    return
                line = request.split(b"\r\n", 1)[0].decode("latin-1")
                method, target = line.split(" ")[:2]
                path, query = urllib.parse.urlsplit(target)[2:4]
                found = SCOPE.search(request.partition(b"\r\n\r\n")[0])
                region = found.group(1).decode("latin-1") if found else ""
                location = method == "GET" and "location" in urllib.parse.parse_qs(
                    query, keep_blank_values=True)
                refused = self.refused(path, region, location)
                agent = re.search(rb"\r\nuser-agent:[ \t]*([^\r]*)", request.partition(b"\r\n\r\n")[0],
                                  re.IGNORECASE)
                self.note({"method": method, "path": path, "query": query, "region": region,
                           "agent": agent.group(1).decode("latin-1") if agent else "",
                           "status": refused or 0})
                if refused:
                    client.sendall(redirect_answer(refused, self.options.region,
                                                   self.options.bucket, region, method == "HEAD"))
                    continue
                if location and self.in_region(path):
                    client.sendall(location_answer(self.options.region))
                    continue
                if not self.forward(client, request):
                    return
        except (OSError, ssl.SSLError):
            pass
        finally:
            client.close()

    def in_region(self, path):
        return bool(self.options.region) and path.lstrip("/").split("/", 1)[0] == self.options.bucket

    def refused(self, path, region, location):
        options = self.options
        if not self.in_region(path) or (region == options.region and not options.always):
            return None
        if location and options.status == 301:
            return None
        return options.status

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
        if line.lower().startswith(b"expect:") and b"100-continue" in line.lower():
            sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    while len(pending) < end + length:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        pending += chunk
    return pending[:end + length], pending[end + length:]


def redirect_answer(status, bucket_region, bucket, signed_region, head_only):
    """AWS's answer to a request for a bucket in bucket_region signed for another region."""
    ids = (f"<RequestId>{uuid.uuid4().hex[:16].upper()}</RequestId>"
           f"<HostId>{uuid.uuid4().hex}</HostId>")
    if status == 301:
        reason = "Moved Permanently"
        body = ("<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to "
                "access must be addressed using the specified endpoint. Please send all future "
                f"requests to this endpoint.</Message><Endpoint>{bucket}.s3-{bucket_region}"
                f".amazonaws.com</Endpoint><Bucket>{bucket}</Bucket>{ids}</Error>")
    else:
        reason = "Bad Request"
        body = ("<Error><Code>AuthorizationHeaderMalformed</Code><Message>The authorization "
                f"header is malformed; the region '{signed_region}' is wrong; expecting "
                f"'{bucket_region}'</Message><Region>{bucket_region}</Region>{ids}</Error>")
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n' + body).encode()
    head = (f"HTTP/1.1 {status} {reason}\r\nx-amz-bucket-region: {bucket_region}\r\n"
            "Content-Type: application/xml\r\nServer: AmazonS3\r\n"
            + ("" if head_only else f"Content-Length: {len(body)}\r\n") + "\r\n").encode()
    return head if head_only else head + body


def location_answer(region):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint '
            f'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">{region}</LocationConstraint>').encode()
    return (f"HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nServer: AmazonS3\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--region")
    parser.add_argument("--bucket")
    parser.add_argument("--status", type=int, choices=[301, 400], default=301)
    parser.add_argument("--always", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--log")
    options = parser.parse_args()
    proxy = Proxy(options)
    context = None
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"ready {listener.getsockname()[1]}", flush=True)

    def handshake_and_serve(client):
        if context is not None:
            try:
                client.settimeout(30)
                client = context.wrap_socket(client, server_side=True)
                client.settimeout(None)
            except (OSError, ssl.SSLError):
                client.close()
                return
        proxy.serve_connection(client)

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=handshake_and_serve, args=(client,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    time.sleep(options.lifetime)
    sys.exit(0)


if __name__ == "__main__":
    main()
