#!/usr/bin/env python3
"""A stand-in for the local match engine on 127.0.0.1:37893, with the standard library only.

  GET  /health    {"vramGB", "device", "version", "tier"}
  POST /process   multipart "meta" (JSON), "src" and "ref" (PNG files). Answers the "src" PNG
                  as the result (the engine's own work is not what the page's tests check), or,
                  when "wantBase" is on and the behaviour allows it, the container: a 4-byte
                  big-endian length, the result PNG, the base PNG (the "ref" bytes). The header
                  "X-Match-Meta" carries URI-encoded JSON {"hasBase", "tier", "notes"}.
Every answer carries CORS for the page's origin and exposes "X-Match-Meta": a page cannot read
the header otherwise.

Switches come from a JSON file given by --behaviour, re-read on every request:
  vramGB, device, version, tier     the health record (defaults 24, "Double GPU", "1.0.0", 3)
  startDelay                        seconds before it listens (read once at start)
  delay                             seconds "/process" waits before answering
  healthDelay                       seconds "/health" waits
  fail                              {"status": n, "body": text} for "/process"
  badLength                         true: the container's length header exceeds the body
  brokenBase                        true: the base part is not a PNG
  noBase                            true: one PNG even when a base was asked for
  result                            "src" (default) or "ref": which upload comes back as result
Each request is appended as one JSON line to --record (path, meta, sizes of the uploads).
Prints "MATCH_ENGINE_DOUBLE <port>" once it listens. Run one test at a time on the fixed port.
"""
import argparse
import json
import struct
import sys
import threading
import time
import urllib.parse
from email.parser import BytesParser
from email.policy import default as default_policy
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def load(path):
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def parse_multipart(content_type, body):
    msg = BytesParser(policy=default_policy).parsebytes(
        b"Content-Type: " + content_type.encode("latin1") + b"\r\nMIME-Version: 1.0\r\n\r\n" + body)
    parts = {}
    if not msg.is_multipart():
        return parts
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name:
            parts[name] = part.get_payload(decode=True) or b""
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def cors(self):
        origin = self.headers.get("Origin")
        self.send_header("Access-Control-Allow-Origin", origin or "*")
        self.send_header("Access-Control-Expose-Headers", "X-Match-Meta")
        self.send_header("Access-Control-Allow-Headers", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Vary", "Origin")

    def reply(self, status, body, ctype, extra=None):
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def record(self, **fields):
        path = self.server.opts.record
        if not path:
            return
        with self.server.lock, open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(dict(fields, t=time.time())) + "\n")

    def do_OPTIONS(self):
        self.reply(204, b"", "text/plain")

    def do_GET(self):
        b = load(self.server.opts.behaviour)
        path = self.path.split("?")[0]
        if path != "/health":
            return self.reply(404, b'{"error":"not found"}', "application/json")
        if b.get("healthDelay"):
            time.sleep(float(b["healthDelay"]))
        self.record(path=path)
        health = {"vramGB": b.get("vramGB", 24), "device": b.get("device", "Double GPU"),
                  "version": b.get("version", "1.0.0"), "tier": b.get("tier", 3)}
        self.reply(200, json.dumps(health).encode(), "application/json")

    def do_POST(self):
        b = load(self.server.opts.behaviour)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if path != "/process":
            return self.reply(404, b'{"error":"not found"}', "application/json")
        parts = parse_multipart(self.headers.get("Content-Type", ""), body)
        try:
            meta = json.loads((parts.get("meta") or b"{}").decode("utf-8"))
        except ValueError:
            meta = None
        src, ref = parts.get("src", b""), parts.get("ref", b"")
        self.record(path=path, meta=meta, src=len(src), ref=ref and len(ref), fields=sorted(parts))
        if b.get("delay"):
            time.sleep(float(b["delay"]))
        fail = b.get("fail")
        if fail:
            return self.reply(int(fail.get("status", 500)), str(fail.get("body", "")).encode("utf-8"), "text/plain; charset=utf-8")
        if meta is None or not src or not ref:
            return self.reply(400, "缺少 meta / src / ref".encode("utf-8"), "text/plain; charset=utf-8")
        result = ref if b.get("result") == "ref" else src
        tier = min(int(meta.get("tier", 3)), int(b.get("tier", 3)))
        notes = ["替身引擎 · 档 %d" % tier]
        with_base = meta.get("wantBase", True) and not b.get("noBase")
        if with_base:
            base = b"not a png" if b.get("brokenBase") else src
            l1 = len(result) + (len(base) + 1 if b.get("badLength") else 0)
            payload = struct.pack(">I", l1) + result + base
        else:
            payload = result
        head = urllib.parse.quote(json.dumps({"hasBase": bool(with_base), "tier": tier, "notes": notes}, ensure_ascii=False))
        self.reply(200, payload, "application/octet-stream" if with_base else "image/png", {"X-Match-Meta": head})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=37893)
    ap.add_argument("--behaviour")
    ap.add_argument("--record")
    opts = ap.parse_args()
    delay = float(load(opts.behaviour).get("startDelay") or 0)
    if delay:
        time.sleep(delay)
    server = ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
    server.daemon_threads = True
    server.opts = opts
    server.lock = threading.Lock()
    print("MATCH_ENGINE_DOUBLE %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
