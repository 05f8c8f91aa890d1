#!/usr/bin/env python3
"""ComfyUI's "/system_stats" as the settings page's connection check reaches it, for tests.
The first path segment picks the server's behaviour, so one double stands for several servers:

  /<mode>/system_stats   mode "ok": ComfyUI's answer with two devices; "html": an ordinary web
                         page; "locked": 401 unless "Authorization: Bearer k4-comfy-key"
  GET /__double/requests the recorded requests (path, Authorization header), oldest first

Prints one line "COMFY_DOUBLE <port>" once it listens on 127.0.0.1; ends when its standard
input closes.
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
STATS = {
    "system": {"os": "posix", "ram_total": 34359738368, "ram_free": 17179869184, "comfyui_version": "0.3.40",
               "python_version": "3.11.9", "embedded_python": False},
    "devices": [
        {"name": "cuda:0 NVIDIA GeForce RTX 4090", "type": "cuda", "index": 0, "vram_total": 25757220864, "vram_free": 24000000000},
        {"name": "cpu", "type": "cpu", "index": None, "vram_total": 0, "vram_free": 0},
    ],
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, kind):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/__double/requests":
            with LOCK:
                return self.send(200, json.dumps(REQUESTS), "application/json")
        with LOCK:
            REQUESTS.append({"path": self.path, "authorization": self.headers.get("Authorization", "")})
        parts = path.strip("/").split("/")
        if len(parts) != 2 or parts[1] != "system_stats":
            return self.send(404, json.dumps({"error": "not found"}), "application/json")
        mode = parts[0]
        if mode == "ok":
            return self.send(200, json.dumps(STATS), "application/json")
        if mode == "html":
            return self.send(200, "<!doctype html><html><body><h1>Welcome to nginx!</h1></body></html>", "text/html; charset=utf-8")
        if mode == "locked":
            if self.headers.get("Authorization", "") == "Bearer k4-comfy-key":
                return self.send(200, json.dumps(STATS), "application/json")
            return self.send(401, json.dumps({"error": "unauthorized"}), "application/json")
        return self.send(404, json.dumps({"error": "no such mode"}), "application/json")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("COMFY_DOUBLE %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
