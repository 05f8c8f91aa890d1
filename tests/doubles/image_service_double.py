#!/usr/bin/env python3
"""An image-generation service for the page's image client, speaking both protocols over real
HTTP on 127.0.0.1: the Gemini-style "generateContent" request and the OpenAI-style image API
("images/generations" with JSON, "images/edits" with a multipart form), including the GPT
Image variant that answers a task id and is polled. Python stdlib only.

Prints one line "IMAGE_DOUBLE <port>" once it listens; ends when its standard input closes (so
a test that dies never leaves it behind).
With K4_IMAGE_DOUBLE_KEEP set to a folder, an input image it cannot decode is written there as
"undecoded-<seq>.bin", for a look at what a page sent.

Routes of the service
  POST .../<anything>:generateContent    Gemini-style; the first inlineData part is the input.
                                         Answers candidates[0].content.parts[].inlineData.
  POST .../images/generations            JSON {model, prompt, n, size, response_format}; no
                                         input. Answers data[].b64_json (or data[].url).
  POST .../images/edits                  multipart; the first file field ("image" or
                                         "image[]") is the input. Answers like generations.
  GET  .../images/tasks/<id>             status of a GPT Image task (see `task` below).
  GET  /__double/files/<name>.png        images answered by address (data[].url).
  GET  .../models                        an OpenAI-style model list {data: [{id}]} (the
                                         config's `models`, or three default names), for a
                                         connection check; needs the configured `key`.
Credentials are read from "Authorization: Bearer <key>", the "key" query parameter or the
"x-goog-api-key" header; with a configured `key` any other request answers 401.

The image answered: the input (8-bit grey, RGB or RGBA PNG, any filters, not interlaced)
shifted by `offset` [dx, dy] (default [3, -2]: content moves 3 px right and 2 px up, edge
pixels repeated), each colour channel plus `colour` (default 12, clamped to 0..255; alpha
kept), optionally scaled (nearest neighbour) so that its long side is `longSide`, or to exactly
`size` [w, h] (another aspect than the input's); encoded as a
PNG of the input's colour type. Without a decodable input: a synthetic 64x64 RGB texture
(pixel (x, y) = ((5x + 3y) & 255, (x * y) & 255, (4 * (x ^ y)) & 255)), scaled likewise.

Control routes (never logged, never consume a script)
  POST /__double/config   merge {offset, colour, longSide, size, key, models} into the defaults.
  POST /__double/script   append one entry or a list of entries to the script queue.
  POST /__double/reset    forget scripts, log, tasks, files and config.
  GET  /__double/log      {"requests": [...], "maxInFlight": n}.
  POST /__double/open     {"gate": name}: let the requests held at that gate answer.

Script entries: each request takes the first queued entry that matches it and removes it;
an entry with `path` matches requests whose path contains that text, one without matches
only the service requests (generateContent, generations, edits); status queries follow their
task's own list (below), file downloads take entries with `path` (close, status). Keys, all
optional:
  status, json, text     answer this status with this JSON or text instead of images
                         (status alone: {"error": {"message": "scripted <status>"}}).
  error: "model_not_found"   status 503 (or `status`) with an error naming model_not_found.
  noImage                answer 200 without any image.
  duplicate              the image twice: once as inlineData, once as b64_json.
  extra: n               n further images (colour offset 40 more for each).
  extraUrls: n           n further images given as addresses of this double.
  asUrl                  the image as an address (data[].url) instead of Base64.
  delayMs: n             wait n ms before answering (no answer if the client closes).
  stall                  never answer; wait until the client closes the connection.
  gate: name             hold the answer until the test opens that gate (no answer if the
                         client closes first), so images arrive one at a time on its word.
  close                  close the connection without an answer.
  task: [poll, ...]      answer {"task_id": "<id>"} ({"data": {"task_id"}} with taskNested);
                         each status query takes the next poll entry, the last one repeats.
                         A poll entry: {status, fail_reason, noImage, asUrl, httpStatus,
                         json, text}; a status of "success" etc. carries the image as
                         {"status", "data": [{"b64_json"}]} unless noImage.
  offset, colour, longSide, size   this request's transform.

Log entries, in arrival order, each added once its request is read and decoded (a log read
while a request is still in flight never shows it half filled): {seq, at, end (ms since
start), readAt (when its body had been read, before its input was decoded), method, path,
query, kind ("gemini", "generations", "edits", "poll", "file", "other"), headers
(lower-case names), auth {bearer, query, goog}, inFlight (requests in flight at arrival,
this one included), json (the request JSON with image data reduced to
{"mimeType", "length"}), form {fields [[name, value]], files [{field, filename, type,
size}]}, contentType, input {width, height, channels, sha256 of its pixels as 8-bit RGB} or
null, inputRefused (an input that came but could not be decoded: {bytes, head, ihdr} of what
it held, or {base64, chars, head} when its Base64 was broken), answerSha256 (of the first PNG
answered), outcome ("answered", "closed-by-client", "closed"), status, script (the entry
taken or null), taskId}.
"""
import base64
import hashlib
import json
import os
import re
import select
import socket
import struct
import sys
import threading
import time
import zlib
from itertools import accumulate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

