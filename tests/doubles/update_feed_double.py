#!/usr/bin/env python3
"""The update feed and its package mirrors for the self-updater's tests: a static web server
whose routes a test sets over the socket, reduced to what the updater must handle: manifests,
packages with and without a length, any status, answers that stall or never come, bodies
longer or shorter than announced, and a log of the requests.

Prints one line "UPDATE_FEED <port>" once it listens on 127.0.0.1; ends when its standard
input closes (so a test that dies never leaves it behind).

Control (not logged):
  GET  /_routes?json=  JSON {path: route} (URL-encoded); a route is {"status": 200, "body": text, or
                       "file": path, "type": content type, "length": true|false (false: no
                       Content-Length, the body ends with the connection), "announce": n (a
                       Content-Length that is not the body's), "stall": true (headers, some
                       bytes, then nothing), "hold": name (wait for a release first),
                       "silent": true (accept and never answer)}
  GET  /_release?name= releases the requests held under the name
  GET  /_log           the paths asked so far, in order
  GET  /_waiting?name= how many requests wait under the name
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

ROUTES = {}
LOG = []
HOLDS = {}        # name -> threading.Event
WAITING = {}      # name -> count
LOCK = threading.Lock()
STOP = threading.Event()


def hold_event(name):
    with LOCK:
        return HOLDS.setdefault(name, threading.Event())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def control(self, path, query):
        if path == "/_routes":
            routes = json.loads(query.get("json", ["{}"])[0])
            with LOCK:
                ROUTES.update(routes)
            return self.send_json({"ok": True})
        if path == "/_release":
            name = query.get("name", [""])[0]
            hold_event(name).set()
            return self.send_json({"ok": True})
        if path == "/_log":
            with LOCK:
                return self.send_json(list(LOG))
        if path == "/_waiting":
            name = query.get("name", [""])[0]
            with LOCK:
                return self.send_json({"waiting": WAITING.get(name, 0)})
        return self.send_json({"error": "unknown control"}, 404)

    def send_json(self, value, status=200):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path.startswith("/_"):
            return self.control(url.path, parse_qs(url.query))
        with LOCK:
            LOG.append(url.path)
            route = ROUTES.get(url.path)
        if route is None:
            return self.send_json({"error": "not found"}, 404)
        if route.get("hold"):
            name = route["hold"]
            with LOCK:
                WAITING[name] = WAITING.get(name, 0) + 1
            hold_event(name).wait()
            with LOCK:
                WAITING[name] -= 1
        if route.get("silent"):
            STOP.wait()
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        status = int(route.get("status", 200))
        self.send_response(status)
        self.send_header("Content-Type", route.get("type", "application/octet-stream"))
        if route.get("length", True):
            self.send_header("Content-Length", str(route.get("announce", len(body))))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if route.get("stall"):
            self.wfile.write(body[: max(1, len(body) // 4)])
            self.wfile.flush()
            STOP.wait()
            return
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        if "announce" in route:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up on a refused package is what some tests do


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("UPDATE_FEED %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    STOP.set()
    for e in list(HOLDS.values()):
        e.set()
    server.shutdown()


if __name__ == "__main__":
    main()
