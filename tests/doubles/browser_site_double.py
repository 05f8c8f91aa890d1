#!/usr/bin/env python3
"""The outside web sites the embedded browser shows and imports images from, on loopback:
pages, images from a folder, redirect chains, any status, declared and chunked bodies, a
held response, and a record of the headers each request came with.

  browser_site_double.py DIR   serves DIR/<name> at /image/<name> and /page/<name>

Prints "BROWSER_SITE <port>" once it listens on 127.0.0.1; ends when standard input closes.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

ROOT = sys.argv[1] if len(sys.argv) > 1 else "."
LOCK = threading.Lock()
SEEN = []  # (path, {header: [values]}) of every request
HELD = threading.Event()
RELEASE = threading.Event()

TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".webp": "image/webp", ".gif": "image/gif", ".html": "text/html; charset=utf-8"}


def kind(name):
    return TYPES.get(os.path.splitext(name)[1], "application/octet-stream")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=(), length=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def file(self, name):
        with open(os.path.join(ROOT, os.path.basename(unquote(name))), "rb") as f:
            return f.read()

    def do_GET(self):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        headers = {}
        for k, v in self.headers.items():
            headers.setdefault(k.lower(), []).append(v)
        if path != "/seen":
            with LOCK:
                SEEN.append({"path": self.path, "headers": headers})
        if path == "/seen":
            with LOCK:
                body = json.dumps(SEEN).encode()
            return self.send(200, body, [("Content-Type", "application/json")])
        if path == "/release":
            RELEASE.set()
            return self.send(200, b"ok")
        if path.startswith("/image/") or path.startswith("/page/"):
            name = path.split("/", 2)[2]
            extra = [("Set-Cookie", c) for c in query.get("set-cookie", [])]
            return self.send(200, self.file(name), [("Content-Type", kind(name))] + extra)
        if path.startswith("/moved/"):
            # A relative reference, resolved against this address.
            return self.send(302, b"", [("Location", "../image/" + path.split("/", 2)[2])])
        if path.startswith("/chain/"):
            _, _, n, name = path.split("/", 3)
            if int(n) == 0:
                return self.send(200, self.file(name), [("Content-Type", kind(name))])
            return self.send(302, b"", [("Location", "/chain/%d/%s" % (int(n) - 1, name))])
        if path == "/redirect":
            return self.send(302, b"", [("Location", query["to"][0])])
        if path.startswith("/status/"):
            return self.send(int(path.split("/")[2]), b"no")
        if path.startswith("/declared/"):
            # Claims more than it sends: the client must refuse from the header alone.
            return self.send(200, b"\x89PNG\r\n\x1a\n", [("Content-Type", "image/png")], length=int(path.split("/")[2]))
        if path.startswith("/chunked/"):
            body = self.file(path.split("/", 2)[2])
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                step = 1 << 20
                for at in range(0, len(body), step):
                    piece = body[at:at + step]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if path.startswith("/held/"):
            HELD.set()
            RELEASE.wait(30)
            RELEASE.clear()
            name = path.split("/", 2)[2]
            return self.send(200, self.file(name), [("Content-Type", kind(name))])
        if path == "/held-yet":
            return self.send(200, b"yes" if HELD.is_set() else b"no")
        self.send(404, b"not here")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A browser that drops a response it will not show is no fault of the site's.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("BROWSER_SITE %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
