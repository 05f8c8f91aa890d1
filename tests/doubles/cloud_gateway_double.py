#!/usr/bin/env python3
"""The maker's cloud tools gateway as the page's cloud tools reach it, for tests.

Routes (every one but "/health" wants "Authorization: Bearer <pass>" with a pass the test
registered; an unknown pass gets 401):
  GET  /health                      {busy, slots, waiting, features {blobs}}
  any  /m/<path>, /c/<path>         the engine's reply: JSON {route, bytes, sha256, ctype,
                                    composed} describing the body it received, so a test sees
                                    that a composed request equals the whole body
  POST /b/check {hashes}            {missing}
  PUT  /b/<sha256>                  201 when the bytes hash to the name (400 otherwise)
  a routed request with "x-k4-compose" and no body: the body is rebuilt from stored blobs
                                    ("concat" of parts, or a "form" of files); 409 when one
                                    is gone
  GET  /q/<request id>              {stage, position, waitedMs}

Control routes (not recorded):
  GET  /__double/requests           every request: method, path, headers, bytes
  POST /__double/passes {passes}    passes that are accepted
  POST /__double/script {"rules": [{"method", "path", "status", "json", "headers", "times",
                                    "delay"}]}  the next matching requests answer this way
                                    ("times" answers, default 1; "delay" seconds first, a stall;
                                    "hang" seconds: headers and 1 KiB of a 64 KiB body, then silence)
  POST /__double/config {blobs, busy, slots, waiting, drop: [hash]}
  POST /__double/reset

Prints "CLOUD_GATEWAY <port>" once it listens on 127.0.0.1; ends when stdin closes.
"""
import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

LOCK = threading.Lock()


def fresh():
    return {"passes": set(), "blobs": {}, "rules": [], "requests": [],
            "config": {"blobs": True, "busy": 0, "slots": 4, "waiting": 0}}


STATE = fresh()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def cors(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "authorization, content-type, x-head-len, x-params, x-matting-params, x-k4-req, x-k4-priority, x-k4-compose")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT")
        self.send_header("Access-Control-Expose-Headers", "x-cloud-upload-ms, x-cloud-queue-ms, x-cloud-ms, retry-after, X-Matting-Info")

    def reply(self, status, value, headers=None, raw=None):
        body = raw if raw is not None else json.dumps(value).encode()
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json" if raw is None else "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.cors()
        self.end_headers()
        self.wfile.write(body)

    def do_OPTIONS(self):
        self.send_response_only(204)
        self.cors()
        self.send_header("Content-Length", "0")
        self.end_headers()

    def handle_any(self):
        url = urlsplit(self.path)
        path = url.path
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        if path.startswith("/__double/"):
            return self.control(path, body)
        with LOCK:
            STATE["requests"].append({"method": self.command, "path": path, "query": url.query, "bytes": len(body),
                                      "headers": {k.lower(): v for k, v in self.headers.items()}})
            rule = None
            for r in STATE["rules"]:
                if r.get("path") in (path, "*") and r.get("method", self.command) == self.command and r.get("times", 1) > 0:
                    r["times"] = r.get("times", 1) - 1
                    rule = dict(r)
                    break
            STATE["rules"] = [r for r in STATE["rules"] if r.get("times", 1) > 0]
            cfg = dict(STATE["config"])
        if rule:
            if rule.get("delay"):
                time.sleep(float(rule["delay"]))
            if rule.get("hang"):
                # Headers and a first slice of the body, then nothing: a result that stops coming.
                self.send_response_only(int(rule.get("status", 200)))
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", "65536")
                self.cors()
                self.end_headers()
                self.wfile.write(b"\0" * 1024)
                self.wfile.flush()
                time.sleep(float(rule["hang"]))
                self.close_connection = True
                return
            if "status" in rule:
                return self.reply(int(rule["status"]), rule.get("json", {}), rule.get("headers"))
        if path == "/health" and self.command == "GET":
            return self.reply(200, {"busy": cfg["busy"], "slots": cfg["slots"], "waiting": cfg["waiting"],
                                    "features": {"blobs": bool(cfg["blobs"])}})
        auth = self.headers.get("Authorization", "")
        with LOCK:
            known = auth.startswith("Bearer ") and auth[7:] in STATE["passes"]
        if not known:
            return self.reply(401, {"ok": False, "error": "pass expired", "code": "PASS_EXPIRED"})
        if path == "/b/check" and self.command == "POST":
            hashes = json.loads(body or b"{}").get("hashes", [])
            with LOCK:
                missing = [h for h in hashes if h not in STATE["blobs"]]
            return self.reply(200, {"missing": missing})
        if path.startswith("/b/") and self.command == "PUT":
            name = path[3:]
            if hashlib.sha256(body).hexdigest() != name:
                return self.reply(400, {"ok": False, "error": "hash mismatch"})
            with LOCK:
                STATE["blobs"][name] = body
            return self.reply(201, {"ok": True})
        if path.startswith("/q/") and self.command == "GET":
            return self.reply(200, {"stage": "running", "position": 0, "waitedMs": 0})
        if path.startswith("/m/") or path.startswith("/c/"):
            composed = self.headers.get("x-k4-compose")
            ctype = self.headers.get("Content-Type", "")
            extra = {}
            if composed:
                spec = json.loads(unquote(composed))
                with LOCK:
                    store = dict(STATE["blobs"])
                if spec.get("t") == "concat":
                    if any(h not in store for h in spec["parts"]):
                        return self.reply(409, {"ok": False, "error": "blob gone"})
                    body = b"".join(store[h] for h in spec["parts"])
                    ctype = spec.get("ct", "")
                else:
                    files = spec.get("files", [])
                    if any(f["h"] not in store for f in files):
                        return self.reply(409, {"ok": False, "error": "blob gone"})
                    extra = {"fields": spec.get("fields", {}),
                             "files": [[f["n"], hashlib.sha256(store[f["h"]]).hexdigest()] for f in files]}
                    body = json.dumps(extra).encode()
                    ctype = "form"
            return self.reply(200, dict(extra, route=path, bytes=len(body), sha256=hashlib.sha256(body).hexdigest(),
                                        ctype=ctype, composed=bool(composed)),
                              {"x-cloud-upload-ms": 5, "x-cloud-queue-ms": 7, "x-cloud-ms": 11})
        return self.reply(404, {"ok": False, "error": "no such route"})

    def control(self, path, body):
        global STATE
        data = json.loads(body or b"{}")
        with LOCK:
            if path == "/__double/requests":
                return self.reply(200, STATE["requests"])
            if path == "/__double/passes":
                STATE["passes"].update(data.get("passes", []))
                return self.reply(200, {"ok": True})
            if path == "/__double/script":
                STATE["rules"].extend(data.get("rules", []))
                return self.reply(200, {"ok": True})
            if path == "/__double/config":
                for h in data.pop("drop", []):
                    STATE["blobs"].pop(h, None)
                STATE["config"].update(data)
                return self.reply(200, {"ok": True})
            if path == "/__double/reset":
                STATE = fresh()
                return self.reply(200, {"ok": True})
        return self.reply(404, {"ok": False})

    do_GET = do_POST = do_PUT = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("CLOUD_GATEWAY %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
