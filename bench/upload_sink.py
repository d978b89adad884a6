#!/usr/bin/env python3
"""A local stand-in for the platform and the object store, for upload_bench.sh.

Answers the few platform calls of `element create-or-update-video` and takes
PUT bodies on /sink/..., reading and discarding them. Writes its port to the
file named by the first argument.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, data):
        body = json.dumps({"status": 0, "data": data}).encode() if data is not None else b""
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = urlsplit(self.path).path
        if path.endswith("/s3/put-url"):
            port = self.server.server_address[1]
            self.answer(200, {"url": f"http://127.0.0.1:{port}/sink/object?X-Amz-Signature=x",
                              "get_url": "https://cdn.example/object", "headers": {}, "key": "object"})
        else:
            self.answer(404, None)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.answer(200, {"element": {"id": 1}})

    def do_PUT(self):
        remaining = int(self.headers.get("Content-Length", "0"))
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            remaining -= len(chunk)
        self.answer(200, None)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