START = time.monotonic()
LOCK = threading.Lock()
DEFAULTS = {"offset": [3, -2], "colour": 12, "longSide": None, "size": None, "key": None}
STATE = {}
PORT = [0]


def reset_state():
    STATE.clear()
    STATE.update(config=dict(DEFAULTS), scripts=[], log=[], gates=set(), tasks={}, files={}, in_flight=0, max_in_flight=0, seq=0)


reset_state()


def now_ms():
    return round((time.monotonic() - START) * 1000.0, 3)


# ── PNG ─────────────────────────────────────────────────────────────────────────────────
def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_encode(width, height, channels, pixels):
    # Every row filtered Up (each byte less the one above, as one subtraction of big integers
    # byte by byte without borrows) and deflated fast: a 4096 × 4096 answer is then half the
    # bytes of unfiltered rows in a fifth of the time, for the page and the relay as well.
    colour_type = {1: 0, 3: 2, 4: 6}[channels]
    stride = width * channels
    low = int.from_bytes(b"\x7f" * stride, "big")
    high = int.from_bytes(b"\x80" * stride, "big")
    rows, prev = [], 0
    for y in range(height):
        line = int.from_bytes(pixels[y * stride:(y + 1) * stride], "big")
        rows.append(b"\x02" + (((line | high) - (prev & low)) ^ ((line ^ ~prev) & high)).to_bytes(stride, "big"))
        prev = line
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(b"".join(rows), 1)) + png_chunk(b"IEND", b"")


def png_decode(data):
    """(width, height, channels, bytearray) for 8-bit grey/RGB/RGBA non-interlaced, else None."""
    if len(data) < 8 or data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    pos, idat, head = 8, [], None
    while pos + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + n
    if not head:
        return None
    width, height, depth, colour_type, _, _, interlace = head
    channels = {0: 1, 2: 3, 6: 4}.get(colour_type)
    if depth != 8 or not channels or interlace:
        return None
    try:
        raw = zlib.decompress(b"".join(idat))
    except zlib.error:
        return None
    stride = width * channels
    if len(raw) < (stride + 1) * height:
        return None
    return width, height, channels, unfilter(raw, width, height, channels)


