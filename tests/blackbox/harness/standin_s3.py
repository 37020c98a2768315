"""A stand-in S3 service of the tests' own, for answers that the real server cannot give
(objects encrypted with SSE-KMS or SSE-C, a listing refused, a body cut once).

It serves one bucket, path-style, on 127.0.0.1 (a free port) from a thread of the test's
process: HeadBucket, ListObjectsV2 (one page, encoding-type=url), HeadObject and GetObject.
No signature is checked. Every request is recorded as (method, key) in `requests`.
"""
import hashlib
import http.server
import threading
import urllib.parse
from xml.sax.saxutils import escape


class StoredObject:
    def __init__(self, body, etag=None, headers=None, head_status=None, cut_once=False):
        self.body = body
        # As the service lists it; by default the plain MD5 of the body.
        self.etag = etag or f'"{hashlib.md5(body).hexdigest()}"'
        self.headers = headers or {}     # sent with HeadObject and GetObject
        self.head_status = head_status   # an error status for HeadObject and GetObject
        self.cut_once = cut_once         # the first GetObject sends half and closes


class StandinS3:
    def __init__(self, bucket):
        self.bucket = bucket
        self.objects = {}
        self.list_status = None  # an error status for ListObjectsV2
        self.requests = []
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                standin.answer(self, head=True)

            def do_GET(self):
                standin.answer(self, head=False)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.endpoint = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def answer(self, handler, head):
        url = urllib.parse.urlsplit(handler.path)
        bucket, _, key = url.path.lstrip("/").partition("/")
        key = urllib.parse.unquote(key)
        method = "HEAD" if head else "GET"
        self.requests.append((method, key))
        if bucket != self.bucket:
            return self.send(handler, 404, b"", head)
        if not key:
            if head:
                return self.send(handler, 200, b"", head)
            if self.list_status:
                return self.send(handler, self.list_status, error_body("AccessDenied"), head)
            query = urllib.parse.parse_qs(url.query)
            return self.send(handler, 200, self.listing(query.get("prefix", [""])[0]), head)
        stored = self.objects.get(key)
        if stored is None:
            return self.send(handler, 404, error_body("NoSuchKey"), head)
        if stored.head_status:
            return self.send(handler, stored.head_status, b"", head)
        headers = dict(stored.headers, ETag=stored.etag)
        if not head and stored.cut_once:
            stored.cut_once = False
            return self.send(handler, 200, stored.body, head, headers, cut=True)
        self.send(handler, 200, stored.body, head, headers)

    def listing(self, prefix):
        contents = "".join(
            f"<Contents><Key>{urllib.parse.quote(key, safe='/')}</Key>"
            f"<Size>{len(stored.body)}</Size><ETag>{escape(stored.etag)}</ETag></Contents>"
            for key, stored in sorted(self.objects.items()) if key.startswith(prefix))
        return (f'<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>{self.bucket}</Name>'
                f"<Prefix>{escape(prefix)}</Prefix><EncodingType>url</EncodingType>"
                f"<KeyCount>{len(self.objects)}</KeyCount><IsTruncated>false</IsTruncated>"
                f"{contents}</ListBucketResult>").encode()

    @staticmethod
    def send(handler, status, body, head, headers=None, cut=False):
        handler.send_response(status)
        for name, value in (headers or {}).items():
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        if cut:
            handler.send_header("Connection", "close")
        handler.end_headers()
        if head:
            return
        handler.wfile.write(body[:len(body) // 2] if cut else body)
        if cut:
            handler.wfile.flush()
            handler.close_connection = True


def error_body(code):
    return (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
            f"<Message>{code}</Message></Error>").encode()
