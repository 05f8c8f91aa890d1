#!/usr/bin/env python3
"""The online service's DLSS worker as the page reaches it, for tests, with the standard library.

Routes (every one needs "Authorization: Bearer <token>"; with --token only that token):
  GET  /v1/dlss/status                              {ok, tileSize}
  POST /v1/dlss/jobs {width, height}                {job}
  GET  /v1/dlss/jobs/<id>                           {job}
  POST /v1/dlss/jobs/<id>/upload {index, parts, part, base64}      {job}
  POST /v1/dlss/jobs/<id>/process {taskId}          {job} (stage "processing")
  GET  /v1/dlss/jobs/<id>/download?kind&offset&length   {base64, offset, length, total, sha256}
  POST /v1/dlss/jobs/<id>/ack {checksums}           {ok} (stage "received")
  POST /v1/dlss/jobs/<id>/cancel {taskId}           {ok}
The job's stage goes "uploading" → "processing" → "succeeded" on the next status query after
processing started. The result is the joined tiles with every colour value raised by 16 (capped
at 255): a fixed rule a test can check pixel for pixel; "input" is the joined source.

Switches (POST /__double/switches, merged): tileSize, dropAfterPart n (the n+1-th upload part
closes the connection unanswered, once; counted from when the switch is set), neverDone, failStage (stage "failed", error
"DLSS_WORKER_FAILED"), wrongOffset (one download part answers a shifted offset), changedChecksum
(the result's announced sha256 is wrong). GET /__double/requests lists every request.

Prints "DLSS_WORKER <port>" once it listens on 127.0.0.1; ends when standard input closes.
"""
import argparse
import base64
import hashlib
import json
import os
import struct
import sys
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from image_service_double import png_encode  # the doubles' folder is the script's own

LOCK = threading.Lock()
STATE = {"jobs": {}, "next": 1, "requests": [], "uploads": 0,
         "switches": {"tileSize": 1024, "dropAfterPart": None, "neverDone": False, "failStage": False,
                      "wrongOffset": False, "changedChecksum": False}}
TOKEN = ""
RAISE = bytes(min(255, v + 16) for v in range(256))


