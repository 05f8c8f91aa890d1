#!/usr/bin/env python3
"""A ComfyUI server as the page reaches it through the relay, for tests.

ComfyUI's own routes (at the root):
  POST /upload/image      multipart field "image" -> {name, subfolder, type}
  POST /prompt            {prompt} -> {prompt_id, number, node_errors}; 400 {error, node_errors}
                          for a graph that is not an API graph or when the "error" switch is on
  GET  /history/{id}      {} until the prompt is done, then {id: {outputs, status}}
  GET  /view?filename&subfolder&type   the image bytes
  GET  /queue             {queue_running, queue_pending} as [number, prompt id, graph, {}, []]
  POST /queue {delete: [ids]}          drops pending prompts
  POST /interrupt         {} stops whatever runs; {prompt_id} only that prompt
  GET  /system_stats      the server's stats
One prompt runs at a time, in submit order. The WebSocket "/ws" is not served: the page polls
"/history" for progress.

Switches (POST /__double/switches, any subset):
  error    /prompt answers 400 with node_errors
  never    prompts run for ever (history stays {})
  hold     the running prompt waits until POST /__double/release
  preview  the graph's result also lists a preview node "99" with a temp image
  bearer   every ComfyUI route needs "Authorization: Bearer <value>", else 401
  status   the history status of finished prompts ("success" or "error")
  node     GET /object_info/K4MapImage answers {"K4MapImage": {...}} (the mapping node is
           installed) while on, else {} as ComfyUI does for a node it does not know

Older behaviour kept for the settings page's connection check: /<mode>/system_stats with mode
"ok", "html" (a web page) or "locked" (401 unless "Authorization: Bearer k4-comfy-key").

  GET /__double/requests    the recorded requests (method, path, authorization, json body)
  GET /__double/prompts     the received prompts {id: graph}, in submit order

Prints one line "COMFY_DOUBLE <port>" once it listens on 127.0.0.1; ends when its standard
input closes.
"""
import json
import os
import struct
import sys
import threading
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Condition()
REQUESTS = []
STATS = {
    "system": {"os": "posix", "ram_total": 34359738368, "ram_free": 17179869184, "comfyui_version": "0.3.40",
               "python_version": "3.11.9", "embedded_python": False},
    "devices": [
        {"name": "cuda:0 NVIDIA GeForce RTX 4090", "type": "cuda", "index": 0, "vram_total": 25757220864, "vram_free": 24000000000},
        {"name": "cpu", "type": "cpu", "index": None, "vram_total": 0, "vram_free": 0},
    ],
}
SW = {"error": False, "never": False, "hold": False, "preview": False, "bearer": "", "status": "success", "node": False}
UPLOADS = {}      # name -> bytes
FILES = {}        # (subfolder, type, filename) -> bytes
PROMPTS = {}      # id -> graph
ORDER = []
PENDING = []      # ids
RUNNING = [None]
HISTORY = {}
RELEASE = [0]
NUMBER = [0]


