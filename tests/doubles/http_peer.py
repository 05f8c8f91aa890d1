#!/usr/bin/env python3
"""A web server for the relay's tests: the servers the pages reach through http_fetch
(image services, workflow servers, proxies), reduced to the behaviours the relay must
handle: echo, any status, odd headers, encoded text, redirect chains, stalls, resets and
slow bodies. Plain HTTP, or TLS with a certificate authority made on the spot.

Prints one line "HTTP_PEER <port>" once it listens on 127.0.0.1; ends when its standard
input closes (so a test that dies never leaves it behind).

  http_peer.py [--tls-dir DIR]   with --tls-dir: DIR/ca.pem signs DIR/server.pem (made with
                                  the openssl tool when missing), and the server speaks TLS.
"""
import argparse
import base64
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

STATS = {"requests": 0, "aborted": 0, "paths": []}
STATS_LOCK = threading.Lock()


def count(path):
    with STATS_LOCK:
        STATS["requests"] += 1
        STATS["paths"].append(path)


def aborted():
    with STATS_LOCK:
        STATS["aborted"] += 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        body = self.read_body()
        if self.path.startswith("http://"):
            # Asked as a proxy: the request line holds the whole address.
            count("proxy")
            out = json.dumps({"proxied": True, "target": self.path}).encode()
            return self.reply(200, out, [("Content-Type", "application/json")])
        if path == "/stats":
            with STATS_LOCK:
                out = json.dumps(STATS).encode()
            return self.reply(200, out, [("Content-Type", "application/json")])
        count(path)
        if path == "/echo":
            out = json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": base64.b64encode(body).decode(),
            }).encode()
            return self.reply(200, out, [("Content-Type", "application/json")])
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            return self.reply(code, ("status %d" % code).encode(), [("Content-Type", "text/plain")])
        if path == "/headers":
            self.send_response(200)
            self.send_header("Set-Cookie", "a=1")
            self.send_header("Set-Cookie", "b=2")
            self.send_header("X-Mixed-Case", "  Yes  ")
            self.send_header("X-Tab", "a\tb")
            self.send_header("X-Dup", "good")
            self.send_header("X-Dup", "bad \x80 value")
            self.send_header("X-Latin", "caf\xe9")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
            return
        if path == "/text":
            raw = bytes.fromhex(query.get("hex", [""])[0])
            headers = [("Content-Type", query["ct"][0])] if "ct" in query else []
            return self.reply(200, raw, headers)
        if path == "/search":
            # A search result page in the form the assistant's web search parses: two result
            # items, the second behind the engine's redirect link; "nothing" finds nothing.
            q = query.get("q", [""])[0]
            if q == "nothing":
                page = "<html><body><p>没有结果</p></body></html>"
            else:
                target = base64.urlsafe_b64encode(b"https://example.org/guide?a=1").decode().rstrip("=")
                page = ("<html><head><title>%s - 搜索</title></head><body><ol>"
                        "<li class=\"b_algo\"><h2><a href=\"https://example.com/one\">第一条 &amp; 结果</a></h2><p>第一条的摘要</p></li>"
                        "<li class=\"b_algo\"><h2><a href=\"/ck/a?u=a1%s&amp;ntb=1\">第二条</a></h2><div><p>第二条的摘要</p></div></li>"
                        "</ol></body></html>") % (q, target)
            return self.reply(200, page.encode("utf-8"), [("Content-Type", "text/html; charset=utf-8")])
        if path == "/reflect":
            # The request's body back as the answer, with the status and type asked for.
            status = int(query.get("status", ["200"])[0])
            return self.reply(status, body, [("Content-Type", query.get("ct", ["application/json"])[0])])
        if path == "/png":
            raw = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) + b"\x00\xff" * 8
            return self.reply(200, raw, [("Content-Type", "image/png")])
        if path == "/to":
            # One redirect to any address given in "u".
            return self.reply(302, b"", [("Location", query.get("u", ["/"])[0])])
        if path.startswith("/redirect/"):
            n = int(path.split("/")[2])
            if n == 0:
                return self.reply(200, b"landed", [("Content-Type", "text/plain")])
            return self.reply(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        if path == "/stall":
            # Reads the request and never answers; waits until the client gives up.
            self.connection.settimeout(60)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return
        if path == "/slow-body":
            total = int(query.get("bytes", ["200"])[0])
            delay = float(query.get("delay", ["0.1"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            try:
                for _ in range(total):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(delay)
            except (BrokenPipeError, ConnectionResetError):
                aborted()
            self.close_connection = True
            return
        if path == "/reset":
            # An abortive close: the client sees a connection reset instead of an answer.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        return self.reply(404, b"no such route", [("Content-Type", "text/plain")])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any


def make_tls(folder):
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    if os.path.exists(cert):
        return cert, key
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=K4 relay test authority")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-dir")
    opts = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if opts.tls_dir:
        cert, key = make_tls(opts.tls_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("HTTP_PEER %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
