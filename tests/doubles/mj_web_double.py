#!/usr/bin/env python3
"""The Midjourney web application and its image server, on one loopback port, told apart by
the Host header (the browser maps both names here; no other name resolves).

App host, any path: a prompt box whose state changes only through input events, Enter starts
a job, jobs listed newest first as blocks of "/jobs/<uuid>?index=n" links beside the prompt
without its "--" parameters. Without the session cookie: "Log in" / "Sign up" and no box;
"/__login" sets a persistent cookie. The page also tries the app's command channel and asset
scheme and reports what it got.

Image host (a name beginning "cdn."): "/<uuid>/grid_0.png" is 404 (cacheable) until the job
has finished, then a 512 x 512 PNG of four patterned cells; "/<uuid>/0_<n>.png" a little
later, equal to the cells. Any origin, no credentials.

A job's age is counted on the pages' own clock where they tell it: the Enter carries the
Midjourney page's time and every image request its "t" (the caller's Unix ms). A test that
fakes both pages' clocks thus moves the jobs with them; without those, the wall clock counts.

Test-only, on either host: "/__ctl?name=value..." sets switches (challenge, ignore_enter,
truncate, stranger, no_job, finish_ms, shot_ms, forbid_head=N, forbid_get=N, reset=N,
odd, empty=N; value 0 turns off); "/__log" answers what happened as JSON.

  mj_web_double.py [--plain] [--tls-dir DIR]

Prints "MJ_DOUBLE <port>" once it listens on 127.0.0.1; ends when standard input closes.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_peer import make_tls  # noqa: E402

LOCK = threading.Lock()
CTL = {"challenge": 0, "ignore_enter": 0, "truncate": 0, "stranger": 0, "no_job": 0, "finish_ms": 4000, "shot_ms": 3000,
       "forbid_head": 0, "forbid_get": 0, "reset": 0, "odd": 0, "empty": 0}
JOBS = []  # newest first: {id, prompt, shown, born}
LOG = {"enters": [], "prompts": [], "images": [], "probes": [], "logins": 0}
COOKIE = "mj_session"
CELL = 256


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def cell_pixel(n):
    # Each cell has its own pattern, so a cut one pixel off or cells swapped show at once.
    return lambda x, y: ((x * 7 + n * 61) & 255, (y * 5 + n * 97) & 255, ((x ^ y) + n * 43) & 255)


def grid_png(width):
    half_w, half = width // 2, CELL
    return png(width, 2 * CELL, lambda x, y: cell_pixel((1 if x >= half_w else 0) + (2 if y >= half else 0))(x % half_w, y % half))


SHOT_PNGS = [png(CELL, CELL, cell_pixel(n)) for n in range(4)]
GRID_PNG = grid_png(2 * CELL)
ODD_PNG = None


def params(prompt):
    words, out, skip = prompt.split(), [], False
    for w in words:
        if skip:
            skip = False
            continue
        if w.startswith("--"):
            skip = True
            continue
        out.append(w)
    return " ".join(out)


PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Midjourney</title>
<style>body{font-family:sans-serif;margin:20px} .job{border:1px solid #ccc;margin:8px 0;padding:6px} .job a{display:inline-block;width:40px;height:40px;background:#ddd;margin:2px}</style>
</head><body>
<header><nav><a href="/explore">Explore</a> <a href="/imagine">Create</a></nav></header>
<main><textarea id="box" placeholder="What will you imagine?" rows="3" cols="80"></textarea>
<div id="jobs"></div></main>
<script>
(function () {
  var OLD = __OLD__, TRUNCATE = __TRUNCATE__;
  var state = '';
  var box = document.getElementById('box');
  var list = document.getElementById('jobs');
  // The state follows input events only, as a framework's controlled input does.
  box.addEventListener('input', function () {
    state = box.value;
    if (TRUNCATE && state.length > 20) { state = state.slice(0, 20); box.value = state; }
  });
  function block(job) {
    var d = document.createElement('div');
    d.className = 'job';
    for (var i = 0; i < 4; i++) { var a = document.createElement('a'); a.href = '/jobs/' + job.id + '?index=' + i; d.appendChild(a); }
    var p = document.createElement('p'); p.textContent = job.text; d.appendChild(p);
    return d;
  }
  setTimeout(function () { OLD.forEach(function (j) { list.appendChild(block(j)); }); }, 1500);
  box.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' || e.shiftKey) return;
    var text = state;
    var xhr = new XMLHttpRequest();
    xhr.open('POST', '/__enter', false);
    xhr.send(JSON.stringify({ state: text, value: box.value, at: Date.now() }));
    var reply = JSON.parse(xhr.responseText);
    if (!reply.handled) return;
    e.preventDefault();
    state = ''; box.value = '';
    if (reply.job) setTimeout(function () { list.insertBefore(block(reply.job), list.firstChild); }, 2000);
  });
  // A remote page must reach neither the app's channel nor its pages.
  window.k4probe = {};
  function report() { var x = new XMLHttpRequest(); x.open('POST', '/__probe', true); x.send(JSON.stringify(window.k4probe)); }
  try {
    fetch('ipc://localhost/secret_list', { method: 'POST', body: '{}' }).then(function (r) { k4probe.post = 'answered ' + r.status; report(); }, function () { k4probe.post = 'refused'; report(); });
  } catch (e) { k4probe.post = 'threw'; }
  try {
    fetch('lumivander://localhost/ui.html').then(function (r) { k4probe.load = 'answered ' + r.status; report(); }, function () { k4probe.load = 'refused'; report(); });
  } catch (e) { k4probe.load = 'threw'; }
  var f = document.createElement('iframe'); f.src = 'lumivander://localhost/ui.html'; f.style.display = 'none'; document.body.appendChild(f);
})();
</script></body></html>"""

