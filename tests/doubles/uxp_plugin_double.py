#!/usr/bin/env python3
"""Stands in for the Photoshop UXP plug-in: the bridge's only real client.

It speaks the plug-in's side of the bridge protocol over a plain socket (HTTP/1.1, one
request per connection), so every byte it sends is under the test's control.

Modes:
  run      pair with "/k5/bootstrap", post "ready", long-poll "/k5/commands", answer every
           delivered action from a script, post one "/k5/results" per requestId and a "log"
           event per batch, pair again after a 401; ends after --max-commands answers or at
           --deadline, posting a "status" event with connected false.
  request  one request, optionally misbehaving (no Origin, a foreign Host, a wrong token,
           headers sent slowly or only half, an announced body longer than what is sent,
           raw garbage).

A script entry may be a list: each call of that action takes the next element (the last one
repeats). An element {"capture": {...}} for "ps.selection.capture" makes the plug-in's capture
answer here, so the image never travels on the command line: the raw 8-bit RGB pixels
("data.pixels": width, height, components 3, base64) of the given width and height, for the
given docId, docName and selection, never anti-truncated (the program turns them itself);
with "form": "png" as an older plug-in (1.9.4) answered: an uncompressed RGB PNG with an sRGB
chunk, "inputImageBase64" anti-truncated as the action's antiMode asks (1: every pixel turned
to max + min - c, 2: also flipped top to bottom), "sourceImageBase64" the picture as it is.
An element {"export": {size, seed?, sparse?}} for "ps.doc.export" writes the copy of that size
to the asked path (the default is 4096 bytes); "ps.doc.open" answers {opened, exists} for its
path, and like every action it is on the result line with its params.
An element {"drop": true} takes the command and never answers it (a plug-in stuck in a
dialog): no result is posted and the line says "dropped".

Lines on standard input also steer the run itself: "hold <action> on" keeps every delivered
command of that action unanswered until "hold <action> off" answers them all (a Photoshop
that hangs on one request), and "docevent <kind> [docId]" posts a "project:document" event of
that kind ("changed", "exported").

The retouch-trace review's actions are modelled too: "ps.seam.capture" hands over the
document's "seamPng" file (a path in its record) or its pattern at a long side of at most the
asked maxEdge (3200), with a token and the history id; "ps.seam.apply" makes the group
"AI修图痕迹检测标注" with one layer per non-empty box and answers placed, layerIds, groupId and
boxIndexes (each the box's itemIndex). Lines "seam old on|off" (an older plug-in: no layer ids,
no group), "seam unplaced on|off" (no placed in the answer), "seam reason <REASON>|-" (what
"ps.group.soloOwned" refuses with) and "seam focuslog <step>|-" (the focus log it reports)
switch its behaviour. Masks ("maskRle", LEB128 run lengths) on "ps.layer.placeBatch" items and
on "ps.layer.applyMask" are decoded and saved as a grey PNG beside the placed file.

Every step is one JSON line on standard output, for the test to read.
"""
import argparse
import base64
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

CLIENT_NAME = "lumivander-k4-uxp-link"
ORIGIN = "uxp://com.lumivander.k4.bridge"
VERSION = "1.9.4"


def out(**record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n")
    sys.stdout.flush()


def read_reply(sock, timeout):
    """Reads until the server closes; returns (status line, headers, body bytes) or None."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    if b"\r\n\r\n" not in data:
        return None
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("utf-8", "replace").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    return lines[0], headers, body


class Bridge:
    def __init__(self, args):
        self.args = args
        self.token = None

    def head_bytes(self, method, path, headers, length):
        a = self.args
        lines = ["%s %s HTTP/1.1" % (method, path)]
        if a.host_header is not None:
            if a.host_header != "":
                lines.append("Host: " + a.host_header)
        else:
            lines.append("Host: 127.0.0.1:%d" % a.port)
        if not a.no_origin:
            lines.append("Origin: " + a.origin)
        for k, v in headers.items():
            lines.append("%s: %s" % (k, v))
        if length is not None:
            lines.append("Content-Length: %d" % length)
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")

    def request(self, method, path, headers=None, body=None, timeout=30.0):
        headers = dict(headers or {})
        payload = b"" if body is None else body
        length = len(payload) if body is not None else None
        with socket.create_connection(("127.0.0.1", self.args.port), timeout=timeout) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(self.head_bytes(method, path, headers, length) + payload)
            reply = read_reply(s, timeout)
        if reply is None:
            return None, None
        status, _, raw = reply
        try:
            return status, json.loads(raw.decode("utf-8"))
        except ValueError:
            return status, raw.decode("utf-8", "replace")

    def authed(self, method, path, body=None, timeout=30.0):
        data = None if body is None else json.dumps(body, ensure_ascii=False).encode("utf-8")
        return self.request(method, path, {"x-k4-bridge-token": self.token or ""}, data, timeout)

    def pair(self):
        status, body = self.request("GET", "/k5/bootstrap", {"x-k4-bridge-client": self.args.client_name})
        ok = status is not None and status.startswith("HTTP/1.1 200") and isinstance(body, dict)
        out(ev="paired" if ok else "pair-failed", status=status,
            sessionId=body.get("sessionId") if ok else None,
            expiresIn=body.get("expiresIn") if ok else None)
        if ok:
            self.token = body["bridgeToken"]
        return ok


# A 16x12 baseline JPEG: what "ps.doc.canvasThumb" answers unless the script says otherwise.
CANVAS_THUMB_JPEG = (
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAoHBwgHBgoICAgLCgoLDhgQDg0NDh0VFhEYIx8lJCIf"
    "IiEmKzcvJik0KSEiMEExNDk7Pj4+JS5ESUM8SDc9Pjv/2wBDAQoLCw4NDhwQEBw7KCIoOzs7Ozs7"
    "Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozs7Ozv/wAARCAAMABADASIA"
    "AhEBAxEB/8QAFgABAQEAAAAAAAAAAAAAAAAAAAUG/8QAGRAAAQUAAAAAAAAAAAAAAAAAAAITFFFh"
    "/8QAFQEBAQAAAAAAAAAAAAAAAAAABQb/xAAXEQADAQAAAAAAAAAAAAAAAAAAAxZh/9oADAMBAAIR"
    "AxEAPwDFS9EvSO4qw4qyxl0YO0bj/9k="
)


def capture_pixel(x, y, pattern=0):
    """A mid-range texture: every channel stays within 40..200, so an offset of a few levels
    or the anti-truncation turn never clips. A document's pattern shifts it, so two documents
    never hand over the same pixels."""
    x += pattern
    return (60 + (x * 7 + y * 3) % 120, 70 + (x * 3 + y * 11) % 100, 50 + ((x ^ y) * 5) % 130)


# Per row, the red and green terms of capture_pixel are a fixed column term plus a row shift
# modulo their periods (120 and 100): one byte table per shift turns the column terms into the
# row's values at C speed.
RED_AT = [bytes(60 + (a + s) % 120 if a < 120 else 0 for a in range(256)) for s in range(120)]
GREEN_AT = [bytes(70 + (a + s) % 100 if a < 100 else 0 for a in range(256)) for s in range(100)]


def capture_rows(w, h, pattern=0, left=0, top=0, scale=1.0):
    """capture_pixel(left + int(x / scale), top + int(y / scale), pattern) for every pixel of a
    w × h capture, row by row: the same bytes without drawing pixel by pixel, so a large capture
    takes a fraction of a second as Photoshop's would."""
    xs = [left + int(x / scale) + pattern for x in range(w)]
    red = bytes((7 * v) % 120 for v in xs)
    green = bytes((3 * v) % 100 for v in xs)
    rows = []
    for y in range(h):
        sy = top + int(y / scale)
        row = bytearray(3 * w)
        row[0::3] = red.translate(RED_AT[(3 * sy) % 120])
        row[1::3] = green.translate(GREEN_AT[(11 * sy) % 100])
        row[2::3] = bytes(50 + ((v ^ sy) * 5) % 130 for v in xs)
        rows.append(row)
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def rgb_png(width, height, rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + png_chunk(b"sRGB", b"\x00")
            + png_chunk(b"IDAT", zlib.compress(raw, 0))
            + png_chunk(b"IEND", b""))


def anti_truncate(rows, width, mode):
    out = []
    for row in rows:
        turned = bytearray(len(row))
        for i in range(0, len(row), 3):
            r, g, b = row[i], row[i + 1], row[i + 2]
            s = max(r, g, b) + min(r, g, b)
            turned[i], turned[i + 1], turned[i + 2] = s - r, s - g, s - b
        out.append(turned)
    return out[::-1] if mode == 2 else out


def raw_pixels(width, height, components, data):
    """The capture's pixels as the plug-in sends them: the image's size, 3 (RGB) or 4 (RGBA)
    components, the rows' bytes as Base64."""
    return {"width": width, "height": height, "components": components, "base64": base64.b64encode(data).decode("ascii")}


def capture_answer(doc, params):
    """A capture as a plug-in from 1.10 on answers it: one image of raw pixels, left as the
    document shows them whatever the antiMode (the program turns them itself). {"form": "png"}
    in the document's description answers as plug-in 1.9.4 did: three PNG texts, the one to
    send already turned."""
    w, h = int(doc.get("width", 64)), int(doc.get("height", 48))
    pattern = int(doc.get("pattern", 0))
    rows = capture_rows(w, h, pattern)
    selection = doc.get("selection") or {"left": 0, "top": 0, "right": w, "bottom": h, "width": w, "height": h}
    now = int(time.time() * 1000)
    data = {
        "docId": doc.get("docId", 1), "docName": doc.get("docName", "double.psd"), "selection": selection,
        "width": w, "height": h, "pixelWidth": w, "pixelHeight": h,
        "docWidth": doc.get("docWidth", w), "docHeight": doc.get("docHeight", h), "hasSelection": "selection" in doc,
        "captureId": "cap-%d" % now, "capturedAt": now}
    if doc.get("form") != "png":
        data["pixels"] = raw_pixels(w, h, 3, b"".join(rows))
        return {"success": True, "data": data}
    mode = int((params or {}).get("antiMode") or 0)
    source = base64.b64encode(rgb_png(w, h, rows)).decode("ascii")
    sent = base64.b64encode(rgb_png(w, h, anti_truncate(rows, w, mode))).decode("ascii") if mode in (1, 2) else source
    data.update(mime="image/png", inputImageBase64=sent, imageBase64=sent, sourceImageBase64=source)
    return {"success": True, "data": data}


def png_capture_answer(d, selection):
    # A document may answer its capture with a given PNG file (a photograph the test made),
    # whatever the selection's size: its pixels as they decode, RGBA only where some pixel is
    # not opaque (a document with transparency).
    import cv2
    import numpy as np
    img = cv2.imread(d["capturePng"], cv2.IMREAD_UNCHANGED)
    if img.dtype != np.uint8:
        img = (img >> 8).astype(np.uint8)
    if img.ndim == 2:
        img = cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)
    if img.shape[2] == 4 and int(img[..., 3].min()) == 255:
        img = img[..., :3]
    rgb = cv2.cvtColor(img, cv2.COLOR_BGRA2RGBA if img.shape[2] == 4 else cv2.COLOR_BGR2RGB)
    h, w = rgb.shape[:2]
    now = int(time.time() * 1000)
    return {"success": True, "data": {
        "docId": d["id"], "docName": d.get("name", "doc-%d.psd" % d["id"]), "selection": selection,
        "width": w, "height": h, "pixelWidth": w, "pixelHeight": h, "docWidth": d["width"], "docHeight": d["height"],
        "hasSelection": "selection" in d, "captureId": "cap-%d" % now, "capturedAt": now,
        "pixels": raw_pixels(w, h, rgb.shape[2], np.ascontiguousarray(rgb).tobytes())}}