def read_png(data):
    """8-bit RGB or RGBA PNG → (width, height, channels, raw rows without filter bytes)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w = 8, [], None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), "only 8-bit RGB/RGBA"
            ch = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + n
    raw = zlib.decompress(b"".join(idat))
    stride = w * ch
    out, prev = bytearray(), bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f == 1:
            for i in range(ch, stride):
                line[i] = (line[i] + line[i - ch]) & 255
        elif f == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif f == 3:
            for i in range(stride):
                line[i] = (line[i] + ((line[i - ch] if i >= ch else 0) + prev[i]) // 2) & 255
        elif f == 4:
            for i in range(stride):
                a = line[i - ch] if i >= ch else 0
                b, c = prev[i], prev[i - ch] if i >= ch else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return w, h, ch, bytes(out)


def write_png(w, h, rgb):
    # The image double's encoder: rows filtered Up and deflated fast, so a 3000 × 2000 result of
    # the plug-in double's texture is 1.5 MB instead of 13.7 for every hop it takes to Photoshop.
    return png_encode(w, h, 3, rgb)


def plan(width, height, size):
    tiles = []
    for y in range(0, height, size):
        for x in range(0, width, size):
            tiles.append((x, y, min(size, width - x), min(size, height - y)))
    return tiles


def finish(job):
    """Joins the uploaded tiles into the input, applies the rule, keeps both files."""
    w, h = job["width"], job["height"]
    canvas = bytearray(w * h * 3)
    for i, (x, y, tw, th) in enumerate(plan(w, h, job["tileSize"])):
        data = b"".join(job["parts"][i][p] for p in range(len(job["parts"][i])))
        pw, ph, ch, raw = read_png(data)
        assert (pw, ph) == (tw, th), "tile %d is %dx%d, expected %dx%d" % (i, pw, ph, tw, th)
        if ch == 4:
            raw = bytes(b for k, b in enumerate(raw) if k % 4 != 3)
        for row in range(th):
            at = ((y + row) * w + x) * 3
            canvas[at:at + tw * 3] = raw[row * tw * 3:(row + 1) * tw * 3]
    source = bytes(canvas)
    job["files"] = {"input": write_png(w, h, source), "result": write_png(w, h, source.translate(RAISE))}


def public(job):
    out = {k: job[k] for k in ("id", "stage", "tileSize", "total", "width", "height")}
    out["tiles"] = {str(i): {"complete": len(t) == job["partCount"].get(i, -1), "received": {str(p): True for p in t}}
                    for i, t in job["parts"].items()}
    if job.get("error"):
        out["error"] = job["error"]
    if job.get("files"):
        sw = STATE["switches"]
        out["results"] = {k: {"bytes": len(v), "sha256": ("0" * 64 if (k == "result" and sw.get("changedChecksum")) else hashlib.sha256(v).hexdigest())}
                          for k, v in job["files"].items()}
    return out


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

    def handle_any(self):
        url = urlsplit(self.path)
        path, query = url.path, {k: v[0] for k, v in parse_qs(url.query).items()}
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            data = json.loads(raw) if raw else {}
        except ValueError:
            data = {}
        if path.startswith("/__double/"):
            with LOCK:
                if path == "/__double/requests":
                    return self.send_json(200, STATE["requests"])
                if path == "/__double/switches":
                    STATE["switches"].update(data)
                    if "dropAfterPart" in data:
                        # Counted from the switch on, not from the double's start.
                        STATE["uploads"] = 0
                    return self.send_json(200, STATE["switches"])
                if path == "/__double/jobs":
                    return self.send_json(200, {k: public(j) for k, j in STATE["jobs"].items()})
            return self.send_json(404, {"code": "NOT_FOUND"})
        auth = self.headers.get("Authorization") or ""
        record = {"method": self.command, "path": path, "query": query, "authorization": auth,
                  "body": {k: (len(v) if k == "base64" else v) for k, v in data.items()} if isinstance(data, dict) else {}}
        with LOCK:
            STATE["requests"].append(record)
        token = auth[7:] if auth.startswith("Bearer ") else ""
        if not token or (TOKEN and token != TOKEN):
            return self.send_json(401, {"ok": False, "code": "AUTH_REQUIRED", "message": "请先登录平台账号"})
        with LOCK:
            return self.route(path, query, data)

    def route(self, path, query, data):
        sw = STATE["switches"]
        if path == "/v1/dlss/status":
            return self.send_json(200, {"ok": True, "tileSize": sw["tileSize"]})
        if path == "/v1/dlss/jobs" and self.command == "POST":
            w, h = int(data.get("width") or 0), int(data.get("height") or 0)
            jid = "job%d" % STATE["next"]
            STATE["next"] += 1
            size = int(sw["tileSize"])
            STATE["jobs"][jid] = {"id": jid, "stage": "uploading", "tileSize": size, "total": len(plan(w, h, size)),
                                  "width": w, "height": h, "parts": {}, "partCount": {}}
            return self.send_json(200, {"job": public(STATE["jobs"][jid])})
        parts = path.strip("/").split("/")
        if len(parts) < 4 or parts[:3] != ["v1", "dlss", "jobs"] or parts[3] not in STATE["jobs"]:
            return self.send_json(404, {"ok": False, "code": "DLSS_JOB_NOT_FOUND", "message": "没有这个任务"})
        job = STATE["jobs"][parts[3]]
        what = parts[4] if len(parts) > 4 else ""
        if not what:
            if job["stage"] == "processing" and not sw["neverDone"]:
                if sw["failStage"]:
                    job["stage"], job["error"] = "failed", "DLSS_WORKER_FAILED"
                else:
                    finish(job)
                    job["stage"] = "succeeded"
            return self.send_json(200, {"job": public(job)})
        if what == "upload":
            STATE["uploads"] += 1
            if sw.get("dropAfterPart") and STATE["uploads"] == int(sw["dropAfterPart"]) + 1:
                sw["dropAfterPart"] = None
                self.close_connection = True
                self.connection.shutdown(2)
                return None
            i, p = int(data["index"]), int(data["part"])
            job["parts"].setdefault(i, {})[p] = base64.b64decode(data.get("base64") or "")
            job["partCount"][i] = int(data["parts"])
            return self.send_json(200, {"job": public(job)})
        if what == "process":
            job["taskId"] = data.get("taskId")
            if job["stage"] == "uploading":
                job["stage"] = "processing"
            return self.send_json(200, {"job": public(job)})
        if what == "download":
            files = job.get("files") or {}
            kind = query.get("kind", "result")
            if kind not in files:
                return self.send_json(404, {"ok": False, "code": "DLSS_RESULT_UNAVAILABLE", "message": "结果不存在"})
            f = files[kind]
            off, length = int(query.get("offset", 0)), int(query.get("length", 1048576))
            piece = f[off:off + length]
            shown = off
            if sw.get("wrongOffset") and off > 0:
                sw["wrongOffset"] = False
                shown = off + 1
            return self.send_json(200, {"base64": base64.b64encode(piece).decode(), "offset": shown, "length": len(piece),
                                        "total": len(f), "sha256": public(job)["results"][kind]["sha256"]})
        if what == "ack":
            job["stage"] = "received"
            job["checksums"] = data.get("checksums")
            return self.send_json(200, {"ok": True})
        if what == "cancel":
            job["stage"] = "cancelled"
            return self.send_json(200, {"ok": True})
        return self.send_json(404, {"ok": False, "code": "NOT_FOUND"})

    do_GET = do_POST = handle_any


def main():
    global TOKEN
    ap = argparse.ArgumentParser()
    ap.add_argument("--token", default="")
    TOKEN = ap.parse_args().token
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("DLSS_WORKER %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