def unfilter(raw, width, height, channels):
    """The rows of a PNG's inflated data with their filters undone. A large picture has tens of
    millions of bytes, so the common filters work on whole rows at once (Up as one addition of
    big integers, byte by byte without carries; Sub as a running sum per channel); Average and
    Paeth go byte by byte."""
    stride = width * channels
    out = bytearray(stride * height)
    prev = bytes(stride)
    low = int.from_bytes(b"\x7f" * stride, "big")
    high = int.from_bytes(b"\x80" * stride, "big")
    for y in range(height):
        at = y * (stride + 1)
        f = raw[at]
        line = raw[at + 1:at + 1 + stride]
        if f == 2:
            a, b = int.from_bytes(line, "big"), int.from_bytes(prev, "big")
            line = (((a & low) + (b & low)) ^ ((a ^ b) & high)).to_bytes(stride, "big")
        elif f == 1:
            line = bytearray(line)
            for c in range(channels):
                line[c::channels] = bytes(v & 255 for v in accumulate(line[c::channels]))
            line = bytes(line)
        elif f in (3, 4):
            line = bytearray(line)
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = prev[i]
                if f == 3:
                    line[i] = (line[i] + ((a + b) >> 1)) & 255
                else:
                    c = prev[i - channels] if i >= channels else 0
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            line = bytes(line)
        out[y * stride:(y + 1) * stride] = line
        prev = line
    return out


def rgb_bytes(image):
    """The colour of every pixel as 8-bit RGB, whatever the PNG's colour type: a page's canvas
    encodes what a plug-in sent as RGB with an alpha channel, and the picture is the same."""
    w, h, ch, px = image
    if ch == 3:
        return bytes(px)
    out = bytearray(w * h * 3)
    for c in range(3):
        out[c::3] = px[min(c, ch - 1) if ch >= 3 else 0::ch]
    return bytes(out)


def synthetic():
    w = h = 64
    px = bytearray()
    for y in range(h):
        for x in range(w):
            px += bytes(((5 * x + 3 * y) & 255, (x * y) & 255, (4 * (x ^ y)) & 255))
    return w, h, 3, px


def shifted_row(src, w, ch, dx):
    """A row moved dx pixels right (left for a negative dx), its edge pixel repeated."""
    if dx == 0:
        return src
    if dx > 0:
        n = min(dx, w)
        return src[:ch] * n + src[:(w - n) * ch]
    n = min(-dx, w)
    return src[n * ch:] + src[(w - 1) * ch:] * n


def scaled(px, w, ch, nw, xs, ys):
    """Nearest neighbour: output pixel (x, y) is source pixel (xs[x], ys[y])."""
    picks = [sx * ch + c for sx in xs for c in range(ch)]
    out = bytearray(nw * len(ys) * ch)
    last_sy, row = None, b""
    for y, sy in enumerate(ys):
        if sy != last_sy:
            src = px[sy * w * ch:(sy + 1) * w * ch]
            row, last_sy = bytes(map(src.__getitem__, picks)), sy
        out[y * nw * ch:(y + 1) * nw * ch] = row
    return out


