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
  statusLine     the status line of "/health" (e.g. "HTTP/1.0 200" without a reason)
  shutdown       "obey" (default), "ignore" (answers 200 and keeps running), "refuse" (401)
  record         a file that gets one JSON line per event (start, health, shutdown)

Started by hand (a previous run, or a foreign program on the port):
  engine_double.py --engine match [--port N] [--script PATH] [--mode foreign404|html]
                   [--launch-id ID] [--token T]
"""
import argparse
import json
import os
import sys
import threading
import time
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
        self.port = opts.port or port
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
        h.update(self.behaviour.get("health", {}))
        return h


STATE = None


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json", line=None):
        if line:
            self.wfile.write((line + "\r\n").encode())
        else:
            self.send_response_only(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        s = STATE
        if s.mode == "foreign404":
            return self.answer(404, b"not here", "text/plain")
        if s.mode == "html":
            return self.answer(200, b"<html><body>another program</body></html>", "text/html")
        path = self.path.split("?")[0]
        if path == "/health":
            s.record("health")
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
        return self.answer(404, b'{"ok": false}')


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
    print("ENGINE_DOUBLE %d" % STATE.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
