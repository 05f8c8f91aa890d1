#!/usr/bin/env python3
"""A stand-in for the two local engines, speaking their protocol with the standard library.

Copied by a test into a temporary resource folder as "engine/match_server.py" or
"engine/multi_engine_server.py" and launched by the program's real engine start, it reads the
launch variables (LUMIVANDER_ENGINE_TOKEN, LUMIVANDER_ENGINE_LAUNCH_ID, ...), listens on the
engine's port (37893 for "match", 37894 for "matting"), answers "/health" with its real pid,
script path and launch id, and obeys "/shutdown" only with its token.

Misbehaviour comes from a file beside the script, "<script>.behaviour.json":
  startDelay     seconds before it listens
  exitBefore     {"after": s, "message": text, "code": n}: prints, exits, never listens
  tier / tiers / caps / health     values put into the health record (health: any keys)
  healthDelay    seconds "/health" waits before answering
  statusLine     the status line of "/health" (e.g. "HTTP/1.0 200" without a reason)
  shutdown       "obey" (default), "ignore" (answers 200 and keeps running), "refuse" (401)
  record         a file that gets one JSON line per event (start, health, shutdown, and
                 every work request with its query and parameter headers)
  models         the "models" map of "/health" and "/models"
  matting        {"status": n, "error": t, "code": c, "bbox": [...], "size": [w, h],
                 "skipped": [...]} for POST "/matting" (default: a 4x4 PNG, 200)
  segment        {"parts": [...]} or {"status": n, "error": t} for POST "/segment"
  sam2           {"candidates": [...], "best": i} or {"status": n, ...} for POST "/sam2"
  sam3           {"instances": [...], "size": [w, h] (default: the posted PNG's size), "truncated",
                 "hit", "delay": s, "notJson": true, "ok": false, "error": t} or {"status": n, ...}
                 for POST "/sam3"
Work routes answer with the cross-origin headers a page on another origin needs.

Started by hand (a previous run, or a foreign program on the port):
  engine_double.py --engine match [--port N (0: any free port)] [--script PATH] [--mode foreign404|html]
                   [--launch-id ID] [--token T]
"""
import argparse
import base64
import hashlib
import json
import os
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENGINES = {
    "match_server.py": ("match", 37893, "1.0.0"),
    "multi_engine_server.py": ("matting", 37894, "2.1.0-multi"),
}
BY_NAME = {v[0]: (k, v[1], v[2]) for k, v in ENGINES.items()}


def load_behaviour(script):
    try:
        with open(script + ".behaviour.json", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class State:
    def __init__(self, opts):
        self.script = os.path.abspath(opts.script or __file__)
        base = os.path.basename(self.script)
        if opts.engine:
            self.engine = opts.engine
            _, port, self.version = BY_NAME[opts.engine]
        else:
            self.engine, port, self.version = ENGINES.get(base, ("match", 37893, "1.0.0"))
        self.port = opts.port if opts.port is not None else port
        self.mode = opts.mode
        self.models = opts.models
        self.token = opts.token or os.environ.get("LUMIVANDER_ENGINE_TOKEN", "")
        self.launch_id = opts.launch_id or os.environ.get("LUMIVANDER_ENGINE_LAUNCH_ID", "")
        self.behaviour = load_behaviour(self.script)
        self.record_path = self.behaviour.get("record")
        self.lock = threading.Lock()

    def record(self, event, **fields):
        if not self.record_path:
            return
        line = dict(fields, event=event, pid=os.getpid(), t=time.time())
        with self.lock, open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(line) + "\n")

    def health(self):
        h = {"ok": True, "engine": self.engine, "version": self.version, "script": self.script,
             "launchId": self.launch_id, "pid": os.getpid(),
             "caps": self.behaviour.get("caps", {"numpy": True, "pil": True, "cv2": False})}
        if self.engine == "match":
            h["tier"] = self.behaviour.get("tier", 2)
        else:
            h["modelsDir"] = self.models
            h["tiers"] = self.behaviour.get("tiers", {"matting": 1, "segment": 1, "sam2": 1})
            h["models"] = self.behaviour.get("models", {})
        h.update(self.behaviour.get("health", {}))
        return h


STATE = None


