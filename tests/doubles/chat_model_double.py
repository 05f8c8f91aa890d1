#!/usr/bin/env python3
"""A chat-model provider for the assistant's tests, speaking the three wire protocols the
assistant uses: OpenAI-compatible (GET .../models, POST .../chat/completions, as Ollama's
"/v1" does too), Anthropic (POST .../messages) and Gemini (GET .../models,
POST .../models/{m}:generateContent). Stdlib only.

Prints "CHAT_MODEL_DOUBLE <port>" once it listens; ends when its standard input closes.

  chat_model_double.py [--port N] [--host H ...] [--key K]
      --port  0 (default) picks a free port; 11434 stands in for a local Ollama.
      --host  addresses to listen on, each on the same port (default 127.0.0.1); 127.0.0.2 is
              loopback to the operating system but not to the assistant's no-key rule.
      --key   the accepted key (Bearer, x-api-key or x-goog-api-key); a wrong or missing key
              answers 401. Without --key every request is accepted.

Control routes (no key needed):
  GET  /__double/requests          every request so far: {method, path, headers, body}
  POST /__double/reset             forgets requests and scripts
  POST /__double/script            {replies: [...]} queued, one per chat request, each one of
                                    {status?, json?} | {raw, contentType?} | {sse: [chunk...]}
                                    | {hold: true, ...} (answers only after /__double/release)
  POST /__double/release           lets every held reply go
  POST /__double/models            {models: [...]} the list GET .../models returns
Without a scripted reply a chat request gets a small answer in its protocol: the ping tool
called when the request offers it, "绿" for a request with an image, else "OK".
"""
import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOCK = threading.Lock()
RELEASE = threading.Condition(LOCK)
STATE = {"requests": [], "script": [], "released": 0, "models": None}
KEY = None
DEFAULT_MODELS = ["gpt-4o", "deepseek-chat", "gpt-image-1", "text-embedding-3-small", "whisper-1", "qwen3"]


def protocol_of(path):
    if path.endswith("/messages"):
        return "anthropic"
    if ":generateContent" in path:
        return "gemini"
    return "openai"


def key_of(headers):
    auth = headers.get("Authorization") or ""
    if auth.startswith("Bearer "):
        return auth[7:]
    return headers.get("x-api-key") or headers.get("x-goog-api-key") or ""


def offers_tool(protocol, body):
    tools = body.get("tools") or []
    if protocol == "gemini":
        names = [f.get("name") for t in tools for f in t.get("functionDeclarations", [])]
    elif protocol == "anthropic":
        names = [t.get("name") for t in tools]
    else:
        names = [t.get("function", {}).get("name") for t in tools]
    return "liuqingmiao_ping" in names


def has_image(body):
    text = json.dumps(body)
    return "image_url" in text or '"inlineData"' in text or '"source"' in text


def answer(protocol, text, call=None):
    if protocol == "anthropic":
        content = [{"type": "text", "text": text}] if text else []
        if call:
            content.append({"type": "tool_use", "id": "toolu_1", "name": call[0], "input": call[1]})
        return {"id": "msg_1", "type": "message", "role": "assistant", "content": content,
                "usage": {"input_tokens": 5, "output_tokens": 2}}
    if protocol == "gemini":
        parts = [{"text": text}] if text else []
        if call:
            parts.append({"functionCall": {"id": "fc_1", "name": call[0], "args": call[1]}, "thoughtSignature": "c2lnbmF0dXJl"})
        return {"candidates": [{"content": {"role": "model", "parts": parts}}], "usageMetadata": {"totalTokenCount": 7}}
    message = {"role": "assistant", "content": text}
    if call:
        message["tool_calls"] = [{"id": "call_1", "type": "function", "function": {"name": call[0], "arguments": json.dumps(call[1])}}]
    return {"choices": [{"index": 0, "message": message}], "usage": {"total_tokens": 7}}


def default_reply(protocol, body):
    if offers_tool(protocol, body):
        return {"json": answer(protocol, "", ("liuqingmiao_ping", {"word": "ok"}))}
    if has_image(body):
        return {"json": answer(protocol, "绿")}
    return {"json": answer(protocol, "OK")}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (json.dumps(body, ensure_ascii=False) if not isinstance(body, str) else body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            return {"__raw": raw.decode("utf-8", "replace")}

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def control(self, path, body):
        with LOCK:
            if path == "/__double/requests":
                return self.send(200, {"requests": STATE["requests"]})
            if path == "/__double/reset":
                STATE["requests"] = []
                STATE["script"] = []
                return self.send(200, {"ok": True})
            if path == "/__double/script":
                STATE["script"].extend(body.get("replies") or [])
                return self.send(200, {"ok": True, "queued": len(STATE["script"])})
            if path == "/__double/release":
                STATE["released"] += 1
                RELEASE.notify_all()
                return self.send(200, {"ok": True})
            if path == "/__double/models":
                STATE["models"] = body.get("models")
                return self.send(200, {"ok": True})
        return self.send(404, {"error": "no such control route"})

    def handle_any(self):
        path = urlsplit(self.path).path
        body = self.read_json() if self.command == "POST" else {}
        if path.startswith("/__double/"):
            return self.control(path, body)
        with LOCK:
            STATE["requests"].append({"method": self.command, "path": path, "host": self.server.server_address[0],
                                      "headers": {k: v for k, v in self.headers.items()}, "body": body})
        if KEY is not None and key_of(self.headers) != KEY:
            return self.send(401, {"error": {"message": "invalid api key", "type": "invalid_request_error"}})
        if self.command == "GET" and path.endswith("/models"):
            with LOCK:
                models = STATE["models"] if STATE["models"] is not None else DEFAULT_MODELS
            if ":generateContent" in path or "/v1beta" in path:
                return self.send(200, {"models": [{"name": "models/" + m, "supportedGenerationMethods": ["generateContent"]} for m in models]})
            return self.send(200, {"object": "list", "data": [{"id": m, "object": "model"} for m in models]})
        if self.command != "POST" or not (path.endswith("/chat/completions") or path.endswith("/messages") or ":generateContent" in path):
            return self.send(404, {"error": {"message": "not found: " + path}})
        protocol = protocol_of(path)
        with LOCK:
            reply = STATE["script"].pop(0) if STATE["script"] else None
            if reply and reply.get("hold"):
                seen = STATE["released"]
                RELEASE.wait_for(lambda: STATE["released"] > seen, timeout=120)
        if reply is None:
            reply = default_reply(protocol, body)
        status = int(reply.get("status") or 200)
        if "sse" in reply:
            text = "".join("data: " + (c if isinstance(c, str) else json.dumps(c, ensure_ascii=False)) + "\n\n" for c in reply["sse"])
            return self.send(status, text, "text/event-stream")
        if "raw" in reply:
            return self.send(status, reply["raw"], reply.get("contentType") or "text/html; charset=utf-8")
        if "text" in reply:
            return self.send(status, answer(protocol, reply["text"]))
        return self.send(status, reply.get("json") if "json" in reply else default_reply(protocol, body)["json"])


def main():
    global KEY
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", action="append")
    ap.add_argument("--key")
    args = ap.parse_args()
    KEY = args.key
    hosts = args.host or ["127.0.0.1"]
    servers = []
    port = args.port
    for h in hosts:
        ThreadingHTTPServer.allow_reuse_address = True
        srv = ThreadingHTTPServer((h, port), Handler)
        srv.daemon_threads = True
        port = srv.server_address[1]
        servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("CHAT_MODEL_DOUBLE %d" % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        for s in servers:
            s.shutdown()


if __name__ == "__main__":
    main()