def decode_mask(code, total):
    """The page's mask code: per run the value, then the length as unsigned LEB128."""
    out_bytes = bytearray()
    i = 0
    while i < len(code):
        value = code[i]
        i += 1
        length, shift = 0, 0
        while True:
            b = code[i]
            i += 1
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        out_bytes.extend([value] * length)
    if len(out_bytes) != total:
        raise ValueError("mask length %d, expected %d" % (len(out_bytes), total))
    return bytes(out_bytes)


def save_mask(item, path):
    w, h = int(item.get("maskWidth") or 0), int(item.get("maskHeight") or 0)
    grey = decode_mask(base64.b64decode(item.get("maskRle") or ""), w * h)
    rows = [bytearray(c for v in grey[y * w:(y + 1) * w] for c in (v, v, v)) for y in range(h)]
    with open(path, "wb") as f:
        f.write(rgb_png(w, h, rows))
    return w, h


def export_answer(spec, params):
    """"ps.doc.export" {path}: Photoshop saves a copy of the document there, `size` bytes of
    the pattern (7 i + seed) mod 256, or a sparse file of that size with "sparse"."""
    path = (params or {}).get("path")
    if not isinstance(path, str) or not path:
        return {"success": False, "error": {"code": "BAD_PATH", "message": "没有保存路径"}}
    size = int(spec.get("size", 4096))
    seed = int(spec.get("seed", 0))
    with open(path, "wb") as f:
        if spec.get("sparse"):
            f.truncate(size)
        else:
            period = bytes(((i * 7 + seed) & 255) for i in range(256))
            block = period * 4096
            left = size
            while left > 0:
                n = min(left, len(block))
                f.write(block[:n])
                left -= n
    return {"success": True, "data": {"path": path, "size": size}}


def builtin_answer(action, params):
    if action == "ps.doc.export" and isinstance((params or {}).get("path"), str) and params["path"]:
        return export_answer({}, params)
    if action == "ps.doc.open":
        path = (params or {}).get("path")
        return {"success": True, "data": {"opened": path, "exists": isinstance(path, str) and os.path.isfile(path)}}
    if action == "ps.doc.canvasThumb":
        return {"success": True, "data": {"base64": CANVAS_THUMB_JPEG, "mime": "image/jpeg",
                                          "docId": (params or {}).get("docId")}}
    return None


