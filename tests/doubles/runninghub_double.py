#!/usr/bin/env python3
"""RunningHub as the page reaches it through the relay, for tests: its official OpenAPI routes
and our bridge protocol, answers {code, msg, data}; output files by URL from this server.

Official:  POST /task/openapi/create {apiKey, workflowId, nodeInfoList} -> data {taskId}
           POST /openapi/v2/query {taskId} -> data {taskId, status, results [{url, outputType}]}
           POST /task/openapi/cancel {apiKey, taskId}
           POST /uc/openapi/accountStatus {apikey}
           POST /api/openapi/getJsonApiFormat {apiKey, workflowId} -> data {prompt (JSON text)}
           POST /openapi/v2/media/upload/binary  multipart "file" -> data {fileName}
Bridge:    POST /v1/workflows/run {workflow, input, client}, GET /v1/tasks/{id},
           POST /v1/tasks/{id}/cancel, GET /v1/health
Files:     GET /files/<name>

Switches (POST /__double/switches): key (the accepted API key, default "rh-key"),
outputs (output types of a finished task, default ["png"]), polls (queries before a task is
done, default 1), status (final status, default "SUCCESS"), graph (the workflow getJsonApiFormat
answers: an object is sent as its JSON text, a text as it is; default a small sampler graph).
  GET /__double/requests   the recorded requests (method, path, authorization, body)

Prints one line "RUNNINGHUB_DOUBLE <port>" once it listens on 127.0.0.1; ends when its standard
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
from urllib.parse import urlsplit

LOCK = threading.Lock()
REQUESTS = []
SW = {"key": "rh-key", "outputs": ["png"], "polls": 1, "status": "SUCCESS", "graph": None}
TASKS = {}
FILES = {}
GRAPH = {"3": {"class_type": "KSampler", "inputs": {"seed": 5}}, "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "默认提示词"}},
         "9": {"class_type": "SaveImage", "inputs": {"images": ["8", 0]}}}


def png():
    raw = b"".join(b"\x00" + b"\x10\x80\xf0" * 4 for _ in range(4))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, value, kind="application/json"):
        data = value if isinstance(value, bytes) else json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def ok(self, data):
        return self.send(200, {"code": 0, "msg": "success", "data": data})

    def refuse(self, code, msg):
        return self.send(200, {"code": code, "msg": msg, "data": None})

    def handle_any(self):
        url = urlsplit(self.path)
        path = url.path
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        data = {}
        if raw and "json" in (self.headers.get("Content-Type") or ""):
            try:
                data = json.loads(raw)
            except ValueError:
                data = {}
        if path.startswith("/__double/"):
            with LOCK:
                if path == "/__double/requests":
                    return self.send(200, REQUESTS)
                if path == "/__double/switches":
                    SW.update(data)
                    return self.send(200, SW)
            return self.send(404, {"error": "no such control route"})
        auth = self.headers.get("Authorization", "")
        with LOCK:
            REQUESTS.append({"method": self.command, "path": path, "authorization": auth, "body": data if data else None, "size": len(raw)})
            key = SW["key"]
        base = "http://%s" % self.headers.get("Host")
        if path.startswith("/files/"):
            blob = FILES.get(path[len("/files/"):])
            return self.send(200, blob, "image/png") if blob else self.send(404, {"error": "not found"})
        if path == "/v1/health":
            return self.send(200, {"ok": True})
        bearer = auth[7:] if auth.startswith("Bearer ") else ""
        given = data.get("apiKey") or data.get("apikey") or bearer
        if given != key:
            return self.refuse(412, "TOKEN_INVALID")
        if path in ("/task/openapi/create", "/v1/workflows/run"):
            if path == "/task/openapi/create" and not data.get("workflowId"):
                return self.refuse(301, "PARAMS_INVALID")
            tid = str(uuid.uuid4().int)[:18]
            with LOCK:
                TASKS[tid] = {"polls": 0, "body": data}
            return self.ok({"taskId": tid, "taskStatus": "QUEUED"})
        tid = data.get("taskId")
        if path.startswith("/v1/tasks/"):
            rest = path[len("/v1/tasks/"):].split("/")
            tid = rest[0]
            if len(rest) == 2 and rest[1] == "cancel":
                path = "/task/openapi/cancel"
            else:
                path = "/openapi/v2/query"
        if path == "/openapi/v2/query":
            with LOCK:
                t = TASKS.get(str(tid))
                if not t:
                    return self.refuse(807, "TASK_NOT_FOUND")
                t["polls"] += 1
                if t.get("cancelled"):
                    return self.ok({"taskId": tid, "status": "CANCELLED", "results": []})
                if t["polls"] <= SW["polls"]:
                    return self.ok({"taskId": tid, "status": "RUNNING", "results": []})
                results = []
                for i, kind in enumerate(SW["outputs"]):
                    name = "%s_%d.%s" % (tid, i, kind)
                    FILES[name] = png()
                    results.append({"url": base + "/files/" + name, "outputType": kind})
            return self.ok({"taskId": tid, "status": SW["status"], "results": results})
        if path == "/task/openapi/cancel":
            with LOCK:
                if str(tid) in TASKS:
                    TASKS[str(tid)]["cancelled"] = True
            return self.ok({"taskId": tid})
        if path == "/uc/openapi/accountStatus":
            return self.ok({"remainCoins": "100", "currentTaskCounts": "0"})
        if path == "/api/openapi/getJsonApiFormat":
            graph = SW["graph"] if SW["graph"] is not None else GRAPH
            return self.ok({"prompt": graph if isinstance(graph, str) else json.dumps(graph, ensure_ascii=False)})
        if path == "/openapi/v2/media/upload/binary":
            return self.ok({"fileName": "api/" + uuid.uuid4().hex[:12] + ".png", "fileType": "image"})
        return self.send(404, {"code": 404, "msg": "not found"})

    do_GET = do_POST = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("RUNNINGHUB_DOUBLE %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
