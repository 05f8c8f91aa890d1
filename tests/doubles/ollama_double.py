#!/usr/bin/env python3
"""The Ollama runtime for the local assistant's tests: its HTTP API on 127.0.0.1:11434,
reduced to the routes the program uses. Copied as an executable "ollama" into a folder the
program looks in and started the way the program starts the real one ("serve" with
OLLAMA_HOST=127.0.0.1:11434); anything else ends it at once with code 2.

Its folder of record is $OLLAMA_DOUBLE_DIR:
  config.json     read at start (switches, all optional):
    version         text or null (a foreign server: the version reply carries none)
    no_models       true: the tags reply has no "models" array
    models          the installed entries, listed by "/api/tags"
    show            fields merged into every "/api/show" reply
    pull_status     the "/api/pull" status (default "success"; then the model is listed)
    chat_content    the chat answer's content (default "OK")
    replies         {path: {"status": N, "json": value} | {"status": N, "raw": text}
                     | {"status": N, "size": bytes}} in place of the route's own reply;
                     "size" is a JSON object of exactly that many bytes
    ready_after     seconds before it listens
    exit_after      seconds after which it exits with code 3 without listening
    never_ready     true: it never listens
  launches.jsonl  one line per start: {"argv", "host", "pid"}
  requests.jsonl  one line per request: {"method", "path", "body"}
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = os.environ.get("OLLAMA_DOUBLE_DIR", "")
LOCK = threading.Lock()


def path_in(name):
    return os.path.join(DIR, name)


def append(name, record):
    if not DIR:
        return
    with LOCK, open(path_in(name), "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def load_config():
    try:
        with open(path_in("config.json"), encoding="utf-8") as f:
            config = json.load(f)
        return config if isinstance(config, dict) else {}
    except (OSError, ValueError):
        return {}


CONFIG = load_config()
MODELS = list(CONFIG.get("models", []))


def sized_object(size):
    skeleton = json.dumps({"version": "0.0.0", "pad": ""}, separators=(",", ":"))
    return skeleton.replace('"pad":""', '"pad":"' + "a" * (size - len(skeleton)) + '"').encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, status, value):
        self.send(status, json.dumps(value).encode())

    def handle_route(self, method):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        append("requests.jsonl", {"method": method, "path": self.path, "body": body})
        scripted = CONFIG.get("replies", {}).get(self.path)
        if scripted is not None:
            status = scripted.get("status", 200)
            if "size" in scripted:
                return self.send(status, sized_object(scripted["size"]))
            if "raw" in scripted:
                return self.send(status, scripted["raw"].encode(), "text/plain")
            return self.send_json(status, scripted.get("json"))
        route = (method, self.path)
        if route == ("GET", "/api/version"):
            version = CONFIG.get("version", "0.9.1-double")
            return self.send_json(200, {} if version is None else {"version": version})
        if route == ("GET", "/api/tags"):
            return self.send_json(200, {} if CONFIG.get("no_models") else {"models": MODELS})
        if route == ("POST", "/api/show"):
            reply = {"model": (body or {}).get("model"), "details": {}}
            reply.update(CONFIG.get("show", {}))
            return self.send_json(200, reply)
        if route == ("POST", "/api/pull"):
            status = CONFIG.get("pull_status", "success")
            if status == "success":
                name = (body or {}).get("model")
                MODELS.append({"name": name, "model": name, "size": 1234, "details": {"parameter_size": "8B"}})
            return self.send_json(200, {"status": status})
        if route == ("POST", "/api/chat"):
            content = CONFIG.get("chat_content", "OK")
            return self.send_json(200, {"model": (body or {}).get("model"),
                                        "message": {"role": "assistant", "content": content}, "done": True})
        return self.send_json(404, {"error": "not found: " + self.path})

    def do_GET(self):
        self.handle_route("GET")

    def do_POST(self):
        self.handle_route("POST")


def main():
    host = os.environ.get("OLLAMA_HOST", "")
    append("launches.jsonl", {"argv": sys.argv[1:], "host": host, "pid": os.getpid()})
    if sys.argv[1:] != ["serve"] or host != "127.0.0.1:11434":
        sys.exit(2)
    if CONFIG.get("exit_after") is not None:
        time.sleep(CONFIG["exit_after"])
        sys.exit(3)
    if CONFIG.get("never_ready"):
        while True:
            time.sleep(60)
    time.sleep(CONFIG.get("ready_after", 0))
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", 11434), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