class PhotoshopModel:
    """The documents the plug-in sees: given as JSON ([{id, name, width, height, pattern,
    selection}], the first active), changed by lines on standard input ("activate <id>",
    "close <id>", "select <id> <left> <top> <right> <bottom>", "deselect <id>", "edit <id>", which
    advances the document's history state as a change in Photoshop does), "rename <id> <name>",
    "apply on|off" (whether "ps.assistant.applySelection" reports the selection as made).

    Each document keeps its top level of layers, index 0 at the top: placed results, groups
    made of them ("ps.group.create", "ps.group.addTo") and layers the user adds:
    "layer <doc> <name>" puts a plain pixel layer at the top, "stamp <doc> <groupId>" puts one
    directly above that group (what Photoshop's stamp leaves behind). "ps.group.stampProbe"
    answers from this stack."""

    def __init__(self, docs):
        self.lock = threading.Lock()
        self.docs = {int(d["id"]): dict(d) for d in docs}
        self.order = [int(d["id"]) for d in docs]
        self.active = self.order[0] if self.order else None
        self.next_layer = 1000
        self.layers = {}  # layer id -> {"docId", "name", "clippedTo", "blendMode"}
        self.stacks = {int(d["id"]): [] for d in docs}  # doc id -> top level, index 0 on top
        # A document may start with layers of its own ("layers": [{"id", "name"}], top first).
        for d in docs:
            for layer in d.get("layers") or []:
                self.stacks[int(d["id"])].append({"id": int(layer["id"]), "name": layer.get("name", "图层"), "kind": "pixel"})
                self.layers[int(layer["id"])] = {"docId": int(d["id"]), "name": layer.get("name", "图层"), "clippedTo": None}
        # "shrink on|off": the capture answers a picture smaller than the selection, as the
        # plug-in does past its own pixel limit without saying so.
        self.shrink = False
        # "capture png on|off": the capture answers as plug-in 1.9.4 did (three PNG texts).
        self.png_capture = False
        self.groups = {}  # group id -> {"docId", "name", "children", "color"}
        # Switches for "ps.layer.placeClipped", changed by "clip on|off", "blend on|off",
        # "modal <text>|-" on standard input.
        self.clip_ok = True
        self.blend_ok = True
        # "apply off" makes "ps.assistant.applySelection" answer that nothing was applied.
        self.behaviour_no_apply = False
        self.modal_error = ""
        # Switches of the return probe's report, changed by "probe changes <n>", "probe drift
        # on|off", "probe baseline <source>|-", "probe grouped on|off", "probe ok on|off".
        self.probe = {"changes": 0, "drift": False, "baseline": "modal-entry", "grouped": True, "ok": True}
        self.seam = {"old": False, "unplaced": False, "reason": "", "focuslog": ""}
        self.assistant = AssistantSide(self)

    def command(self, line):
        parts = line.split()
        if not parts:
            return
        if self.assistant.command(parts):
            out(ev="model", line=line, active=self.active, open=list(self.order))
            return
        with self.lock:
            verb = parts[0]
            doc = int(parts[1]) if len(parts) > 1 and parts[1].lstrip("-").isdigit() else None
            if verb == "activate" and doc in self.docs:
                self.active = doc
            elif verb == "close" and doc in self.docs:
                del self.docs[doc]
                self.order.remove(doc)
                if self.active == doc:
                    self.active = self.order[0] if self.order else None
            elif verb == "select" and doc in self.docs and len(parts) == 6:
                l, t, r, b = (int(v) for v in parts[2:6])
                self.docs[doc]["selection"] = {"left": l, "top": t, "right": r, "bottom": b}
            elif verb == "deselect" and doc in self.docs:
                self.docs[doc].pop("selection", None)
            elif verb == "shrink" and len(parts) == 2:
                self.shrink = parts[1] == "on"
            elif verb == "capture" and len(parts) == 3 and parts[1] == "png":
                self.png_capture = parts[2] == "on"
            elif verb == "rename" and doc in self.docs and len(parts) == 3:
                self.docs[doc]["name"] = parts[2]
            elif verb == "clip" and len(parts) == 2:
                self.clip_ok = parts[1] == "on"
            elif verb == "apply" and len(parts) == 2:
                self.behaviour_no_apply = parts[1] == "off"
            elif verb == "rename" and doc in self.docs and len(parts) == 3:
                self.docs[doc]["name"] = parts[2]
            elif verb == "blend" and len(parts) == 2:
                self.blend_ok = parts[1] == "on"
            elif verb in ("layer", "stamp") and doc in self.docs and len(parts) >= 3:
                self.next_layer += 1
                item = {"id": self.next_layer, "name": parts[2] if verb == "layer" else "盖印", "kind": "pixel"}
                stack = self.stacks.setdefault(doc, [])
                at = 0
                if verb == "stamp":
                    at = next((i for i, x in enumerate(stack) if str(x["id"]) == parts[2]), 0)
                stack.insert(at, item)
                self.layers[item["id"]] = {"docId": doc, "name": item["name"], "clippedTo": None}
                out(ev="userLayer", docId=doc, layerId=item["id"], index=at)
            elif verb == "modal":
                self.modal_error = "" if len(parts) < 2 or parts[1] == "-" else line.split(None, 1)[1]
            elif verb == "edit" and doc in self.docs:
                self.docs[doc]["historyStateId"] = int(self.docs[doc].get("historyStateId", 1)) + 1
            elif verb == "seam" and len(parts) == 3:
                key, value = parts[1], parts[2]
                if key in ("old", "unplaced"):
                    self.seam[key] = value == "on"
                elif key in ("reason", "focuslog"):
                    self.seam[key] = "" if value == "-" else value
            elif verb == "probe" and len(parts) == 3:
                key, value = parts[1], parts[2]
                if key == "changes":
                    self.probe["changes"] = int(value)
                elif key == "baseline":
                    self.probe["baseline"] = "" if value == "-" else value
                elif key in ("drift", "grouped", "ok"):
                    self.probe[key] = value == "on"
        out(ev="model", line=line, active=self.active, open=list(self.order))

    def capture(self, params):
        with self.lock:
            d = self.docs.get(self.active)
            if d is None:
                return {"success": False, "error": {"code": "NO_DOCUMENT", "message": "没有打开的 Photoshop 文档"}}
            sel = d.get("selection")
            if sel is None and not (params or {}).get("allowFullCanvas"):
                return {"success": False, "error": {"code": "NO_SELECTION",
                                                    "message": "未检测到选区：先在画布上框一块（或打开「用整张图」）"}}
            sel = sel or {"left": 0, "top": 0, "right": d["width"], "bottom": d["height"]}
            w, h = sel["right"] - sel["left"], sel["bottom"] - sel["top"]
            limit = int((params or {}).get("maxResolution") or 0)
            if limit and max(w, h) > limit:
                scale = limit / float(max(w, h))
                w, h = max(1, int(round(w * scale))), max(1, int(round(h * scale)))
            if self.shrink:
                w, h = max(1, w // 2), max(1, h // 2)
            selection = dict(sel, width=sel["right"] - sel["left"], height=sel["bottom"] - sel["top"])
            if d.get("capturePng"):
                return png_capture_answer(d, selection)
            spec = {"docId": d["id"], "docName": d.get("name", "doc-%d.psd" % d["id"]), "width": w, "height": h,
                    "pattern": d.get("pattern", 0), "selection": selection,
                    "docWidth": d["width"], "docHeight": d["height"]}
            if self.png_capture:
                spec["form"] = "png"
        return capture_answer(spec, params)

    def info(self):
        with self.lock:
            d = self.docs.get(self.active)
            if d is None:
                return {"success": False, "error": {"code": "NO_DOCUMENT", "message": "没有打开的 Photoshop 文档"}}
            top = next((x["id"] for x in self.stacks.get(d["id"], [])), None)
            return {"success": True, "data": {
                "docId": d["id"], "docName": d.get("name"), "width": d["width"], "height": d["height"],
                "hasDoc": True, "id": d["id"], "name": d.get("name"),
                "historyStateId": int(d.get("historyStateId", 1)), "activeLayer": {"id": top}}}

    def regions_capture(self, params):
        """The whole document at the asked long edge (never enlarged), as the plug-in reads it
        for the image scopes."""
        p = params or {}
        with self.lock:
            # Without a document id it reads the front document's current selection (a region
            # the user adds), else the selection it is given.
            front = p.get("docId") is None
            d = self.docs.get(self.active if front else p.get("docId"))
            if d is None:
                return {"success": False, "error": {"code": "DOCUMENT_NOT_FOUND", "message": "找不到要读取的文档"}}
            dw, dh, pattern, name, did = d["width"], d["height"], d.get("pattern", 0), d.get("name"), d["id"]
            current = d.get("selection")
        exp = p.get("expected") or {}
        if any(k in exp and exp[k] != v for k, v in (("id", did), ("name", name), ("width", dw), ("height", dh))):
            return {"success": False, "error": {"code": "DOCUMENT_CHANGED", "message": "文档已更名或改变尺寸"}}
        sel = p.get("selection") or (current if front else None) or {"left": 0, "top": 0, "right": dw, "bottom": dh}
        left, top = int(sel["left"]), int(sel["top"])
        sw, sh = int(sel["right"]) - left, int(sel["bottom"]) - top
        edge = int(p.get("maxEdge") or 512)
        scale = min(1.0, edge / float(max(sw, sh)))
        w, h = max(1, int(round(sw * scale))), max(1, int(round(sh * scale)))
        rows = capture_rows(w, h, pattern, left, top, scale)
        out(ev="regionsCapture", docId=p.get("docId"), width=w, height=h, maxEdge=edge, selection=p.get("selection"))
        selection = {"left": left, "top": top, "right": left + sw, "bottom": top + sh, "width": sw, "height": sh}
        return {"success": True, "data": {"docId": did, "docName": name, "mime": "image/png", "width": w, "height": h,
                                          "docWidth": dw, "docHeight": dh, "selection": selection,
                                          "imageBase64": base64.b64encode(rgb_png(w, h, rows)).decode("ascii")}}

    def assistant_capture(self, params):
        """The assistant's view of a whole document, long side at most maxEdge."""
        p = dict(params or {})
        doc = p.get("docId", self.active)
        with self.lock:
            d = self.docs.get(doc)
            if d is None:
                return {"success": False, "error": {"code": "DOCUMENT_NOT_FOUND", "message": "找不到要读取的文档"}}
        r = self.regions_capture({"docId": doc, "maxEdge": p.get("maxEdge") or 1536})
        if r.get("success"):
            r["data"].update(capturedAt=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
            out(ev="assistantCapture", params=p)
        return r

    def assistant_select(self, params):
        p = params or {}
        with self.lock:
            d = self.docs.get(p.get("docId"))
            if d is None or p.get("confirmed") is not True:
                return {"success": True, "data": {"applied": False, "docId": p.get("docId")}}
            r = p.get("rect") or {}
            d["selection"] = {k: int(r[k]) for k in ("left", "top", "right", "bottom")}
        out(ev="assistantSelection", params=p)
        return {"success": True, "data": {"applied": not self.behaviour_no_apply, "docId": p.get("docId")}}

    def _probe_layers(self, doc):
        return [{"id": x["id"], "name": x["name"], "visible": True} for x in self.stacks.get(doc, [])]

    def return_probe(self, action, params):
        """The return lab's before-and-after report: "snapshot" binds the active document (or
        re-reads the given one), "run" places a probe layer and reports what changed."""
        p = params or {}
        with self.lock:
            doc = p.get("docId", self.active)
            d = self.docs.get(doc)
            if d is None:
                return {"success": False, "error": {"code": "NO_DOCUMENT", "message": "没有打开的 Photoshop 文档"}}
            sw = dict(self.probe)
            layers = self._probe_layers(doc)
            if action == "ps.returnProbe.snapshot":
                report = {"ok": sw["ok"], "docId": doc, "docName": d.get("name"), "layers": layers}
                if not sw["ok"]:
                    report["error"] = {"message": "插件没读出图层树"}
                out(ev="returnProbe", op="snapshot", docId=doc)
                return {"success": True, "data": report}
            self.next_layer += 1
            probe = {"id": self.next_layer, "name": "K4 回图对照实验", "kind": "pixel"}
            self.stacks.setdefault(doc, []).insert(0, probe)
            changed = [{"id": x["id"], "name": x["name"], "from": True, "to": False} for x in layers[:sw["changes"]]]
            while len(changed) < sw["changes"]:
                changed.append({"id": 9000 + len(changed), "name": "图层", "from": True, "to": False})
            report = {"ok": sw["ok"], "docId": doc, "docName": d.get("name"), "before": {"layers": layers},
                      "after": {"layers": self._probe_layers(doc)},
                      "changes": {"removed": [], "visibilityChanged": changed, "effectiveVisibilityChanged": [],
                                  "parentChanged": [], "ancestorChanged": []},
                      "targetDrift": sw["drift"], "baselineSource": sw["baseline"] or None,
                      "firstChangedStage": "place" if changed else None,
                      "receipt": {"historyGrouped": sw["grouped"], "layerId": probe["id"]},
                      "params": {k: p.get(k) for k in ("strategy", "imageKind", "layerType", "target")}}
            if not sw["ok"]:
                report["error"] = {"message": "置入后没能恢复显隐"}
            out(ev="returnProbe", op="run", docId=doc, params=report["params"])
            return {"success": True, "data": report}

    def put_pixels(self, params):
        # Raw RGBA written as a new layer: what arrived is recorded, not painted.
        p = params or {}
        with self.lock:
            doc = int(p.get("docId") or self.active or 0)
            if doc not in self.docs:
                return {"success": False, "error": {"code": "NO_DOCUMENT", "message": "文档已经关掉了"}}
            try:
                size = len(base64.b64decode(p.get("rgba") or "", validate=True))
            except ValueError:
                return {"success": False, "error": {"code": "BAD_PIXELS", "message": "像素数据不是 Base64"}}
            width, height = int(p.get("width") or 0), int(p.get("height") or 0)
            if size != width * height * 4:
                return {"success": False, "error": {"code": "BAD_PIXELS", "message": "像素数和宽高对不上"}}
            self.next_layer += 1
            lid = self.next_layer
            self.stacks.setdefault(doc, []).insert(0, {"id": lid, "name": p.get("name") or "", "kind": "pixel"})
            self.layers[lid] = {"docId": doc, "name": p.get("name") or "", "clippedTo": None}
        out(ev="putPixels", docId=doc, name=p.get("name"), left=p.get("left"), top=p.get("top"), width=width,
            height=height, layerType=p.get("layerType"), bytes=size, layerId=lid)
        return {"success": True, "data": {"layerId": lid, "docId": doc}}

    def list_open(self):
        with self.lock:
            return {"success": True, "data": {"activeDocId": self.active, "documents": [
                {"docId": i, "docName": self.docs[i].get("name"), "width": self.docs[i]["width"],
                 "height": self.docs[i]["height"]} for i in self.order]}}

    @staticmethod
    def _target_refusal(target, docs):
        if not isinstance(target, int) or isinstance(target, bool):
            return {"success": False, "error": {"code": "INVALID_TARGET_DOC", "message": "目标文档 id 必须是数字"}}
        if target not in docs:
            return {"success": False, "error": {"code": "SOURCE_DOCUMENT_CLOSED", "message": "来源文档已关闭，无法传回"}}
        return None

    def _new_layer(self, target, item, placed_dir, prefix, image):
        """A new layer at the top of the target's stack, its image written beside the others
        (the caller holds the lock)."""
        self.next_layer += 1
        layer = self.next_layer
        path = os.path.join(placed_dir, "%s-%d-%d.png" % (prefix, target, layer))
        with open(path, "wb") as f:
            f.write(base64.b64decode(image))
        kind = "smartObject" if item.get("layerType") == "smartObject" else "pixel"
        self.layers[layer] = {"docId": target, "name": item.get("name"), "clippedTo": None}
        self.stacks.setdefault(target, []).insert(0, {"id": layer, "name": item.get("name") or "结果", "kind": kind})
        return layer, path

    def place_batch(self, params, placed_dir):
        params = params or {}
        target = params.get("targetDocId")
        with self.lock:
            refusal = self._target_refusal(target, self.docs)
            if refusal:
                return refusal
            ids = []
            feather = params.get("feather") or {}
            for item in params.get("items") or []:
                layer, path = self._new_layer(target, item, placed_dir, "placed", item.get("imageBase64") or "")
                mask = None
                if item.get("maskRle"):
                    mask = path[:-4] + ".mask.png"
                    save_mask(item, mask)
                ids.append(layer)
                out(ev="placed", docId=target, layerId=layer, file=path, selection=item.get("selection"),
                    layerType=item.get("layerType"), feather=feather, mask=mask)
        return {"success": True, "data": {"layerIds": ids, "docId": target}}


    def place(self, params, placed_dir):
        """One image as a new layer at the top of the target document, inside the target
        selection."""
        params = params or {}
        target = params.get("targetDocId")
        with self.lock:
            refusal = self._target_refusal(target, self.docs)
            if refusal:
                return refusal
            layer, path = self._new_layer(target, params, placed_dir, "place", (params.get("imageBase64") or "").split(",")[-1])
            out(ev="placedOne", docId=target, layerId=layer, file=path, selection=params.get("targetSelection"),
                layerType=params.get("layerType"), strictTarget=params.get("strictTarget"), antiMode=params.get("antiMode"),
                feather=params.get("feather"))
        return {"success": True, "data": {"layerId": layer, "docId": target}}

    def doc_create(self, params):
        """A new empty document of the asked size, made the active one; the request is recorded
        with its id so that a test can tell a retry from a second document."""
        params = params or {}
        width, height = params.get("width"), params.get("height")
        if not all(isinstance(v, int) and not isinstance(v, bool) and v > 0 for v in (width, height)):
            return {"success": False, "error": {"code": "INVALID_PARAMS", "message": "新建文档尺寸无效"}}
        with self.lock:
            doc_id = max(self.order + [900]) + 1
            name = str(params.get("title") or "未标题") + ".psd"
            self.docs[doc_id] = {"id": doc_id, "name": name, "width": width, "height": height, "pattern": 0}
            self.order.append(doc_id)
            self.stacks[doc_id] = []
            self.active = doc_id
            out(ev="docCreated", docId=doc_id, docName=name, width=width, height=height, dpi=params.get("dpi"),
                title=params.get("title"), requestId=params.get("requestId"))
        return {"success": True, "data": {"docId": doc_id, "docName": name}}

    def place_clipped(self, params, placed_dir):
        params = params or {}
        target, base = params.get("targetDocId"), params.get("targetLayerId")
        with self.lock:
            if target not in self.docs:
                return {"success": False, "error": {"code": "SOURCE_DOCUMENT_CLOSED", "message": "来源文档已关闭，无法传回"}}
            if base not in self.layers or self.layers[base]["docId"] != target:
                return {"success": False, "error": {"code": "LAYER_NOT_FOUND", "message": "找不到图层"}}
            self.next_layer += 1
            layer = self.next_layer
            path = os.path.join(placed_dir, "clipped-%d-%d.png" % (target, layer))
            with open(path, "wb") as f:
                f.write(base64.b64decode((params.get("imageBase64") or "").split(",")[-1]))
            clipped = self.clip_ok
            blend = params.get("blendMode")
            applied = bool(blend) and self.blend_ok
            self.layers[layer] = {"docId": target, "name": params.get("name"), "clippedTo": base if clipped else None}
            out(ev="placedClipped", docId=target, layerId=layer, baseLayerId=base, name=params.get("name"),
                layerType=params.get("layerType"), blendMode=blend, clipped=clipped, blendApplied=applied,
                selection=params.get("targetSelection"), file=path)
            data = {"docId": target, "layerId": layer, "clipped": clipped, "moved": True}
            if blend:
                data["blendApplied"] = applied
            if not clipped and self.modal_error:
                data["modalError"] = self.modal_error
        return {"success": True, "data": data}

    def delete_layer(self, params):
        layer = (params or {}).get("layerId")
        with self.lock:
            if layer not in self.layers:
                return {"success": False, "error": {"code": "LAYER_NOT_FOUND", "message": "找不到图层"}}
            del self.layers[layer]
            out(ev="deleted", layerId=layer)
        return {"success": True, "data": {"layerId": layer}}


    def _take(self, doc, ids):
        stack = self.stacks.setdefault(doc, [])
        want = [str(i) for i in ids]
        taken = [x for x in stack if str(x["id"]) in want]
        first = next((i for i, x in enumerate(stack) if str(x["id"]) in want), 0)
        stack[:] = [x for x in stack if str(x["id"]) not in want]
        return taken, first

    def group_create(self, params):
        p = params or {}
        doc, ids = p.get("docId"), p.get("layerIds") or []
        with self.lock:
            if doc not in self.docs:
                return {"success": False, "error": {"code": "DOCUMENT_NOT_FOUND", "message": "找不到文档"}}
            if not ids or any(i not in self.layers or self.layers[i]["docId"] != doc for i in ids):
                return {"success": False, "error": {"code": "LAYER_NOT_FOUND", "message": "找不到要编组的图层"}}
            taken, at = self._take(doc, ids)
            self.next_layer += 1
            gid = self.next_layer
            group = {"id": gid, "name": p.get("groupName") or "组", "kind": "group", "children": taken}
            self.stacks[doc].insert(min(at, len(self.stacks[doc])), group)
            self.groups[gid] = {"docId": doc, "name": group["name"], "color": None}
            out(ev="group", op="create", docId=doc, groupId=gid, name=group["name"], children=[x["id"] for x in taken],
                maskOptions=p.get("maskOptions"))
        return {"success": True, "data": {"groupId": gid, "groupName": group["name"], "docId": doc}}

    def _group_item(self, doc, gid):
        return next((x for x in self.stacks.get(doc, []) if x["id"] == gid and x.get("kind") == "group"), None)

    def group_add(self, params):
        p = params or {}
        doc, gid, ids = p.get("docId"), p.get("groupId"), p.get("layerIds") or []
        with self.lock:
            group = self._group_item(doc, gid)
            if group is None:
                return {"success": False, "error": {"code": "GROUP_NOT_FOUND", "message": "找不到原来的组"}}
            taken, _ = self._take(doc, ids)
            group["children"] = taken + group["children"]
            out(ev="group", op="addTo", docId=doc, groupId=gid, children=[x["id"] for x in group["children"]])
        return {"success": True, "data": {"groupId": gid}}

    def layer_properties(self, params):
        p = params or {}
        with self.lock:
            gid = p.get("layerId")
            if gid in self.layers and gid not in self.groups:
                layer = self.layers[gid]
                if p.get("docId") is not None and p.get("docId") != layer["docId"]:
                    return {"success": False, "error": {"code": "LAYER_NOT_FOUND", "message": "找不到图层"}}
                for key in ("name", "blendMode", "visible"):
                    if key in p:
                        layer[key] = p[key]
                out(ev="layerProps", layerId=gid, docId=layer["docId"], name=layer.get("name"), blendMode=layer.get("blendMode"),
                    visible=layer.get("visible"))
                return {"success": True, "data": {"layerId": gid}}
            if gid not in self.groups:
                return {"success": False, "error": {"code": "LAYER_NOT_FOUND", "message": "找不到图层"}}
            self.groups[gid]["color"] = p.get("color")
            out(ev="color", groupId=gid, color=p.get("color"))
        return {"success": True, "data": {"layerId": gid}}

    def solo_owned(self, params):
        p = params or {}
        out(ev="solo", docId=p.get("docId"), groupId=p.get("groupId"), soloLayerId=p.get("soloLayerId"),
            focusRegion=p.get("focusRegion"), allowSwitchDocument=p.get("allowSwitchDocument"),
            ownedLayerIds=p.get("ownedLayerIds"))
        with self.lock:
            reason, step = self.seam["reason"], self.seam["focuslog"]
        if reason:
            return {"success": True, "data": {"ok": False, "reason": reason, "applied": []}}
        if step:
            return {"success": True, "data": {"ok": True, "applied": [{"layerId": p.get("soloLayerId"), "_focusLog": {"step": step}}]}}
        return {"success": True, "data": {"ok": True, "applied": True}}

    def show_owned(self, params):
        p = params or {}
        out(ev="showOwned", docId=p.get("docId"), groupId=p.get("groupId"), ownedLayerIds=p.get("ownedLayerIds"))
        with self.lock:
            reason = self.seam["reason"]
        if reason:
            return {"success": True, "data": {"ok": False, "reason": reason, "applied": []}}
        return {"success": True, "data": {"ok": True, "applied": [{"layerId": i, "visible": True} for i in p.get("ownedLayerIds") or []]}}

    def seam_capture(self, params):
        p = params or {}
        with self.lock:
            d = self.docs.get(self.active)
            if d is None:
                return {"success": False, "error": {"code": "NO_DOCUMENT", "message": "没有打开的 Photoshop 文档"}}
            d = dict(d)
            history = int(d.get("historyStateId", 1))
        edge = int(p.get("maxEdge") or 3200)
        if d.get("seamPng"):
            with open(d["seamPng"], "rb") as f:
                data = f.read()
            w, h = struct.unpack(">II", data[16:24])
        else:
            scale = min(1.0, edge / float(max(d["width"], d["height"])))
            w, h = max(1, int(round(d["width"] * scale))), max(1, int(round(d["height"] * scale)))
            rows = capture_rows(w, h, d.get("pattern", 0), scale=scale)
            data = rgb_png(w, h, rows)
        out(ev="seamCapture", docId=d["id"], width=w, height=h, maxEdge=edge, requestKey=p.get("requestKey"))
        return {"success": True, "data": {
            "docId": d["id"], "docName": d.get("name", "doc-%d.psd" % d["id"]), "docWidth": d["width"], "docHeight": d["height"],
            "historyId": history, "width": w, "height": h, "imageBase64": base64.b64encode(data).decode("ascii"),
            "token": "seam-token-%s" % p.get("requestKey")}}

    def seam_apply(self, params):
        p = params or {}
        with self.lock:
            doc = self.active
            if doc not in self.docs:
                return {"success": False, "error": {"code": "DOCUMENT_CLOSED", "message": "文档已关闭"}}
            boxes = [b for b in p.get("boxes") or [] if b.get("right", 0) > b.get("left", 0) and b.get("bottom", 0) > b.get("top", 0)]
            self.next_layer += 1
            gid = self.next_layer
            ids, indexes = [], []
            for b in boxes:
                self.next_layer += 1
                ids.append(self.next_layer)
                indexes.append(b.get("itemIndex"))
                self.layers[self.next_layer] = {"docId": doc, "name": b.get("label") or "痕迹", "clippedTo": None}
            self.groups[gid] = {"docId": doc, "name": "AI修图痕迹检测标注", "children": list(ids), "color": None}
            self.stacks.setdefault(doc, []).insert(0, {"id": gid, "name": "AI修图痕迹检测标注", "kind": "group",
                                                       "children": [{"id": i, "name": "痕迹", "kind": "pixel"} for i in ids]})
            self.docs[doc]["historyStateId"] = int(self.docs[doc].get("historyStateId", 1)) + 1
            history = self.docs[doc]["historyStateId"]
            old, unplaced = self.seam["old"], self.seam["unplaced"]
        out(ev="seamApply", docId=doc, groupId=gid, layerIds=ids, boxes=p.get("boxes"), token=p.get("token"), requestKey=p.get("requestKey"))
        data = {"candidateCount": len(ids), "layerId": gid, "historyId": history}
        if not unplaced:
            data["placed"] = len(ids)
        if not old:
            data.update(groupId=gid, layerIds=ids, boxIndexes=indexes)
        return {"success": True, "data": data}

    def seam_focus(self, params):
        p = params or {}
        out(ev="seamFocus", candidateId=p.get("candidateId"), region=p.get("region"), mode=p.get("mode"))
        return {"success": True, "data": {"ok": True}}

    def apply_mask(self, params, placed_dir):
        p = params or {}
        path = os.path.join(placed_dir, "mask-%s-%s.png" % (p.get("docId"), p.get("layerId")))
        size = save_mask(p, path)
        out(ev="applyMask", docId=p.get("docId"), layerId=p.get("layerId"), file=path, width=size[0], height=size[1],
            selection=p.get("selection"))
        return {"success": True, "data": {"ok": True, "layerId": p.get("layerId")}}

    def stamp_probe(self, params):
        p = params or {}
        doc = p.get("docId")
        with self.lock:
            stack = self.stacks.get(doc, [])
            groups = []
            for gid in p.get("groupIds") or []:
                at = next((i for i, x in enumerate(stack) if x["id"] == gid), None)
                if at is None:
                    groups.append({"groupId": gid, "found": False})
                    continue
                near = []
                for i in range(max(0, at - 3), min(len(stack), at + 4)):
                    x = stack[i]
                    near.append({"id": x["id"], "name": x["name"], "kind": x["kind"], "index": i,
                                 "hasChildren": (len(x["children"]) > 0) if x["kind"] == "group" else None,
                                 "children": [{"id": c["id"], "name": c["name"], "kind": c["kind"]} for c in x.get("children", [])]})
                groups.append({"groupId": gid, "found": True, "groupIndex": at, "siblingIds": [x["id"] for x in stack], "near": near})
            return {"success": True, "data": {"ok": True, "isActiveDocument": doc == self.active,
                                              "activeLayerIds": [], "groups": groups}}


# ---- a layered document for the process-video tool ----------------------------------------
# One document with a top level of layers, each with a picture; the test hands it over as a
# JSON file, with --layer-doc <file> or the line "layerdoc <file>":
#   {"id", "name", "width", "height", "layers": [top first: {"id", "name", "kind" ("group" for
#    groups), "visible", "locked" (true: Photoshop refuses to show or hide it), "picture"}]}
# A picture is {"png": <file>} (stretched over the canvas), or drawn: "texture" (a seed: smooth
# colour waves over the whole canvas, opaque), "tint" ([r, g, b] added), "patches"
# ([[left, top, right, bottom, r, g, b(, a)]] in document pixels); without either it is clear.
# "ps.regions.capture" composites the visible layers bottom up over white, scaled to maxEdge.
# Lines "layeradd <json layer>" (a new layer on top), "layerdrift on|off" (every layer list
# first gets a new empty layer on top, as a user working meanwhile would) and "layerdump" (a
# "layerDump" line with every layer's visibility) steer it.
LAYER_ACTIONS = ["ps.doc.info", "ps.layer.list", "ps.layer.visibility", "ps.regions.capture", "ps.layer.select"]


class LayerDocument:
    def __init__(self):
        self.lock = threading.Lock()
        self.doc = None
        self.drift = False
        self.next_id = 9000
        self.pngs = {}

    def load(self, path):
        with open(path, encoding="utf-8") as f:
            spec = json.load(f)
        with self.lock:
            self.doc = spec
            for layer in spec.get("layers", []):
                layer.setdefault("visible", True)
        out(ev="layerDoc", id=spec.get("id"), layers=[x.get("id") for x in spec.get("layers", [])])

    def command(self, line):
        parts = line.split(None, 1)
        if not parts:
            return False
        verb = parts[0]
        if verb == "layerdoc" and len(parts) == 2:
            self.load(parts[1])
            return True
        if verb == "layeradd" and len(parts) == 2:
            layer = json.loads(parts[1])
            layer.setdefault("visible", True)
            with self.lock:
                self.doc["layers"].insert(0, layer)
            out(ev="layerAdded", id=layer.get("id"))
            return True
        if verb == "layerdrift" and len(parts) == 2:
            self.drift = parts[1] == "on"
            out(ev="layerDrift", on=self.drift)
            return True
        if verb == "layerdump":
            self.dump()
            return True
        return False

    def dump(self):
        with self.lock:
            state = {str(x["id"]): bool(x.get("visible", True)) for x in self.doc.get("layers", [])} if self.doc else {}
        out(ev="layerDump", visible=state)

    def answer(self, action, params):
        if action not in LAYER_ACTIONS:
            return None
        p = params or {}
        with self.lock:
            d = self.doc
            if d is None:
                return None
            if action == "ps.doc.info":
                return {"success": True, "data": {"hasDoc": True, "id": d["id"], "name": d["name"], "width": d["width"],
                                                  "height": d["height"], "docId": d["id"], "docName": d["name"]}}
            if action == "ps.layer.list":
                if self.drift:
                    self.next_id += 1
                    d["layers"].insert(0, {"id": self.next_id, "name": "图层 %d" % self.next_id, "kind": "pixel", "visible": True, "picture": {}})
                return {"success": True, "data": {"layers": [
                    {"id": x["id"], "name": x.get("name", ""), "kind": x.get("kind", "pixel"), "visible": bool(x.get("visible", True)),
                     "locked": {"any": bool(x.get("locked"))}} for x in d["layers"]]}}
            layer = next((x for x in d["layers"] if x["id"] == p.get("layerId")), None)
            if action == "ps.layer.select":
                if layer is None:
                    return {"success": False, "error": {"code": "LAYER_NOT_FOUND", "message": "找不到这个图层"}}
                out(ev="layerSelect", id=layer["id"])
                return {"success": True, "data": {"layerId": layer["id"]}}
            if action == "ps.layer.visibility":
                if layer is None:
                    return {"success": False, "error": {"code": "LAYER_NOT_FOUND", "message": "找不到这个图层"}}
                if layer.get("locked"):
                    out(ev="visibilityRefused", id=layer["id"], visible=bool(p.get("visible")))
                    return {"success": False, "error": {"code": "LAYER_LOCKED", "message": "图层已锁定，改不了显示"}}
                layer["visible"] = bool(p.get("visible"))
                out(ev="visibility", id=layer["id"], visible=layer["visible"])
                return {"success": True, "data": {"layerId": layer["id"], "visible": layer["visible"]}}
            # ps.regions.capture
            W, H = int(d["width"]), int(d["height"])
            sel = p.get("selection") or {"left": 0, "top": 0, "right": W, "bottom": H}
            left, top = int(sel["left"]), int(sel["top"])
            sw, sh = int(sel["right"]) - left, int(sel["bottom"]) - top
            visible = [x for x in reversed(d["layers"]) if x.get("visible", True)]
        edge = int(p.get("maxEdge") or 1920)
        scale = min(1.0, edge / float(max(sw, sh)))
        w, h = max(1, int(round(sw * scale))), max(1, int(round(sh * scale)))
        png = self.composite(visible, W, H, left, top, sw / float(w), sh / float(h), w, h)
        out(ev="layerCapture", width=w, height=h, selection=sel, visible=[x["id"] for x in visible])
        return {"success": True, "data": {"docId": d["id"], "docName": d["name"], "mime": "image/png", "width": w, "height": h,
                                          "imageBase64": base64.b64encode(png).decode("ascii")}}

    def composite(self, layers, W, H, left, top, step_x, step_y, w, h):
        import cv2
        import numpy as np
        xs = left + (np.arange(w, dtype=np.float32) + 0.5) * step_x
        ys = top + (np.arange(h, dtype=np.float32) + 0.5) * step_y
        X, Y = np.meshgrid(xs, ys)
        acc = np.full((h, w, 3), 255.0, dtype=np.float32)
        for layer in layers:
            rgba = self.picture(layer.get("picture") or {}, X, Y, W, H, np, cv2)
            if rgba is None:
                continue
            a = rgba[..., 3:4] / 255.0
            acc = acc * (1 - a) + rgba[..., :3] * a
        rgb = np.clip(acc + 0.5, 0, 255).astype(np.uint8)
        ok, buf = cv2.imencode(".png", rgb[..., ::-1], [cv2.IMWRITE_PNG_COMPRESSION, 1])
        return buf.tobytes()

    def picture(self, pic, X, Y, W, H, np, cv2):
        h, w = X.shape
        if "png" in pic:
            img = self.pngs.get(pic["png"])
            if img is None:
                raw = cv2.imread(pic["png"], cv2.IMREAD_UNCHANGED)
                if raw.ndim == 2:
                    raw = cv2.cvtColor(raw, cv2.COLOR_GRAY2BGRA)
                elif raw.shape[2] == 3:
                    raw = cv2.cvtColor(raw, cv2.COLOR_BGR2BGRA)
                img = cv2.cvtColor(raw, cv2.COLOR_BGRA2RGBA).astype(np.float32)
                self.pngs[pic["png"]] = img
            ih, iw = img.shape[:2]
            return cv2.remap(img, X * (iw / float(W)) - 0.5, Y * (ih / float(H)) - 0.5, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
        out_rgba = np.zeros((h, w, 4), dtype=np.float32)
        if "texture" in pic:
            seed = float(pic["texture"])
            out_rgba[..., 0] = 128 + 70 * np.sin(X / 97.0 + seed) * np.cos(Y / 131.0)
            out_rgba[..., 1] = 128 + 70 * np.sin(X / 53.0 - seed) * np.sin(Y / 89.0 + seed)
            out_rgba[..., 2] = 128 + 70 * np.cos((X + Y) / 151.0 + seed)
            out_rgba[..., 3] = 255
        if "tint" in pic:
            out_rgba[..., :3] += np.array(pic["tint"][:3], dtype=np.float32)
        for patch in pic.get("patches") or []:
            l, t, r, b = patch[:4]
            m = (X >= l) & (X < r) & (Y >= t) & (Y < b)
            out_rgba[m, 0], out_rgba[m, 1], out_rgba[m, 2] = patch[4], patch[5], patch[6]
            out_rgba[m, 3] = patch[7] if len(patch) > 7 else 255
        np.clip(out_rgba, 0, 255, out=out_rgba)
        return out_rgba


# ── The assistant's actions ───────────────────────────────────────────────────────────────
# What the in-app assistant asks of Photoshop: the target and view reads, coordinate selections
# read back, layer edits, the batch export, curves and the two mask actions. Lines on standard
# input switch it: "resize <id> <w> <h>" (the document changes size), "oldplugin on|off" (an
# older plug-in that ignores a capture region), "readback on|off" (a Photoshop that cannot read
# a selection back), "bigfield <n>" ("ps.graphics.listPacks" answers a preview of n characters).
ASSISTANT_ACTIONS = ["ps.selection.rect", "ps.assistant.viewState", "ps.assistant.selectShapes", "ps.doc.select", "ps.layer.list",
                     "ps.layer.create", "ps.layer.select", "ps.layer.rename", "ps.layer.visibility", "ps.layer.opacity",
                     "ps.selection.ops", "ps.selection.clear", "ps.doc.exportAll", "ps.adj.curves", "ps.mask.applyStamp"]


class AssistantSide:
    def __init__(self, model):
        self.model = model
        self.old_plugin = False
        self.readback = True
        self.big = 0

    def command(self, parts):
        m = self.model
        if parts[0] == "resize" and len(parts) == 4 and parts[1].isdigit():
            with m.lock:
                d = m.docs.get(int(parts[1]))
                if d is not None:
                    d["width"], d["height"] = int(parts[2]), int(parts[3])
            return True
        if parts[0] == "bigfield" and len(parts) == 2 and parts[1].isdigit():
            self.big = int(parts[1])
            return True
        if parts[0] in ("oldplugin", "readback") and len(parts) == 2:
            setattr(self, "old_plugin" if parts[0] == "oldplugin" else "readback", parts[1] == "on")
            return True
        return False

    def _doc(self, params):
        p = params or {}
        doc = p.get("docId", self.model.active)
        return self.model.docs.get(int(doc)) if isinstance(doc, (int, float)) or (isinstance(doc, str) and doc.isdigit()) else None

    def answer(self, action, params, placed_dir):
        m = self.model
        p = params or {}
        if action == "ps.selection.rect":
            with m.lock:
                d = self._doc(p)
                if d is None:
                    return {"success": True, "data": {"hasDoc": False}}
                sel = d.get("selection")
                data = {"hasDoc": True, "docId": d["id"], "docName": d.get("name"), "docWidth": d["width"], "docHeight": d["height"],
                        "hasSelection": sel is not None}
                if sel:
                    data.update(selLeft=sel["left"], selTop=sel["top"], selWidth=sel["right"] - sel["left"], selHeight=sel["bottom"] - sel["top"])
            out(ev="selectionRect", docId=data.get("docId"), hasSelection=data["hasSelection"])
            return {"success": True, "data": data}
        if action == "ps.assistant.viewState":
            with m.lock:
                d = m.docs.get(m.active)
                if d is None:
                    return {"success": True, "data": {"activeDocumentBound": False, "status": "unavailable"}}
                whole = {"left": 0, "top": 0, "right": d["width"], "bottom": d["height"]}
                data = {"docId": d["id"], "activeDocumentBound": True, "status": "available", "bounds": whole,
                        "contentRevision": int(d.get("historyStateId", 1)), "windowId": 1, "viewTransform": [1, 0, 0, 1, 0, 0],
                        "zoomPercent": int(d.get("zoom", 100)), "clientBounds": whole, "displayBounds": whole, "scaleFactor": 1,
                        "viewSignature": "v%d-%d" % (d["id"], int(d.get("zoom", 100)))}
            out(ev="viewState", docId=data["docId"], expiresAt=p.get("expiresAt"))
            return {"success": True, "data": data}
        if action == "ps.assistant.selectShapes":
            with m.lock:
                d = self._doc(p)
                if d is None:
                    return {"success": False, "error": {"code": "DOCUMENT_NOT_FOUND", "message": "找不到要建选区的文档"}}
                if (p.get("docWidth"), p.get("docHeight")) != (d["width"], d["height"]):
                    return {"success": False, "error": {"code": "DOCUMENT_CHANGED", "message": "文档尺寸变了，坐标对不上"}}
                shapes = p.get("shapes") or []
                box = {"left": min(x["left"] for x in shapes), "top": min(x["top"] for x in shapes),
                       "right": max(x["right"] for x in shapes), "bottom": max(x["bottom"] for x in shapes)}
                old = d.get("selection") if p.get("mode") == "add" else None
                if old:
                    box = {"left": min(box["left"], old["left"]), "top": min(box["top"], old["top"]),
                           "right": max(box["right"], old["right"]), "bottom": max(box["bottom"], old["bottom"])}
                d["selection"] = box
            out(ev="selectShapes", params=p)
            return {"success": True, "data": {"applied": True, "verified": self.readback, "docId": d["id"], "shapes": len(shapes),
                                              "bounds": box if self.readback else None}}
        if action == "ps.assistant.capture":
            region = p.get("region")
            if isinstance(region, dict) and not self.old_plugin:
                r = m.regions_capture({"docId": p.get("docId", m.active), "maxEdge": p.get("maxEdge") or 1536, "selection": region})
                if r.get("success"):
                    sel = r["data"]["selection"]
                    r["data"]["region"] = {k: sel[k] for k in ("left", "top", "right", "bottom")}
                    out(ev="assistantCapture", params=p)
                return r
            return m.assistant_capture(dict(p, region=None) if self.old_plugin else p)
        if action == "ps.graphics.listPacks":
            data = {"packs": []}
            if self.big:
                data["preview"] = "A" * self.big
            return {"success": True, "data": data}
        if action == "ps.doc.select":
            with m.lock:
                d = self._doc(p)
                if d is None:
                    return {"success": False, "error": {"code": "DOCUMENT_NOT_FOUND", "message": "没有这个文档"}}
                m.active = d["id"]
            out(ev="docSelect", docId=d["id"])
            return {"success": True, "data": {"docId": d["id"], "docName": d.get("name")}}
        if action == "ps.layer.list":
            with m.lock:
                doc = m.active
                rows = [{"id": x["id"], "name": x["name"], "kind": x.get("kind", "pixel"), "visible": m.layers.get(x["id"], {}).get("visible", True),
                         "opacity": m.layers.get(x["id"], {}).get("opacity", 100)} for x in m.stacks.get(doc, [])]
            return {"success": True, "data": {"docId": doc, "layers": rows}}
        if action.startswith("ps.layer.") and action != "ps.layer.list":
            with m.lock:
                doc = m.active
                if action == "ps.layer.create":
                    m.next_layer += 1
                    lid = m.next_layer
                    m.stacks.setdefault(doc, []).insert(0, {"id": lid, "name": p.get("name"), "kind": "pixel"})
                    m.layers[lid] = {"docId": doc, "name": p.get("name"), "clippedTo": None}
                else:
                    lid = p.get("layerId")
                    if lid is None:
                        lid = next((x["id"] for x in m.stacks.get(doc, [])), None)
                    if lid not in m.layers:
                        return {"success": False, "error": {"code": "LAYER_NOT_FOUND", "message": "找不到图层"}}
                    rec = m.layers[lid]
                    if action == "ps.layer.rename":
                        rec["name"] = p.get("name")
                        for x in m.stacks.get(rec["docId"], []):
                            if x["id"] == lid:
                                x["name"] = p.get("name")
                    elif action == "ps.layer.visibility":
                        rec["visible"] = bool(p.get("visible"))
                    elif action == "ps.layer.opacity":
                        rec["opacity"] = p.get("opacity")
            out(ev="layerEdit", action=action, layerId=lid, params=p)
            return {"success": True, "data": {"layerId": lid, "docId": doc}}
        if action == "ps.selection.ops" or action == "ps.selection.clear":
            with m.lock:
                d = m.docs.get(m.active)
                if d is None:
                    return {"success": False, "error": {"code": "NO_DOCUMENT", "message": "没有打开的 Photoshop 文档"}}
                if action == "ps.selection.clear":
                    d.pop("selection", None)
                elif p.get("operation") == "all":
                    d["selection"] = {"left": 0, "top": 0, "right": d["width"], "bottom": d["height"]}
            out(ev="selectionOp", action=action, params=p)
            return {"success": True, "data": {"docId": d["id"]}}
        if action == "ps.doc.exportAll":
            folder = p.get("dir")
            if not isinstance(folder, str) or not os.path.isdir(folder):
                return {"success": False, "error": {"code": "EXPORT_DIR_MISSING", "message": "导出文件夹不存在：%s" % folder}}
            fmt = p.get("format") or "png"
            results = []
            with m.lock:
                docs = [m.docs[i] for i in m.order]
            for d in docs:
                base = os.path.splitext(d.get("name") or "doc-%d" % d["id"])[0]
                path = os.path.join(folder, "%s.%s" % (base, fmt))
                n = 2
                while os.path.exists(path) and not p.get("overwrite"):
                    path = os.path.join(folder, "%s-%d.%s" % (base, n, fmt))
                    n += 1
                with open(path, "wb") as f:
                    f.write(b"exported " + str(d["id"]).encode())
                results.append({"docId": d["id"], "name": d.get("name"), "ok": True, "path": path})
            out(ev="exportAll", params=p, files=[r["path"] for r in results])
            return {"success": True, "data": {"exported": len(results), "failed": 0, "results": results}}
        if action == "ps.adj.curves":
            with m.lock:
                m.next_layer += 1
                lid = m.next_layer
                doc = int(p.get("docId") or m.active)
                m.stacks.setdefault(doc, []).insert(0, {"id": lid, "name": p.get("name") or "曲线", "kind": "adjustment"})
                m.layers[lid] = {"docId": doc, "name": p.get("name") or "曲线", "clippedTo": None}
            out(ev="curves", params=p, layerId=lid)
            return {"success": True, "data": {"layerId": lid, "docId": doc, "clipped": bool(p.get("clipped"))}}
        if action == "ps.mask.applyStamp":
            with m.lock:
                doc = p.get("docId")
                if doc not in m.docs:
                    return {"success": False, "error": {"code": "DOCUMENT_NOT_FOUND", "message": "找不到要盖印的文档"}}
                m.next_layer += 1
                lid = m.next_layer
                m.stacks.setdefault(doc, []).insert(0, {"id": lid, "name": p.get("layerName"), "kind": "pixel"})
                m.layers[lid] = {"docId": doc, "name": p.get("layerName"), "clippedTo": None}
            out(ev="applyStamp", docId=doc, layerId=lid, strictTarget=p.get("strictTarget"), selection=p.get("selection"),
                layerName=p.get("layerName"), alphaBytes=len(base64.b64decode(p.get("alphaBase64") or "")))
            return {"success": True, "data": {"layerId": lid, "docId": doc}}
        return None


MODEL_ACTIONS = ["ps.doc.info", "ps.doc.listOpen", "ps.selection.capture", "ps.layer.place", "ps.layer.placeBatch", "ps.layer.placeClipped",
                 "ps.layer.delete", "ps.group.create", "ps.group.addTo", "ps.layer.properties", "ps.group.soloOwned",
                 "ps.group.stampProbe", "ps.doc.canvasThumb", "ps.regions.capture", "ps.returnProbe.snapshot",
                 "ps.returnProbe.run", "ps.layer.putPixels", "ps.seam.capture", "ps.seam.apply", "ps.group.showOwned",
                 "ps.seam.focus", "ps.layer.applyMask", "ps.assistant.capture", "ps.assistant.applySelection", "ps.doc.create", "ps.regions.frame"]


def model_answer(model, action, params, placed_dir):
    if model is None:
        return None
    if action in ASSISTANT_ACTIONS or action in ("ps.assistant.capture", "ps.graphics.listPacks"):
        return model.assistant.answer(action, params, placed_dir)
    if action == "ps.selection.capture":
        return model.capture(params)
    if action == "ps.layer.place":
        return model.place(params, placed_dir)
    if action == "ps.layer.placeBatch":
        return model.place_batch(params, placed_dir)
    if action == "ps.layer.placeClipped":
        return model.place_clipped(params, placed_dir)
    if action == "ps.layer.delete":
        return model.delete_layer(params)
    if action == "ps.layer.putPixels":
        return model.put_pixels(params)
    if action == "ps.doc.info":
        return model.info()
    if action == "ps.doc.listOpen":
        return model.list_open()
    if action == "ps.group.create":
        return model.group_create(params)
    if action == "ps.group.addTo":
        return model.group_add(params)
    if action == "ps.layer.properties":
        return model.layer_properties(params)
    if action == "ps.group.soloOwned":
        return model.solo_owned(params)
    if action == "ps.group.stampProbe":
        return model.stamp_probe(params)
    if action == "ps.regions.capture":
        return model.regions_capture(params)
    if action == "ps.regions.frame":
        out(ev="regionsFrame", docId=(params or {}).get("docId"), pieces=(params or {}).get("pieces"), groupName=(params or {}).get("groupName"))
        return {"success": True, "data": {"docId": (params or {}).get("docId")}}
    if action in ("ps.returnProbe.snapshot", "ps.returnProbe.run"):
        return model.return_probe(action, params)
    if action == "ps.seam.capture":
        return model.seam_capture(params)
    if action == "ps.seam.apply":
        return model.seam_apply(params)
    if action == "ps.group.showOwned":
        return model.show_owned(params)
    if action == "ps.seam.focus":
        return model.seam_focus(params)
    if action == "ps.layer.applyMask":
        return model.apply_mask(params, placed_dir)
    if action == "ps.assistant.capture":
        return model.assistant_capture(params)
    if action == "ps.assistant.applySelection":
        return model.assistant_select(params)
    if action == "ps.doc.create":
        return model.doc_create(params)
    return None


def answer_for(script, command, lacking=(), calls=None, model=None, placed_dir=".", layer_doc=None):
    action = command.get("action")
    spec = script.get(action)
    if isinstance(spec, list):
        n = (calls or {}).get(action, 0)
        if calls is not None:
            calls[action] = n + 1
        spec = spec[min(n, len(spec) - 1)] if spec else None
    if isinstance(spec, dict) and "capture" in spec:
        spec = capture_answer(spec["capture"], command.get("params"))
    if isinstance(spec, dict) and "export" in spec:
        spec = export_answer(spec["export"], command.get("params"))
    now = int(time.time() * 1000)
    record = {"requestId": command["requestId"], "action": action, "startedAt": now}
    # Built-in answers may write files ("ps.doc.export"): only the answer given runs.
    builtin = builtin_answer(action, command.get("params")) if (action not in lacking and spec is None) else None
    modelled = None
    if action not in lacking and spec is None and layer_doc is not None:
        modelled = layer_doc.answer(action, command.get("params"))
    if modelled is None and not (action in lacking or spec is not None):
        modelled = model_answer(model, action, command.get("params"), placed_dir)
    if action in lacking:
        # What an older plug-in answers for an action it does not know.
        record.update(success=False, error={"code": "UNKNOWN_ACTION", "message": "插件不认识这个操作：%s" % action})
    elif spec is not None:
        record.update(spec)
    elif modelled is not None:
        record.update(modelled)
    elif builtin is not None:
        record.update(builtin)
    else:
        record.update(success=True, data={"echo": command.get("params")})
    record["finishedAt"] = int(time.time() * 1000)
    return record


def run(args):
    bridge = Bridge(args)
    script = json.loads(args.script) if args.script else {}
    model = PhotoshopModel(json.loads(args.docs)) if args.docs else None
    layer_doc = LayerDocument()
    if args.layer_doc:
        layer_doc.load(args.layer_doc)
    holding = set()
    held = []
    hold_lock = threading.Lock()

    def answer(c):
        reply = answer_for(script, c, args.lack, calls, model, args.placed_dir, layer_doc)
        if reply.get("drop") is True:
            out(ev="dropped", requestId=c["requestId"], action=c["action"], params=c.get("params"))
            return
        rstatus, _ = bridge.authed("POST", "/k5/results", reply)
        out(ev="result", requestId=c["requestId"], action=c["action"], status=rstatus, params=c.get("params"))

    def steer(line):
        parts = line.split()
        if len(parts) == 3 and parts[0] == "hold":
            with hold_lock:
                if parts[2] == "on":
                    holding.add(parts[1])
                    release = []
                else:
                    holding.discard(parts[1])
                    release = [c for c in held if c["action"] == parts[1]]
                    held[:] = [c for c in held if c["action"] != parts[1]]
            out(ev="hold", action=parts[1], on=parts[2] == "on", released=len(release))
            for c in release:
                answer(c)
            return True
        if len(parts) >= 2 and parts[0] == "docevent":
            event = {"type": "project:document", "kind": parts[1]}
            if len(parts) > 2:
                event["docId"] = int(parts[2])
            status, _ = bridge.authed("POST", "/k5/events", event)
            out(ev="docevent", kind=parts[1], status=status)
            return True
        return False

    def read_lines():
        for line in sys.stdin:
            line = line.strip()
            if not steer(line) and not layer_doc.command(line) and model is not None:
                model.command(line)
    threading.Thread(target=read_lines, daemon=True).start()
    deadline = time.monotonic() + args.deadline
    handled = 0
    seen = set()
    calls = {}

    # With the Photoshop model on, the plug-in announces what the model answers.
    if args.announce:
        announced = json.loads(args.announce)
    elif model is not None or args.layer_doc:
        announced = [[a, a] for a in dict.fromkeys(MODEL_ACTIONS + ASSISTANT_ACTIONS + LAYER_ACTIONS) if a not in args.lack]
    else:
        announced = [["ps.doc.info", "文档信息"]]

    def ready():
        return bridge.authed("POST", "/k5/events", {"type": "ready", "clientId": args.client_id,
                                                   "bridgeVersion": args.bridge_version,
                                                   "actions": announced})

    while time.monotonic() < deadline and not bridge.pair():
        time.sleep(0.05)
    status, _ = ready()
    out(ev="ready", status=status)
    poll_ms = 180
    while handled < args.max_commands and time.monotonic() < deadline:
        status, body = bridge.authed("GET", "/k5/commands?wait=%d" % args.wait)
        if status is not None and status.startswith("HTTP/1.1 401"):
            out(ev="unauthorized", error=body.get("error") if isinstance(body, dict) else None)
            if bridge.pair():
                ready()
            continue
        if status is None or not status.startswith("HTTP/1.1 200"):
            out(ev="poll-failed", status=status)
            time.sleep(0.05)
            continue
        commands = body.get("commands", [])
        poll_ms = body.get("pollMs", poll_ms)
        out(ev="poll", count=len(commands), ids=[c["requestId"] for c in commands],
            longPoll=body.get("longPoll"), pollMs=poll_ms, sessionId=body.get("sessionId"))
        for c in commands:
            if c["requestId"] in seen:
                out(ev="duplicate", requestId=c["requestId"])
            seen.add(c["requestId"])
            with hold_lock:
                hold = c["action"] in holding
                if hold:
                    held.append(c)
            if hold:
                out(ev="held", requestId=c["requestId"], action=c["action"])
            else:
                answer(c)
            handled += 1
        if commands:
            bridge.authed("POST", "/k5/events", {"type": "log", "level": args.log_level,
                                                 "message": "batch of %d" % len(commands),
                                                 "pollMs": poll_ms, "pollLagMs": 0,
                                                 "visibility": "visible"})
        if not args.no_pause:
            time.sleep(poll_ms / 1000.0)
    status, _ = bridge.authed("POST", "/k5/events", {"type": "status", "connected": False, "message": "panel closed"})
    out(ev="done", handled=handled, status=status)


def one_request(args):
    """A single request, shaped by the misbehaviour switches."""
    bridge = Bridge(args)
    if args.paired and not bridge.pair():
        return
    token = "k4-00000000-0000-4000-8000-000000000000" if args.wrong_token else bridge.token
    headers = {}
    if token is not None:
        headers["x-k4-bridge-token"] = token
    for h in args.header:
        k, _, v = h.partition(":")
        headers[k.strip()] = v.strip()
    body = args.body.encode("utf-8") if args.body is not None else b""
    length = args.announce_length if args.announce_length is not None else (len(body) if args.body is not None else None)
    if args.raw is not None:
        data = args.raw.encode("utf-8").decode("unicode_escape").encode("latin-1")
    else:
        data = bridge.head_bytes(args.method, args.path, headers, length) + body
    if args.send_bytes is not None:
        data = data[:args.send_bytes]
    with socket.create_connection(("127.0.0.1", args.port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if args.trickle_ms:
                for i in range(len(data)):
                    s.sendall(data[i:i + 1])
                    time.sleep(args.trickle_ms / 1000.0)
            else:
                s.sendall(data)
            if args.stall_ms:
                time.sleep(args.stall_ms / 1000.0)
            if args.half_close:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = read_reply(s, 30)
    if reply is None:
        out(ev="reply", closed=True)
        return
    status, headers, raw = reply
    try:
        body = json.loads(raw.decode("utf-8"))
    except ValueError:
        body = raw.decode("utf-8", "replace")
    out(ev="reply", status=status, headers=headers, body=body, raw=raw.decode("utf-8", "replace"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["run", "request"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--client-name", default=CLIENT_NAME)
    p.add_argument("--client-id", default="uxp-double")
    p.add_argument("--origin", default=ORIGIN)
    p.add_argument("--no-origin", action="store_true")
    p.add_argument("--host-header", default=None, help="Host value; empty string sends none")
    # run
    p.add_argument("--wait", type=int, default=5000)
    p.add_argument("--max-commands", type=int, default=1 << 30)
    p.add_argument("--deadline", type=float, default=20.0)
    p.add_argument("--script", default=None, help="JSON object: action -> result fields")
    p.add_argument("--docs", default=None, help="JSON list of open documents: the Photoshop model")
    p.add_argument("--layer-doc", default=None, help="JSON file of a layered document (the process-video tool)")
    p.add_argument("--placed-dir", default=".", help="where placed images are written")
    p.add_argument("--log-level", default="info")
    p.add_argument("--bridge-version", default=VERSION, help="the plug-in version it reports when ready")
    p.add_argument("--no-pause", action="store_true")
    p.add_argument("--lack", action="append", default=[], help="an action this plug-in does not know")
    p.add_argument("--announce", default=None, help="JSON list of [action, label] it announces when ready")
    # request
    p.add_argument("--method", default="GET")
    p.add_argument("--path", default="/k5/status")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--body", default=None)
    p.add_argument("--paired", action="store_true")
    p.add_argument("--wrong-token", action="store_true")
    p.add_argument("--announce-length", type=int, default=None)
    p.add_argument("--send-bytes", type=int, default=None, help="cut what is sent to this many bytes")
    p.add_argument("--trickle-ms", type=float, default=0, help="pause between single bytes")
    p.add_argument("--stall-ms", type=float, default=0, help="pause after sending")
    p.add_argument("--half-close", action="store_true", help="shut the write side after sending")
    p.add_argument("--raw", default=None, help="raw bytes to send instead (escapes allowed)")
    args = p.parse_args()
    run(args) if args.mode == "run" else one_request(args)


if __name__ == "__main__":
    main()