def png(width, height, rgba=(0, 0, 0, 255)):
    """A small solid PNG, made here so the double needs no image library."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PNG_URL = "data:image/png;base64,"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json", line=None, headers=None):
        if line:
            self.wfile.write((line + "\r\n").encode())
        else:
            self.send_response_only(status)
        self.send_header("Content-Type", ctype)
        # The page runs on its own origin; the real engine sends the same headers.
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Expose-Headers", "X-Matting-Info")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        s = STATE
        # Read again on every request, so a test can change the engine's answers while it runs.
        s.behaviour = load_behaviour(s.script)
        if s.mode == "foreign404":
            return self.answer(404, b"not here", "text/plain")
        if s.mode == "html":
            return self.answer(200, b"<html><body>another program</body></html>", "text/html")
        path = self.path.split("?")[0]
        if path == "/health":
            s.record("health")
            time.sleep(float(s.behaviour.get("healthDelay", 0)))
            return self.answer(200, json.dumps(s.health()).encode(), line=s.behaviour.get("statusLine"))
        if path == "/shutdown":
            given = self.headers.get("X-Engine-Token", "")
            good = bool(s.token) and given == s.token
            rule = s.behaviour.get("shutdown", "obey")
            s.record("shutdown", tokenMatched=good, rule=rule)
            if not good or rule == "refuse":
                return self.answer(401 if rule == "refuse" and good else 403, b'{"ok": false}')
            self.answer(200, b'{"ok": true}')
            if rule == "obey":
                threading.Thread(target=lambda: (time.sleep(0.05), os._exit(0)), daemon=True).start()
            return
        if path == "/models":
            s.record("models", query=self.path.partition("?")[2])
            return self.answer(200, json.dumps({"ok": True, "models": s.behaviour.get("models", {}),
                                                "modelsDir": s.models}).encode())
        if path == "/unload":
            s.record("unload")
            return self.answer(200, b'{"ok": true}')
        return self.answer(404, b'{"ok": false}')

    def do_OPTIONS(self):
        self.send_response_only(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, POST")
        self.send_header("Access-Control-Allow-Headers", "content-type, x-matting-params, x-params")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        s = STATE
        s.behaviour = load_behaviour(s.script)
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        kind = path.strip("/")
        params = self.headers.get("X-Matting-Params") or self.headers.get("X-Params") or ""
        ctype = self.headers.get("Content-Type", "")
        s.record("work", route=path, query=query, params=urllib.parse.unquote(params),
                 bytes=len(body), contentType=ctype, sha256=hashlib.sha256(body).hexdigest(),
                 parts=multipart_digests(body, ctype))
        spec = s.behaviour.get(kind, {})
        if "status" in spec:
            return self.answer(int(spec["status"]), json.dumps({"ok": False, "error": spec.get("error", "engine failed"),
                                                                "code": spec.get("code")}).encode())
        if kind == "matting":
            size = spec.get("size", [4, 4])
            info = {"size": size, "ms": {"infer": spec.get("infer", 12)}, "skipped": spec.get("skipped", [])}
            if "bbox" in spec:
                info["bbox"] = spec["bbox"]
            out = png(int(size[0]), int(size[1]))
            return self.answer(200, out, "image/png",
                               headers={"X-Matting-Info": urllib.parse.quote(json.dumps(info))})
        if kind == "segment":
            parts = spec.get("parts", [{"id": 0, "name": "背景", "percent": 60},
                                       {"id": 2, "name": "头发", "percent": 25}])
            for p in parts:
                p.setdefault("alphaB64", PNG_URL + base64.b64encode(png(2, 2)).decode())
            return self.answer(200, json.dumps({"parts": parts, "ms": {"infer": 30}}).encode())
        if kind == "sam2":
            cands = spec.get("candidates", [{"index": 0, "iou": 0.91, "pixels": 400},
                                            {"index": 1, "iou": 0.7, "pixels": 300},
                                            {"index": 2, "iou": 0.4, "pixels": 0}])
            for c in cands:
                c.setdefault("alphaB64", PNG_URL + base64.b64encode(png(2, 2)).decode())
            return self.answer(200, json.dumps({"candidates": cands, "best": spec.get("best", 0)}).encode())
        if kind == "sam3":
            time.sleep(float(spec.get("delay", 0)))
            if spec.get("notJson"):
                return self.answer(200, b"<html>busy</html>", "text/html")
            size = spec.get("size") or list(png_size(body))
            reply = {"ok": spec.get("ok", True), "size": size,
                     "instances": spec.get("instances", [{"bbox": [0, 0, size[0] / 2, size[1] / 2], "score": 0.9,
                                                          "pixels": max(1, size[0] * size[1] // 8)}]),
                     "truncated": spec.get("truncated", False)}
            for k in ("hit", "error"):
                if k in spec:
                    reply[k] = spec[k]
            return self.answer(200, json.dumps(reply).encode())
        return self.answer(404, b'{"ok": false}')


def png_size(body):
    """Width and height from a PNG's header, (0, 0) for anything else."""
    if len(body) >= 24 and body[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", body[16:24])
    return (0, 0)


def multipart_digests(body, ctype):
    """SHA-256 of each part's payload of a multipart body (so a test sees whether a file
    inside a form arrived byte for byte), or None for any other body."""
    if not ctype.lower().startswith("multipart/form-data") or "boundary=" not in ctype:
        return None
    boundary = ctype.split("boundary=", 1)[1].split(";", 1)[0].strip().strip('"').encode()
    out = []
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, sep, payload = chunk.partition(b"\r\n\r\n")
        if sep:
            out.append(hashlib.sha256(payload[:-2] if payload.endswith(b"\r\n") else payload).hexdigest())
    return out


def main():
    global STATE
    ap = argparse.ArgumentParser()
    ap.add_argument("--models")
    ap.add_argument("--engine", choices=sorted(BY_NAME))
    ap.add_argument("--port", type=int)
    ap.add_argument("--script")
    ap.add_argument("--mode")
    ap.add_argument("--launch-id")
    ap.add_argument("--token")
    opts = ap.parse_args()
    STATE = State(opts)
    b = STATE.behaviour
    STATE.record("start", argv=sys.argv[1:], cwd=os.getcwd(),
                 env={k: (len(v) if k == "LUMIVANDER_ENGINE_TOKEN" else v) for k, v in os.environ.items()
                      if k.startswith("LUMIVANDER_ENGINE_") or k == "PYTHONUTF8"})
    print("engine double %s starting (pid %d)" % (STATE.engine, os.getpid()), flush=True)
    if "exitBefore" in b:
        e = b["exitBefore"]
        time.sleep(float(e.get("after", 0)))
        print(e.get("message", "ImportError: No module named 'torch'"), file=sys.stderr, flush=True)
        sys.exit(int(e.get("code", 1)))
    time.sleep(float(b.get("startDelay", 0)))
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", STATE.port), Handler)
    server.daemon_threads = True
    print("ENGINE_DOUBLE %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
