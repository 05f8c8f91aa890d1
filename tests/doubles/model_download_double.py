"""A model download server over TLS on loopback: serves the files of a folder by path, honours
a single "Range: bytes=a-b", and records every request it answered.

  model_download_double.py --tls-dir DIR --files DIR
DIR/ca.pem signs the server certificate (see http_peer.make_tls). First line on standard
output: "MODEL_DOWNLOADS <port>"; GET /__double/requests lists [{path, range, status}]. Ends
when standard input closes.
"""
import argparse
import json
import os
import re
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_peer import make_tls  # noqa: E402

SEEN = []
LOCK = threading.Lock()
ROOT = ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        if self.path == "/__double/requests":
            with LOCK:
                body = json.dumps(SEEN).encode()
            return self.send(200, body, [("Content-Type", "application/json")])
        rel = self.path.split("?", 1)[0].lstrip("/")
        full = os.path.realpath(os.path.join(ROOT, rel))
        rng = self.headers.get("Range") or ""
        if not full.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(full):
            status, body, headers = 404, b"missing", []
        else:
            with open(full, "rb") as f:
                data = f.read()
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
            if m:
                a = int(m.group(1))
                b = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
                status, body = 206, data[a:b + 1]
                headers = [("Content-Range", "bytes %d-%d/%d" % (a, b, len(data)))]
            else:
                status, body, headers = 200, data, []
            headers.append(("Content-Type", "application/octet-stream"))
        with LOCK:
            SEEN.append({"path": "/" + rel, "range": rng, "status": status})
        self.send(status, body, headers)

    do_HEAD = do_GET


def main():
    global ROOT
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-dir", required=True)
    ap.add_argument("--files", required=True)
    opts = ap.parse_args()
    ROOT = opts.files
    cert, key = make_tls(opts.tls_dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("MODEL_DOWNLOADS %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