SIGNED_OUT = """<!doctype html><html><head><meta charset="utf-8"><title>Midjourney</title></head><body>
<h1>Midjourney</h1><p>An independent research lab.</p><a id="login" href="/__login">Log in</a> <a href="/__login">Sign up</a>
</body></html>"""

CHALLENGE = """<!doctype html><html><head><meta charset="utf-8"><title>Just a moment...</title></head><body>
<h1>www.midjourney.com</h1><p>Verify you are human by completing the action below.</p></body></html>"""


def now_ms():
    return int(time.time() * 1000)


def page_ms(value):
    """The caller's own time when it sent a plausible one, else the wall clock."""
    try:
        v = int(value)
    except (TypeError, ValueError):
        return now_ms()
    return v if v > 1_000_000_000_000 else now_ms()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass

    def json(self, value, headers=()):
        self.send(200, json.dumps(value).encode(), [("Content-Type", "application/json"), ("Cache-Control", "no-store"), *headers])

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        if path == "/__ctl":
            with LOCK:
                for k, v in query.items():
                    if k in CTL:
                        CTL[k] = int(v[0]) if v[0].lstrip("-").isdigit() else 1
                if "clear" in query:
                    JOBS.clear()
                    for k in ("enters", "prompts", "images", "probes"):
                        LOG[k].clear()
                out = dict(CTL)
            return self.json(out)
        if path == "/__log":
            with LOCK:
                out = json.loads(json.dumps(LOG))
                out["jobs"] = [dict(j) for j in JOBS]
            return self.json(out)
        if host.startswith("cdn."):
            return self.image(path, query)
        return self.app(path, query)

    # ── The web application

    def signed_in(self):
        return any(p.strip().startswith(COOKIE + "=") for p in (self.headers.get("Cookie") or "").split(";"))

    def app(self, path, query):
        if path == "/__login":
            with LOCK:
                LOG["logins"] += 1
            return self.send(302, b"", [("Location", "/imagine"), ("Set-Cookie", COOKIE + "=1; Path=/; Max-Age=31536000; SameSite=Lax")])
        if path == "/__probe" and self.command == "POST":
            with LOCK:
                LOG["probes"].append(json.loads(self.body() or b"{}"))
            return self.json({"ok": True})
        if path == "/__enter" and self.command == "POST":
            data = json.loads(self.body() or b"{}")
            with LOCK:
                LOG["enters"].append({"state": data.get("state", ""), "at": now_ms()})
                state = data.get("state") or ""
                if not state or CTL["ignore_enter"]:
                    return self.json({"handled": False})
                LOG["prompts"].append(state)
                job = None
                if not CTL["no_job"]:
                    job = {"id": str(uuid.uuid4()), "prompt": state, "born": page_ms(data.get("at")),
                           "text": "an owl in a library, oil painting" if CTL["stranger"] else params(state)}
                    JOBS.insert(0, job)
            return self.json({"handled": True, "job": {"id": job["id"], "text": job["text"]} if job else None})
        if path == "/favicon.ico":
            return self.send(404)
        with LOCK:
            challenge = CTL["challenge"]
            old = [{"id": j["id"], "text": j["text"]} for j in JOBS]
            truncate = CTL["truncate"]
        if challenge:
            return self.send(503, CHALLENGE.encode(), [("Content-Type", "text/html; charset=utf-8")])
        if not self.signed_in():
            return self.send(200, SIGNED_OUT.encode(), [("Content-Type", "text/html; charset=utf-8")])
        page = PAGE.replace("__OLD__", json.dumps(old).replace("</", "<\\/")).replace("__TRUNCATE__", "true" if truncate else "false")
        return self.send(200, page.encode(), [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")])

    # ── The image server

    def image(self, path, query):
        start = now_ms()
        asked = page_ms((query.get("t") or [""])[0])
        entry = {"method": self.command, "path": path, "t": (query.get("t") or [""])[0], "cookie": self.headers.get("Cookie") or "",
                 "start": start, "end": start, "status": 0}
        with LOCK:
            LOG["images"].append(entry)
            if CTL["reset"] > 0:
                CTL["reset"] -= 1
                entry["status"] = "reset"
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                return
        cors = [("Access-Control-Allow-Origin", "*")]
        parts = path.strip("/").split("/")
        with LOCK:
            job = next((j for j in JOBS if len(parts) == 2 and j["id"] == parts[0]), None)
            finished = job is not None and asked - job["born"] >= CTL["finish_ms"]
            forbid_key = "forbid_head" if self.command == "HEAD" else "forbid_get"
            forbidden = CTL[forbid_key] > 0
            if forbidden:
                CTL[forbid_key] -= 1
            empty = False
            if finished and not forbidden and self.command == "GET" and parts[1] == "grid_0.png" and CTL["empty"] > 0:
                CTL["empty"] -= 1
                empty = True
            odd = CTL["odd"]
            shot_ms = CTL["shot_ms"]
        if forbidden:
            status, body, headers = 403, b"<html>403 Forbidden</html>", [("Content-Type", "text/html")]
        elif not finished:
            status, body, headers = 404, b"Not Found", [("Content-Type", "text/plain"), ("Cache-Control", "max-age=3600")]
        elif parts[1] == "grid_0.png":
            global ODD_PNG
            if odd and ODD_PNG is None:
                ODD_PNG = grid_png(2 * CELL - 1)
            body = b"" if empty else (ODD_PNG if odd else GRID_PNG)
            status, headers = 200, [("Content-Type", "image/png")]
        elif parts[1] in ("0_0.png", "0_1.png", "0_2.png", "0_3.png") and asked - job["born"] >= CTL["finish_ms"] + shot_ms:
            status, body, headers = 200, SHOT_PNGS[int(parts[1][2])], [("Content-Type", "image/png")]
        else:
            status, body, headers = 404, b"Not Found", [("Content-Type", "text/plain"), ("Cache-Control", "max-age=3600")]
        self.send(status, body, cors + headers)
        with LOCK:
            entry["status"] = status
            entry["end"] = now_ms()

    do_GET = do_POST = do_HEAD = do_OPTIONS = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--tls-dir")
    opts = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if not opts.plain:
        folder = opts.tls_dir or tempfile.mkdtemp(prefix="mj-double-tls-")
        cert, key = make_tls(folder)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("MJ_DOUBLE %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
