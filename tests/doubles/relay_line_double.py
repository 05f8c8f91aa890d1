#!/usr/bin/env python3
"""Mirror lines of a relay provider (AJI and MOMO speak the same routes), for the line race:
one TLS server per line on 127.0.0.1, each with its own answer delay and balance. The
certificate authority is made on the spot in the given folder (shared with http_peer.py), so
the relay under test trusts the lines only through that authority.

Prints one line "RELAY_LINES <port> <port> ..." once all listen, in the order of --line;
ends when its standard input closes.

  relay_line_double.py --tls-dir DIR --line DELAY_MS:BALANCE [--line ...]
      BALANCE is the line's balance in dollars, "429" for a rate-limited line, or "fail" for
      a line whose balance route answers 500.

Routes of every line (each answers after the line's delay; the balance routes need a bearer
key): "/api/status" {data: {quota_per_unit}}, "/api/usage/token" {data: {total_available}}
(AJI), "/api/usage/token/" {data: {balance_usd}} (MOMO), POST
"/client/openapi/getAPIKeyCredits" {apiKey} → {code 0, data: {credits}} (GRS points, the
balance figure), the model lists "/v1/models" {data: [{id}]} and "/v1beta/models"
{models: [{name}]} (a few image models and chat models), and "/__stats" (no delay): the
number of requests per path, the authorisation headers seen and, per request, which
authentication it carried ("bearer", "x-goog-api-key", "query" or "none").

POST "/__script" {path: {status, delayMs, body}} (no delay) scripts the answer of a path from
then on: its status, its own delay and its raw body text; {path: null} removes the script.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_peer import make_tls  # noqa: E402

QUOTA_PER_UNIT = 500000


MODELS = ["AJbanana3", "flux-dev", "seedream-4", "gpt-image-1", "kolors"] + ["chat-model-%d" % i for i in range(35)]


def make_handler(delay_s, balance):
    stats = {"paths": {}, "authorization": [], "auth": []}
    scripts = {}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_json(self, status, value):
            body = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def record(self, path, query):
            kind = "none"
            if (self.headers.get("Authorization") or "").startswith("Bearer "):
                kind = "bearer"
            elif self.headers.get("x-goog-api-key"):
                kind = "x-goog-api-key"
            elif "key" in query:
                kind = "query"
            with lock:
                stats["paths"][path] = stats["paths"].get(path, 0) + 1
                stats["authorization"].append(self.headers.get("Authorization") or "")
                stats["auth"].append({"path": path, "kind": kind})
                return scripts.get(path)

        def scripted(self, script):
            time.sleep(float(script.get("delayMs") or 0) / 1000.0)
            body = str(script.get("body") if script.get("body") is not None else "{}").encode()
            self.send_response(int(script.get("status") or 200))
            self.send_header("Content-Type", script.get("contentType") or "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            path, _, query = self.path.partition("?")
            raw = self.read_body()
            if path == "/__script":
                with lock:
                    for k, v in json.loads(raw or b"{}").items():
                        if v is None:
                            scripts.pop(k, None)
                        else:
                            scripts[k] = v
                return self.send_json(200, {"ok": True})
            script = self.record(path, query)
            if script is not None:
                return self.scripted(script)
            time.sleep(delay_s)
            if path != "/client/openapi/getAPIKeyCredits":
                return self.send_json(404, {"success": False, "message": "not found"})
            try:
                key = json.loads(raw or b"{}").get("apiKey")
            except ValueError:
                key = None
            if not key:
                return self.send_json(200, {"code": 1, "msg": "apiKey is required"})
            if balance in ("429", "fail"):
                return self.send_json(429 if balance == "429" else 500, {"code": 1, "msg": "unavailable"})
            return self.send_json(200, {"code": 0, "data": {"credits": float(balance)}})

        def do_GET(self):
            if self.path == "/__stats":
                with lock:
                    return self.send_json(200, stats)
            path, _, query = self.path.partition("?")
            script = self.record(path, [kv.split("=", 1)[0] for kv in query.split("&") if kv])
            if script is not None:
                return self.scripted(script)
            time.sleep(delay_s)
            if path == "/v1/models":
                return self.send_json(200, {"object": "list", "data": [{"id": m, "object": "model"} for m in MODELS]})
            if path == "/v1beta/models":
                return self.send_json(200, {"models": [{"name": "models/" + m} for m in MODELS]})
            self.path = path
            if self.path == "/api/status":
                return self.send_json(200, {"success": True, "data": {"quota_per_unit": QUOTA_PER_UNIT}})
            if self.path not in ("/api/usage/token", "/api/usage/token/"):
                return self.send_json(404, {"success": False, "message": "not found"})
            if not (self.headers.get("Authorization") or "").startswith("Bearer "):
                return self.send_json(401, {"success": False, "message": "no key"})
            if balance == "429":
                return self.send_json(429, {"success": False, "message": "too many requests"})
            if balance == "fail":
                return self.send_json(500, {"success": False, "message": "upstream broke"})
            amount = float(balance)
            if self.path == "/api/usage/token":
                return self.send_json(200, {"success": True, "data": {"total_available": int(amount * QUOTA_PER_UNIT)}})
            return self.send_json(200, {"success": True, "data": {"balance_usd": amount}})

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls-dir", required=True)
    ap.add_argument("--line", action="append", default=[])
    opts = ap.parse_args()
    cert, key = make_tls(opts.tls_dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    ports = []
    for spec in opts.line:
        delay_ms, balance = spec.split(":", 1)
        server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(int(delay_ms) / 1000.0, balance))
        server.daemon_threads = True
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        ports.append(server.server_address[1])
    print("RELAY_LINES " + " ".join(str(p) for p in ports), flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
