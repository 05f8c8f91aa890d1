#!/usr/bin/env python3
"""A stand-in for the local engine's change-strength route, with the standard library.

POST /tween?steps=N[&fmt=jpg][&only=I]&bin=1 takes the two end images in one body (the first
"X-Head-Len" bytes are the source image) and answers N+1 frames from 0 % to 100 %: lossless
PNG-signed frames, or compressed ones marked "lossy" with "&fmt=jpg"; "&only=I" answers frame I
alone. Without "bin=1" the answer is newline-delimited JSON with Base64 frames. The page posts
from another origin with a custom header, so the preflight is answered too.

With "answer=blend" the frames are real pictures: the two end images decoded and blended from
0 % to 100 % (PNG, or JPEG with "&fmt=jpg"), as an engine that really computes them would.

Test controls (plain GET):
  /_mode?answer=bin|ndjson|short|fail|blend&only=png|jpeg|missing&status=N   how the next answers look
  /_requests     the work requests so far: [{"path", "headLen", "bodyLen"}]
Prints "TWEEN_DOUBLE <port>" once it listens (--port 0: any free port).
"""
import argparse
import base64
import json
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

PNG = b"\x89PNG\r\n\x1a\n"
JPEG = b"\xff\xd8\xff\xe0"
state = {"answer": "bin", "only": "png", "status": 500, "requests": []}
lock = threading.Lock()


def frame(i, lossy):
    return (JPEG if lossy else PNG) + ("frame-%d" % i).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def cors(self):
        origin = self.headers.get("Origin") or "*"
        self.send_header("Access-Control-Allow-Origin", origin)
        self.send_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, X-Head-Len")
        self.send_header("Vary", "Origin")

    def reply(self, status, body, ctype):
        self.send_response(status)
        self.cors()
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def blend(self, body, head_len, steps, lossy):
        made = blended_frames(body, head_len, steps, lossy)
        if made is None:
            return self.reply(400, json.dumps({"error": "两张图解不开"}).encode(), "application/json")
        frames, w, h = made
        head = {"ok": True, "mime": "image/jpeg" if lossy else "image/png", "width": w, "height": h, "lossy": lossy, "steps": steps}
        raw = json.dumps(head).encode()
        out = struct.pack(">I", len(raw)) + raw
        for i, f in enumerate(frames):
            out += struct.pack(">II", i, len(f)) + f
        return self.reply(200, out, "application/octet-stream")

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        url = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        if url.path == "/_mode":
            with lock:
                for k in ("answer", "only"):
                    if k in q:
                        state[k] = q[k]
                if "status" in q:
                    state["status"] = int(q["status"])
            return self.reply(200, b"{}", "application/json")
        if url.path == "/_requests":
            with lock:
                body = json.dumps(state["requests"]).encode()
            return self.reply(200, body, "application/json")
        self.reply(404, b"not found", "text/plain")

    def do_POST(self):
        url = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if url.path != "/tween":
            return self.reply(404, b"not found", "text/plain")
        head_len = int(self.headers.get("X-Head-Len") or -1)
        with lock:
            state["requests"].append({"path": self.path, "headLen": head_len, "bodyLen": len(body)})
            answer, only_kind, status = state["answer"], state["only"], state["status"]
        if not (0 < head_len < len(body)):
            return self.reply(400, json.dumps({"error": "X-Head-Len 不对"}).encode(), "application/json")
        if answer == "fail":
            return self.reply(status, json.dumps({"error": "引擎算不动了"}).encode(), "application/json")
        steps = int(q.get("steps", "16"))
        lossy = q.get("fmt") == "jpg"
        if answer == "blend":
            return self.blend(body, head_len, steps, lossy)
        if "only" in q:
            i = int(q["only"])
            frames = [] if only_kind == "missing" else [(i, frame(i, only_kind == "jpeg"))]
            lossy = False
        else:
            frames = [(i, frame(i, lossy)) for i in range(steps + 1)]
        head = {"ok": True, "mime": "image/jpeg" if lossy else "image/png", "width": 8, "height": 6,
                "lossy": lossy, "steps": steps}
        if q.get("bin") == "1" and answer in ("bin", "short"):
            raw = json.dumps(head).encode()
            out = struct.pack(">I", len(raw)) + raw
            for i, b in frames:
                out += struct.pack(">II", i, len(b)) + b
            if answer == "short":
                out = out[:-3]
            return self.reply(200, out, "application/octet-stream")
        lines = [json.dumps(head)] + [json.dumps({"i": i, "b64": base64.b64encode(b).decode()}) for i, b in frames]
        self.reply(200, ("\n".join(lines) + "\n").encode(), "application/x-ndjson")


def blended_frames(body, head_len, steps, lossy):
    import cv2
    import numpy as np
    a = cv2.imdecode(np.frombuffer(body[:head_len], np.uint8), cv2.IMREAD_COLOR)
    b = cv2.imdecode(np.frombuffer(body[head_len:], np.uint8), cv2.IMREAD_COLOR)
    if a is None or b is None:
        return None
    if b.shape != a.shape:
        b = cv2.resize(b, (a.shape[1], a.shape[0]))
    frames = []
    for i in range(steps + 1):
        t = i / float(steps) if steps else 1.0
        mix = cv2.addWeighted(a, 1 - t, b, t, 0)
        ok, buf = cv2.imencode(".jpg" if lossy else ".png", mix, [cv2.IMWRITE_JPEG_QUALITY, 90] if lossy else [cv2.IMWRITE_PNG_COMPRESSION, 1])
        frames.append(buf.tobytes())
    return frames, a.shape[1], a.shape[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("TWEEN_DOUBLE %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