def png(seed):
    w = h = 8
    r, g, b = (seed * 53) % 256, (seed * 97) % 256, (seed * 193) % 256
    raw = b"".join(b"\x00" + bytes([r, g, b]) * w for _ in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def output_nodes(graph):
    return [k for k, n in graph.items() if isinstance(n, dict) and n.get("class_type") in ("K4MapOutput", "SaveImage")]


def worker():
    while True:
        with LOCK:
            while not PENDING:
                LOCK.wait()
            pid = PENDING.pop(0)
            RUNNING[0] = pid
            graph = PROMPTS[pid]
            start_release = RELEASE[0]
            while RUNNING[0] == pid and (SW["never"] or (SW["hold"] and RELEASE[0] == start_release)):
                LOCK.wait()
            if RUNNING[0] != pid:       # interrupted
                HISTORY[pid] = {"outputs": {}, "status": {"status_str": "error", "completed": False, "messages": [["execution_interrupted", {}]]}}
                continue
            RUNNING[0] = None
            outputs = {}
            n = NUMBER[0]
            for node in output_nodes(graph) or ["9"]:
                name = "K4_%05d_.png" % (len(FILES) + 1)
                FILES[("", "output", name)] = png(len(FILES) + n)
                outputs[node] = {"images": [{"filename": name, "subfolder": "", "type": "output"}]}
            if SW["preview"]:
                name = "preview_%05d.png" % (len(FILES) + 1)
                FILES[("", "temp", name)] = png(7)
                outputs["99"] = {"images": [{"filename": name, "subfolder": "", "type": "temp"}]}
            ok = SW["status"] != "error"
            HISTORY[pid] = {"prompt": [n, pid, graph, {}, list(outputs)], "outputs": outputs if ok else {},
                            "status": {"status_str": "success" if ok else "error", "completed": ok, "messages": []}}
            LOCK.notify_all()


def multipart_file(body, ctype, field):
    marker = "boundary="
    if marker not in ctype:
        return None, None
    boundary = ctype.split(marker, 1)[1].strip().strip('"').encode()
    for part in body.split(b"--" + boundary):
        if b"\r\n\r\n" not in part:
            continue
        head, data = part.split(b"\r\n\r\n", 1)
        if ('name="%s"' % field).encode() in head:
            fn = head.split(b'filename="', 1)[1].split(b'"', 1)[0].decode() if b'filename="' in head else "upload.png"
            return fn, data[:-2] if data.endswith(b"\r\n") else data
    return None, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, kind="application/json"):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        url = urlsplit(self.path)
        path = url.path
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        auth = self.headers.get("Authorization", "")
        if path.startswith("/__double/"):
            return self.control(path, raw)
        data = None
        if raw and "json" in (self.headers.get("Content-Type") or ""):
            try:
                data = json.loads(raw)
            except ValueError:
                data = None
        with LOCK:
            REQUESTS.append({"method": self.command, "path": path, "query": url.query, "authorization": auth, "body": data,
                             "contentType": self.headers.get("Content-Type", ""), "size": len(raw)})
        parts = path.strip("/").split("/")
        if len(parts) == 2 and parts[1] == "system_stats":
            return self.legacy(parts[0])
        with LOCK:
            need = SW["bearer"]
        if need and auth != "Bearer " + need:
            return self.send(401, {"error": "unauthorized"})
        if path == "/system_stats":
            return self.send(200, STATS)
        if path == "/object_info/K4MapImage" and self.command == "GET":
            with LOCK:
                node = SW["node"]
            return self.send(200, {"K4MapImage": {"input": {"required": {"image": ["IMAGE"]}}, "output": ["IMAGE"],
                                                  "name": "K4MapImage", "category": "K4"}} if node else {})
        if path == "/upload/image" and self.command == "POST":
            fn, blob = multipart_file(raw, self.headers.get("Content-Type", ""), "image")
            if blob is None:
                return self.send(400, {"error": "no image"})
            name = "%s_%s" % (uuid.uuid4().hex[:8], fn)
            with LOCK:
                UPLOADS[name] = blob
            return self.send(200, {"name": name, "subfolder": "", "type": "input"})
        if path == "/prompt" and self.command == "POST":
            graph = (data or {}).get("prompt")
            with LOCK:
                bad = SW["error"]
            if not isinstance(graph, dict) or "nodes" in graph or bad:
                return self.send(400, {"error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation"},
                                       "node_errors": {"10": {"errors": [{"message": "Required input is missing"}]}}})
            pid = str(uuid.uuid4())
            with LOCK:
                NUMBER[0] += 1
                PROMPTS[pid] = graph
                ORDER.append(pid)
                PENDING.append(pid)
                LOCK.notify_all()
                number = NUMBER[0]
            return self.send(200, {"prompt_id": pid, "number": number, "node_errors": {}})
        if path.startswith("/history/") and self.command == "GET":
            pid = path[len("/history/"):]
            with LOCK:
                entry = HISTORY.get(pid)
            return self.send(200, {pid: entry} if entry else {})
        if path == "/view" and self.command == "GET":
            q = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
            with LOCK:
                blob = FILES.get((q.get("subfolder", ""), q.get("type", "output"), q.get("filename", "")))
            return self.send(200, blob, "image/png") if blob else self.send(404, {"error": "not found"})
        if path == "/queue" and self.command == "GET":
            with LOCK:
                row = lambda i, pid: [i, pid, PROMPTS[pid], {}, output_nodes(PROMPTS[pid])]
                running = [row(0, RUNNING[0])] if RUNNING[0] else []
                pending = [row(i + 1, pid) for i, pid in enumerate(PENDING)]
            return self.send(200, {"queue_running": running, "queue_pending": pending})
        if path == "/queue" and self.command == "POST":
            with LOCK:
                for pid in (data or {}).get("delete") or []:
                    if pid in PENDING:
                        PENDING.remove(pid)
                if (data or {}).get("clear"):
                    PENDING.clear()
            return self.send(200, {})
        if path == "/interrupt" and self.command == "POST":
            with LOCK:
                want = (data or {}).get("prompt_id")
                if RUNNING[0] and (not want or want == RUNNING[0]):
                    RUNNING[0] = None
                    LOCK.notify_all()
            return self.send(200, {})
        return self.send(404, {"error": "not found"})

    def legacy(self, mode):
        if mode == "ok":
            return self.send(200, STATS)
        if mode == "html":
            return self.send(200, "<!doctype html><html><body><h1>Welcome to nginx!</h1></body></html>", "text/html; charset=utf-8")
        if mode == "locked":
            if self.headers.get("Authorization", "") == "Bearer k4-comfy-key":
                return self.send(200, STATS)
            return self.send(401, {"error": "unauthorized"})
        return self.send(404, {"error": "no such mode"})

    def control(self, path, raw):
        data = json.loads(raw) if raw else {}
        with LOCK:
            if path == "/__double/requests":
                return self.send(200, REQUESTS)
            if path == "/__double/prompts":
                return self.send(200, [{"id": pid, "prompt": PROMPTS[pid]} for pid in ORDER])
            if path == "/__double/uploads":
                return self.send(200, {k: len(v) for k, v in UPLOADS.items()})
            if path == "/__double/switches":
                SW.update(data)
                LOCK.notify_all()
                return self.send(200, SW)
            if path == "/__double/release":
                RELEASE[0] += 1
                LOCK.notify_all()
                return self.send(200, {})
            if path == "/__double/state":
                return self.send(200, {"running": RUNNING[0], "pending": list(PENDING)})
        return self.send(404, {"error": "no such control route"})

    do_GET = do_POST = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=worker, daemon=True).start()
    print("COMFY_DOUBLE %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
