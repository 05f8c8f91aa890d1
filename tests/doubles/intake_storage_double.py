#!/usr/bin/env python3
"""The intake storage the course card uploads to and downloads from, for tests: an upload is
reached by ticket (header "Authorization: Bearer <ticket>"); GET its status address answers
{got, status}; PUT its upload address with "?offset=" appends the body when the offset is where
the upload stands (409 {got} otherwise). "status" is "uploading" until every byte is there, then
"checking". Downloads are plain GETs of set bodies. Every request is recorded. Pages reach it
from another origin, so every answer allows any origin and the preflight of a PUT with a
bearer ticket is answered.

Prints one line "INTAKE_STORAGE <port>" once it listens on 127.0.0.1; ends when its standard
input closes.

Control routes for the test (not recorded):
  POST /__double/uploads {size, got?, complete?, expireOnce?, fail?, transient?}
        a new upload: {id, ticket, uploadUrl, statusUrl}. "complete": the status is "checking"
        from the start; "expireOnce": the next request with the ticket gets 401 and the ticket
        is dead (a renewal gives a new one); "fail": 413 or 507 for every chunk; "transient":
        that many chunk requests answer 500 before the storage works again.
  POST /__double/renew {id}          a new ticket for the upload (the old one stays dead)
  GET  /__double/uploads/<id>        {got, size, sha256, tickets, ticket}
  POST /__double/files {name, size, seed?, short?}
        a download body of `size` pattern bytes at /files/<name>; "short": that many bytes
        fewer are sent (the Content-Length says so too: the connection ends cleanly)
  GET  /__double/requests            the recorded requests ("METHOD path"), oldest first
  GET  /__double/log                 the same with {method, path, length, authorization}
"""
import hashlib
import json
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
UPLOADS = {}
FILES = {}
REQUESTS = []
LOG = []


def pattern(size, seed):
    """Byte i is (7 i + seed) mod 256, as the tests make it."""
    period = bytes(((i * 7 + seed) & 255) for i in range(256))
    return (period * (size // 256 + 1))[:size]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, obj=None, raw=None):
        out = raw if raw is not None else json.dumps(obj if obj is not None else {}).encode()
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", "application/octet-stream" if raw is not None else "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def upload_for(self, uid):
        """The upload and whether the request's ticket may use it (False: answered 401)."""
        u = UPLOADS.get(uid)
        if u is None:
            self.send(404, {"error": "没有这个上传"})
            return None
        auth = self.headers.get("Authorization") or ""
        ticket = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if ticket != u["ticket"] or u["dead"]:
            self.send(401, {"error": "票无效", "code": "TICKET_EXPIRED"})
            return None
        if u["expireOnce"]:
            u["expireOnce"] = False
            u["dead"] = True
            self.send(401, {"error": "票过期了", "code": "TICKET_EXPIRED"})
            return None
        return u

    def state(self, u):
        done = u["complete"] or len(u["data"]) >= u["size"]
        return {"got": len(u["data"]), "status": "checking" if done else "uploading"}

    def handle_any(self):
        url = urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        data = self.body()
        with LOCK:
            if parts[:1] == ["__double"]:
                return self.control(parts[1:], data)
            REQUESTS.append(self.command + " " + self.path)
            LOG.append({"method": self.command, "path": self.path, "length": len(data),
                        "authorization": self.headers.get("Authorization") or ""})
            if self.command == "GET" and len(parts) == 2 and parts[0] == "status":
                u = self.upload_for(parts[1])
                return u is not None and self.send(200, self.state(u))
            if self.command == "PUT" and len(parts) == 2 and parts[0] == "upload":
                u = self.upload_for(parts[1])
                if u is None:
                    return
                if u["fail"]:
                    return self.send(u["fail"], {"error": "存储拒收（%d）" % u["fail"]})
                if u["transient"] > 0:
                    u["transient"] -= 1
                    return self.send(500, {})
                offset = parse_qs(url.query).get("offset", [""])[0]
                if not offset.isdigit() or int(offset) != len(u["data"]):
                    return self.send(409, {"got": len(u["data"]), "error": "位置不对"})
                if len(u["data"]) + len(data) > u["size"]:
                    return self.send(400, {"error": "超过声明的大小"})
                u["data"] += data
                return self.send(200, self.state(u))
            if self.command == "GET" and len(parts) == 2 and parts[0] == "files" and parts[1] in FILES:
                f = FILES[parts[1]]
                return self.send(200, raw=f)
            return self.send(404, {"error": "没有这个地址"})

    def control(self, parts, data):
        req = json.loads(data or b"{}") if data else {}
        port = self.server.server_address[1]
        if self.command == "POST" and parts == ["uploads"]:
            uid = "u%d" % (len(UPLOADS) + 1)
            got = int(req.get("got") or 0)
            UPLOADS[uid] = {
                "size": int(req["size"]), "data": pattern(got, 0), "ticket": secrets.token_hex(8), "dead": False,
                "complete": bool(req.get("complete")), "expireOnce": bool(req.get("expireOnce")),
                "fail": int(req.get("fail") or 0), "transient": int(req.get("transient") or 0), "tickets": 1,
            }
            base = "http://127.0.0.1:%d" % port
            return self.send(200, {"id": uid, "ticket": UPLOADS[uid]["ticket"], "fileId": uid,
                                   "uploadUrl": base + "/upload/" + uid, "statusUrl": base + "/status/" + uid})
        if self.command == "POST" and parts == ["renew"]:
            u = UPLOADS[req["id"]]
            u["ticket"], u["dead"] = secrets.token_hex(8), False
            u["tickets"] += 1
            base = "http://127.0.0.1:%d" % port
            return self.send(200, {"id": req["id"], "ticket": u["ticket"], "fileId": req["id"],
                                   "uploadUrl": base + "/upload/" + req["id"], "statusUrl": base + "/status/" + req["id"]})
        if self.command == "GET" and len(parts) == 2 and parts[0] == "uploads":
            u = UPLOADS[parts[1]]
            return self.send(200, {"got": len(u["data"]), "size": u["size"], "tickets": u["tickets"], "ticket": u["ticket"],
                                   "sha256": hashlib.sha256(u["data"]).hexdigest()})
        if self.command == "POST" and parts == ["files"]:
            size = int(req["size"])
            FILES[req["name"]] = pattern(size, int(req.get("seed") or 0))[: max(0, size - int(req.get("short") or 0))]
            return self.send(200, {"url": "http://127.0.0.1:%d/files/%s" % (port, req["name"])})
        if self.command == "GET" and parts == ["requests"]:
            return self.send(200, list(REQUESTS))
        if self.command == "GET" and parts == ["log"]:
            return self.send(200, list(LOG))
        return self.send(404, {"error": "unknown control route"})

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "GET, PUT, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_PUT = do_POST = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("INTAKE_STORAGE %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