def transform(image, offset, colour, long_side, size=None):
    w, h, ch, px = image
    dx, dy = int(offset[0]), int(offset[1])
    px = bytes(px)
    stride = w * ch
    out = bytearray(len(px))
    for y in range(h):
        sy = min(h - 1, max(0, y - dy))
        out[y * stride:(y + 1) * stride] = shifted_row(px[sy * stride:(sy + 1) * stride], w, ch, dx)
    table = bytes(min(255, max(0, v + int(colour))) for v in range(256))
    alpha = out[3::4] if ch == 4 else None
    out = bytearray(out.translate(table))
    if alpha is not None:
        out[3::4] = alpha
    if long_side:
        scale = float(long_side) / max(w, h)
        nw, nh = max(1, round(w * scale)), max(1, round(h * scale))
        out = scaled(out, w, ch, nw, [min(w - 1, int(x / scale)) for x in range(nw)], [min(h - 1, int(y / scale)) for y in range(nh)])
        w, h = nw, nh
    if size:
        nw, nh = max(1, int(size[0])), max(1, int(size[1]))
        out = scaled(out, w, ch, nw, [min(w - 1, x * w // nw) for x in range(nw)], [min(h - 1, y * h // nh) for y in range(nh)])
        w, h = nw, nh
    return png_encode(w, h, ch, out)


def read_picture(source):
    image = png_decode(source)
    return image, hashlib.sha256(rgb_bytes(image)).hexdigest() if image else None


# A service serves its callers at once: the pixel work of a large picture runs in worker
# processes (this interpreter runs one thread at a time), a small one here.
APART_FROM = 1 << 20
POOL = None
POOL_LOCK = threading.Lock()


def apart(fn, picture, *args):
    size = len(picture) if isinstance(picture, (bytes, bytearray)) else len(picture[3])
    if size < APART_FROM:
        return fn(picture, *args)
    global POOL
    with POOL_LOCK:
        if POOL is None:
            import concurrent.futures
            import multiprocessing
            POOL = concurrent.futures.ProcessPoolExecutor(max_workers=min(8, os.cpu_count() or 1),
                                                          mp_context=multiprocessing.get_context("spawn"),
                                                          initializer=follow_parent, initargs=(os.getpid(),))
    return POOL.submit(fn, picture, *args).result()


def follow_parent(parent):
    # A worker never outlives the double, however the double ended.
    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


# ── Requests ────────────────────────────────────────────────────────────────────────────
def kind_of(method, path):
    if method == "POST" and path.endswith(":generateContent"):
        return "gemini"
    if method == "POST" and path.rstrip("/").endswith("/images/generations"):
        return "generations"
    if method == "POST" and path.rstrip("/").endswith("/images/edits"):
        return "edits"
    if method == "GET" and "/images/tasks/" in path:
        return "poll"
    if method == "GET" and path.startswith("/__double/files/"):
        return "file"
    return "other"


def parse_multipart(body, content_type):
    m = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not m:
        return None
    sep = b"--" + m.group(1).encode()
    fields, files, first = [], [], None
    for part in body.split(sep)[1:]:
        if part.startswith(b"--"):
            break
        part = part[2:] if part.startswith(b"\r\n") else part
        head, _, data = part.partition(b"\r\n\r\n")
        data = data[:-2] if data.endswith(b"\r\n") else data
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        disp = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disp)
        filename = re.search(r'\bfilename="([^"]*)"', disp)
        if filename:
            files.append({"field": name.group(1) if name else "", "filename": filename.group(1),
                          "type": headers.get("content-type", ""), "size": len(data)})
            if first is None:
                first = data
        else:
            fields.append([name.group(1) if name else "", data.decode("utf-8", "replace")])
    return {"fields": fields, "files": files}, first


def reduce_json(value):
    """The request JSON with image data replaced by its length, so the log stays small."""
    if isinstance(value, list):
        return [reduce_json(v) for v in value]
    if isinstance(value, dict):
        if isinstance(value.get("inlineData"), dict):
            d = value["inlineData"]
            return {"inlineData": {"mimeType": d.get("mimeType"), "length": len(str(d.get("data") or ""))}}
        return {k: reduce_json(v) for k, v in value.items()}
    return value


def take_script(path, kind):
    with LOCK:
        for i, entry in enumerate(STATE["scripts"]):
            want = entry.get("path")
            if (want is not None and want in path) or (want is None and kind in ("gemini", "generations", "edits")):
                return STATE["scripts"].pop(i)
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def client_closed_within(self, seconds):
        """Waits up to `seconds` (None: for ever); True as soon as the client has closed."""
        end = None if seconds is None else time.monotonic() + seconds
        sock = self.connection
        while end is None or time.monotonic() < end:
            left = 0.05 if end is None else max(0.0, min(0.05, end - time.monotonic()))
            ready, _, _ = select.select([sock], [], [], left)
            if ready:
                try:
                    if sock.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except OSError:
                    return True
        return False

    def control(self, path, body):
        if path == "/__double/log":
            with LOCK:
                out = {"requests": STATE["log"], "maxInFlight": STATE["max_in_flight"]}
                return self.send(200, json.dumps(out).encode())
        data = json.loads(body or b"null") if body else None
        with LOCK:
            if path == "/__double/reset":
                reset_state()
            elif path == "/__double/config":
                STATE["config"].update(data or {})
            elif path == "/__double/script":
                STATE["scripts"].extend(data if isinstance(data, list) else [data])
            elif path == "/__double/open":
                STATE["gates"].add(str((data or {}).get("gate")))
            else:
                return self.send(404, {"error": {"message": "no such control route"}})
        return self.send(200, {"ok": True})

    def handle_any(self):
        url = urlsplit(self.path)
        path = url.path
        if path.startswith("/__double/") and not path.startswith("/__double/files/"):
            return self.control(path, self.read_body())
        body = self.read_body()
        read_at = now_ms()
        kind = kind_of(self.command, path)
        query = parse_qs(url.query)
        auth_header = self.headers.get("Authorization") or ""
        entry = {
            "method": self.command, "path": path, "query": url.query, "kind": kind,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "auth": {"bearer": auth_header[7:] if auth_header.startswith("Bearer ") else None,
                     "query": query.get("key", [None])[0], "goog": self.headers.get("x-goog-api-key")},
            "contentType": self.headers.get("Content-Type"), "json": None, "form": None, "input": None,
            "outcome": None, "status": None, "script": None, "taskId": None,
        }
        # The request is read whole before its entry enters the log: a test that sees the entry
        # must also see what was sent (decoding a large input takes a while under load).
        image, refused = self.read_input(entry, kind, body) if kind in ("gemini", "generations", "edits") else (None, None)
        with LOCK:
            STATE["seq"] += 1
            STATE["in_flight"] += 1
            STATE["max_in_flight"] = max(STATE["max_in_flight"], STATE["in_flight"])
            entry.update(seq=STATE["seq"], at=now_ms(), readAt=read_at, inFlight=STATE["in_flight"])
            STATE["log"].append(entry)
        if refused is not None and os.environ.get("K4_IMAGE_DOUBLE_KEEP"):
            with open(os.path.join(os.environ["K4_IMAGE_DOUBLE_KEEP"], "undecoded-%d.bin" % entry["seq"]), "wb") as f:
                f.write(refused)
        try:
            self.serve(entry, kind, path, image)
        finally:
            self.landed(entry)
            with LOCK:
                entry["end"] = now_ms()

    def landed(self, entry):
        """The request is no longer at the service: counted once, before its answer's bytes go
        out. Counted after the write, a thread that waited for the interpreter once its answer
        had gone still held its place while the client, answered, sent the next request: on a
        loaded machine that read as one more at once than the client ever had."""
        with LOCK:
            if "landedAt" in entry:
                return
            STATE["in_flight"] -= 1
            entry["landedAt"] = now_ms()

    def hang_up(self, entry):
        entry["outcome"] = "closed"
        self.landed(entry)
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, entry, status, body, content_type="application/json"):
        entry["outcome"], entry["status"] = "answered", status
        self.landed(entry)
        self.send(status, body, content_type)

    def read_input(self, entry, kind, body):
        """Fills the entry's json, form, input (or inputRefused) from the request; answers the
        decoded input image (or None) and, when it could not be decoded, what came instead."""
        source = None
        refused = None
        if kind == "edits":
            parsed = parse_multipart(body, entry["contentType"])
            if parsed:
                entry["form"], source = parsed
        else:
            try:
                request = json.loads(body or b"null")
            except ValueError:
                request = None
            entry["json"] = reduce_json(request)
            if kind == "gemini" and isinstance(request, dict):
                for content in request.get("contents") or []:
                    for part in (content or {}).get("parts") or []:
                        data = (part or {}).get("inlineData", {}).get("data") if isinstance(part, dict) else None
                        if data and source is None:
                            try:
                                source = base64.b64decode(data)
                            except ValueError as e:
                                source = b""
                                entry["inputRefused"] = {"base64": str(e), "chars": len(data), "head": data[:24]}
                                refused = str(data).encode()
        image, digest = apart(read_picture, source) if source else (None, None)
        entry["input"] = {"width": image[0], "height": image[1], "channels": image[2], "sha256": digest} if image else None
        if source and image is None:
            # What came instead, for the test's message: its size, its first bytes and, for a
            # PNG, the header the decoder refused.
            entry["inputRefused"] = {"bytes": len(source), "head": source[:16].hex(),
                                     "ihdr": source[16:29].hex() if source[:8] == b"\x89PNG\r\n\x1a\n" else None}
            refused = source
        return image, refused

    def models(self, entry, config):
        """An OpenAI-style model list, as a provider's connection check reads it; with a
        configured `key` it needs that key, as the image routes do."""
        key = config.get("key")
        if key and key not in entry["auth"].values():
            return self.answer(entry, 401, {"error": {"message": "invalid api key", "type": "invalid_request_error"}})
        names = config.get("models") or ["gpt-image-1", "gemini-2.5-flash-image", "gpt-4o-mini"]
        return self.answer(entry, 200, {"object": "list", "data": [{"id": n, "object": "model", "owned_by": "double"} for n in names]})

    def serve(self, entry, kind, path, image):
        with LOCK:
            config = dict(STATE["config"])
        if kind == "file":
            script = take_script(path, kind) or {}
            entry["script"] = script or None
            if script.get("close"):
                return self.hang_up(entry)
            if "status" in script:
                return self.answer(entry, int(script["status"]), script.get("json", {"error": {"message": "scripted"}}))
            with LOCK:
                data = STATE["files"].get(path.rsplit("/", 1)[-1])
            return self.answer(entry, 200, data, "image/png") if data else self.answer(entry, 404, {"error": {"message": "no such file"}})
        if kind == "other" and self.command == "GET" and path.rstrip("/").endswith("/models"):
            return self.models(entry, config)
        if kind == "other":
            return self.answer(entry, 404, {"error": {"message": "no such route: " + path}})
        key = config.get("key")
        if key and key not in entry["auth"].values():
            return self.answer(entry, 401, {"error": {"message": "invalid api key", "type": "invalid_request_error"}})
        if kind == "poll":
            return self.poll(entry, path)

        script = take_script(path, kind) or {}
        entry["script"] = script or None
        if script.get("close"):
            return self.hang_up(entry)
        if script.get("gate") is not None:
            entry["held"] = True
            while True:
                with LOCK:
                    opened = str(script["gate"]) in STATE["gates"]
                if opened:
                    break
                if self.client_closed_within(0.05):
                    entry["outcome"] = "closed-by-client"
                    self.close_connection = True
                    return
            entry["held"] = False
        if script.get("stall") or script.get("delayMs"):
            wait = None if script.get("stall") else float(script["delayMs"]) / 1000.0
            if self.client_closed_within(wait):
                entry["outcome"] = "closed-by-client"
                entry["closedAt"] = now_ms()
                self.close_connection = True
                return
        if script.get("error") == "model_not_found":
            return self.answer(entry, int(script.get("status", 503)), {"error": {
                "code": "model_not_found", "message": "model_not_found: no available channel for this model"}})
        if "status" in script or "json" in script or "text" in script:
            status = int(script.get("status", 200))
            if "text" in script:
                return self.answer(entry, status, script["text"], "text/plain")
            return self.answer(entry, status, script.get("json", {"error": {"message": "scripted %d" % status}}))

        offset = script.get("offset", config["offset"])
        colour = script.get("colour", config["colour"])
        long_side = script.get("longSide", config["longSide"])
        size = script.get("size", config.get("size"))
        picture = apart(transform, image or synthetic(), offset, colour, long_side, size)
        entry["answerSha256"] = hashlib.sha256(picture).hexdigest()
        if script.get("task") is not None:
            with LOCK:
                task_id = "t%d" % (len(STATE["tasks"]) + 1) if "taskId" not in script else str(script["taskId"])
                STATE["tasks"][task_id] = {"polls": list(script["task"]) or [{"status": "success"}], "n": 0, "image": picture}
            entry["taskId"] = task_id
            return self.answer(entry, 200, {"data": {"task_id": task_id}} if script.get("taskNested") else {"task_id": task_id})
        if script.get("noImage"):
            reply = {"candidates": [{"content": {"parts": [{"text": "no picture today"}]}}]} if kind == "gemini" else {"data": []}
            return self.answer(entry, 200, reply)
        images = [picture]
        for k in range(int(script.get("extra", 0))):
            images.append(transform(image or synthetic(), offset, colour + 40 * (k + 1), long_side))
        urls = []
        for k in range(int(script.get("extraUrls", 0))):
            urls.append(self.publish(transform(image or synthetic(), offset, colour + 40 * (k + 1) + 20, long_side)))
        return self.answer(entry, 200, self.reply_for(kind, images, urls, bool(script.get("asUrl")), bool(script.get("duplicate"))))

    def publish(self, png):
        with LOCK:
            name = "img%d.png" % (len(STATE["files"]) + 1)
            STATE["files"][name] = png
        return "http://127.0.0.1:%d/__double/files/%s" % (PORT[0], name)

    def reply_for(self, kind, images, urls, as_url, duplicate):
        if as_url:
            urls = [self.publish(images[0])] + urls
            images = images[1:]
        b64 = [base64.b64encode(p).decode() for p in images]
        if kind == "gemini":
            parts = [{"inlineData": {"mimeType": "image/png", "data": d}} for d in b64]
            extra = [{"url": u} for u in urls]
            if duplicate and b64:
                extra.append({"b64_json": b64[0]})
            return {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP"}], "links": extra}
        data = [{"b64_json": d} for d in b64] + [{"url": u} for u in urls]
        if duplicate and b64:
            data.append({"inlineData": {"mimeType": "image/png", "data": b64[0]}})
        return {"created": int(time.time()), "data": data}

    def poll(self, entry, path):
        task_id = path.rsplit("/images/tasks/", 1)[-1]
        entry["taskId"] = task_id
        with LOCK:
            task = STATE["tasks"].get(task_id)
            if task:
                step = task["polls"][min(task["n"], len(task["polls"]) - 1)]
                task["n"] += 1
        if not task:
            return self.answer(entry, 404, {"error": {"message": "no such task"}})
        entry["script"] = step
        if "httpStatus" in step:
            return self.answer(entry, int(step["httpStatus"]), step.get("json", {"error": {"message": "scripted"}}))
        if "text" in step:
            return self.answer(entry, 200, step["text"], "text/plain")
        if "json" in step:
            return self.answer(entry, 200, step["json"])
        status = step.get("status")
        reply = {"task_id": task_id}
        if status is not None:
            reply["status"] = status
        if step.get("fail_reason") is not None:
            reply["fail_reason"] = step["fail_reason"]
        if str(status).lower() in ("success", "succeeded", "completed", "done", "finished") and not step.get("noImage"):
            reply["data"] = [{"url": self.publish(task["image"])}] if step.get("asUrl") else [{"b64_json": base64.b64encode(task["image"]).decode()}]
        return self.answer(entry, 200, reply)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.request_queue_size = 64
    PORT[0] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("IMAGE_DOUBLE %d" % PORT[0], flush=True)
    sys.stdin.read()
    with POOL_LOCK:
        if POOL is not None:
            POOL.shutdown(wait=True, cancel_futures=True)
    os._exit(0)


if __name__ == "__main__":
    main()
