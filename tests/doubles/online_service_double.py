#!/usr/bin/env python3
"""The maker's online service as the page's client reaches it, for tests: real account state
behind "/v1/auth/" (captcha, register, login, me, logout, password recovery; tokens issued and
revoked, 401 with "AUTH_INVALID" or "AUTH_REQUIRED"), the public provider-line routes, "/health",
the provider reference data ("/v1/providers/recommendations" {providers}, "/v1/public/aji-prices"
{rows, updatedAt}, "/v1/public/provider-models?provider=" {models, updatedAt}: empty lists until
the test sets them as routes), and every other "/v1/..." route answered from a table the test sets. Every request is recorded.

Prints one line "ONLINE_SERVICE <port>" once it listens on 127.0.0.1; ends when its standard
input closes.

"/v1/sync/backups" (POST {manifest}, GET, "/latest", "/delete": one backup per account, under a
quota), "/v1/sync/secrets" (POST {name, value}, GET, "/restore" {name}, "/delete" {name?}),
"/v1/telemetry" (batches kept) and "/v1/telemetry/forget" {deviceId} ({deleted, account}).
A route set in the table answers instead of any of these.

GRS platform compute (signed-in accounts; 401 "AUTH_REQUIRED" otherwise): GET "/v1/compute/key"
answers HTTP 200 with business failures in the body: {key, keyStatus, mode, message,
bananaPoints, retryAfter, pausedReason, balanceCached, allocation}; a fresh sub-key
"grs-sub-<n>-<hex>" per request unless the state says "no_balance", "paused" or
"create_failed" (or the points are used up: "no_balance"), and no key while the account's
recorded mode is "byok". POST "/v1/compute/byok" {mode: "proxy" | "byok"} records the account's
mode ({ok, mode}). POST "/v1/compute/refill" {attempts} takes attempts × pointsPerAttempt from
the banana points ({ok, attempts, remaining}). GET "/v1/points" {balances: {banana, common}}.

Card codes: POST "/v1/points/redeem" {code} (signed in) takes a code set by
POST /__double/redeem-codes {"codes": {code: {common, banana}}} once; its common points go to
the account, its banana points to the banana balance; any other code answers 400
"REDEEM_CODE_INVALID".

"/v1/auth/verification/request" {channel, target} and ".../confirm" {channel, code} verify the
signed-in account's e-mail or phone; the code is in the reply only with "--dev".

Control routes for the test (not recorded):
  GET  /__double/requests              the recorded requests, oldest first
  GET  /__double/captchas              {captcha id: answer} of the captchas not yet used
  GET  /__double/tokens                {token: e-mail} of the live tokens
  POST /__double/accounts  {email, password, displayName?, share_activity? (default true)}
                                       adds an account
  POST /__double/revoke    {email}     revokes every token of that account
  GET  /__double/backups | secrets | telemetry   what the sync and telemetry routes hold
  POST /__double/quota     {bytes}     the backup size limit ("BACKUP_QUOTA_EXCEEDED" above it)
  POST /__double/routes    {"routes": {"GET /v1/points": {"status", "json", "delay"}}}
                                       answers for other routes; a key may carry a query
                                       ("GET /v1/public/provider-endpoints?provider=aji")
  GET  /__double/compute               the compute state, the recorded modes, the issued keys and
                                       the refills
  POST /__double/compute   {keyStatus, message, bananaPoints, retryAfter, pausedReason,
                            balanceCached, allocation, pointsPerAttempt, refill, holdKey}
                                       merged into the compute state; `refill` replaces the
                                       refill answer; `holdKey` keeps every key request waiting
                                       until "/__double/compute/release"
  POST /__double/compute/release       answers the key requests held so far
  POST /__double/worker    {"answer": {...}, "silent": bool, "progress": {...}}
                                       the GPU worker's answer to "/v1/execute" (silent: it
                                       never answers) and the progress the task query shows

Paid tasks without a table entry: POST "/v1/tasks" keeps one task per idempotency key
({created: false} for a key seen before), GET "/v1/tasks/{id}", POST
"/v1/tasks/{id}/execution-ticket" (a one-use ticket for the worker on this same server),
"/v1/tasks/{id}/cancel"; the worker's POST "/v1/execute" takes each ticket once.
POST "/v1/tasks/quote" for the route "dlss" answers {estimate: {points: 1}}.

Detail upscaling: GET "/v1/dlss/availability" (signed in) answers {available, workerUrl} with the
address set by POST /__double/dlss {workerUrl}; POST /__double/dlss {dropTaskReply: true} makes
the next POST "/v1/tasks" record its task and close the connection without a reply (once).

The assistant: GET "/v1/assistant/status" {enabled, balance, minPoints, model, spentToday,
capPoints, pricing}; POST "/v1/assistant/chat/completions" (401 "AUTH_REQUIRED" without a
session) answers the next scripted reply {text?, calls? [tool names], charged?, code?, status?} in the OpenAI form
with "lumivander" {charged, balance, spentToday, capPoints}, or for a `code` an error status
(402 unless given) with {code, error}; POST "/v1/public/helpdesk/chat" {deviceId, messages}
answers {ok, reply} and keeps the messages; GET "/v1/public/helpdesk/kb?q=" answers {items}.
  POST /__double/assistant {status: {...}, replies: [...], helpdesk: {ok, reply}}  merged/queued
  GET  /__double/assistant             the state, the queued replies and the help-desk chats
"""
import json
import os
import random
import secrets
import sys
import threading
import time

# "--dev": answers as a development service does (verification codes in the reply).
DEV_MODE = "--dev" in sys.argv[1:]
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
STATE = {
    "accounts": {},      # e-mail → {id, email, password, displayName}
    "tokens": {},        # token → e-mail
    "captchas": {},      # id → answer
    "recovery": {},      # e-mail → code
    "verification": {},  # e-mail → (channel, code)
    "backups": {},       # account id → {manifest, bytes, updatedAt}
    "secrets": {},       # account id → {name: value}
    "quota_bytes": 2 * 1024 * 1024,
    "telemetry": [],     # batches as received
    "routes": {},        # "METHOD /path[?query]" → {status, json, delay}
    "requests": [],
    "next_id": 1,
    "tasks": {},         # id → task
    "keys": {},          # idempotency key → task id
    "tickets": {},       # ticket → task id (unused)
    "worker": {"answer": None, "silent": False, "progress": None},
    "dlss": {"workerUrl": "", "dropTaskReply": False},
    # GRS platform compute: one quota for the double, modes per account.
    "compute": {"keyStatus": "ok", "message": "", "bananaPoints": 1000, "retryAfter": "", "pausedReason": "",
                "balanceCached": None, "allocation": None, "pointsPerAttempt": 10, "refill": None, "holdKey": False},
    "compute_modes": {},   # account id → "proxy" | "byok"
    "compute_keys": [],    # sub-keys issued, oldest first
    "refills": [],         # {account, attempts}
    "assistant": {"enabled": True, "balance": 500, "minPoints": 1, "model": "deepseek-flash", "spentToday": 3,
                  "capPoints": 200, "pricing": {"input": 4, "output": 16}},
    "assistant_replies": [],
    "helpdesk": {"ok": True, "reply": "这是免费咨询的回答。"},
    "helpdesk_chats": [],
    # Card codes: code → {common, banana} until redeemed; common points per account.
    "redeem_codes": {},
    "common_points": {},
}
KEY_RELEASE = threading.Event()
KEY_STATUS_FAILURES = ("no_balance", "paused", "create_failed")


def public_account(a):
    return {"id": a["id"], "email": a["email"], "displayName": a.get("displayName", ""), "share_activity": a.get("share_activity", False),
            "email_verified_at": a.get("email_verified_at"), "phone_verified_at": a.get("phone_verified_at")}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fail(self, status, code, message):
        self.send_json(status, {"ok": False, "code": code, "message": message})

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if not raw:
            return {}
        try:
            return json.loads(raw)
        except ValueError:
            return {"__raw": raw.decode("utf-8", "replace")}

    def bearer(self):
        h = self.headers.get("Authorization") or ""
        return h[7:] if h.startswith("Bearer ") else ""

    def take_captcha(self, data):
        cid, answer = str(data.get("captchaId") or ""), str(data.get("captcha") or "")
        with LOCK:
            expected = STATE["captchas"].pop(cid, None)
        # One attempt per captcha, right or wrong.
        return expected is not None and expected == answer.strip()

    def account_of_token(self):
        token = self.bearer()
        with LOCK:
            email = STATE["tokens"].get(token) if token else None
            return (STATE["accounts"].get(email) if email else None), token

    def issue(self, email):
        token = "tok-" + secrets.token_hex(16)
        with LOCK:
            STATE["tokens"][token] = email
        return token

    def handle_any(self):
        url = urlsplit(self.path)
        path, query = url.path, url.query
        data = self.body() if self.command in ("POST", "PUT", "PATCH", "DELETE") else {}
        if path.startswith("/__double/"):
            return self.control(path, data)
        with LOCK:
            STATE["requests"].append({
                "method": self.command, "path": path, "query": {k: v[0] for k, v in parse_qs(query).items()},
                "authorization": self.headers.get("Authorization") or "", "body": data,
            })
        if path.startswith("/v1/auth/"):
            return self.auth(path, data)
        if path == "/health":
            return self.send_json(200, {"ok": True, "version": "test", "build": "double", "service": "k4-backend"})
        with LOCK:
            route = STATE["routes"].get(self.command + " " + path + ("?" + query if query else "")) or STATE["routes"].get(self.command + " " + path)
        if route is None and path == "/v1/dlss/availability":
            account, _ = self.account_of_token()
            if account is None:
                return self.fail(401, "AUTH_REQUIRED", "请先登录平台账号")
            with LOCK:
                url = STATE["dlss"]["workerUrl"]
            return self.send_json(200, {"available": bool(url), "workerUrl": url})
        if route is None and self.assistant(path, data):
            return None
        if route is None and self.tasks(path, data):
            return None
        if route is None and self.redeem(path, data):
            return None
        if route is None and self.compute(path, data):
            return None
        if route is None and self.sync_and_telemetry(path, data):
            return None
        if route is None:
            if path == "/v1/public/provider-endpoints":
                return self.send_json(200, {"urls": []})
            # Accounts share their activity by default: the presence report is taken and counted.
            if path == "/v1/community/presence" and self.command == "POST":
                return self.send_json(200, {"ok": True, "state": str(data.get("state") or "")})
            # The reference data an older service had not published yet: nothing, never invented.
            if path == "/v1/providers/recommendations":
                return self.send_json(200, {"providers": []})
            if path == "/v1/public/aji-prices":
                return self.send_json(200, {"rows": [], "updatedAt": "2026-01-01T00:00:00Z"})
            if path == "/v1/public/provider-models":
                return self.send_json(200, {"models": [], "updatedAt": "2026-01-01T00:00:00Z"})
            return self.fail(404, "NOT_FOUND", "没有这个接口")
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        return self.send_json(int(route.get("status", 200)), route.get("json", {}))

    def assistant(self, path, data):
        if path == "/v1/assistant/status" and self.command == "GET":
            account, _ = self.account_of_token()
            if account is None:
                self.fail(401, "AUTH_REQUIRED", "请先登录平台账号")
                return True
            with LOCK:
                self.send_json(200, dict(STATE["assistant"]))
            return True
        if path == "/v1/assistant/chat/completions" and self.command == "POST":
            account, _ = self.account_of_token()
            if account is None:
                self.fail(401, "AUTH_REQUIRED", "请先登录平台账号")
                return True
            with LOCK:
                reply = STATE["assistant_replies"].pop(0) if STATE["assistant_replies"] else {}
                a = STATE["assistant"]
                if reply.get("code"):
                    body = {"code": reply["code"], "error": {"message": reply.get("message") or reply["code"]}}
                    status = int(reply.get("status") or 402)
                else:
                    charged = int(reply.get("charged") or 0)
                    a["balance"] -= charged
                    a["spentToday"] += charged
                    message = {"role": "assistant", "content": reply.get("text") or ("" if reply.get("calls") else "平台的回答。")}
                    if reply.get("calls"):
                        message["tool_calls"] = [{"id": "call_%d" % i, "type": "function", "function": {"name": n, "arguments": "{}"}}
                                                 for i, n in enumerate(reply["calls"])]
                    body = {"choices": [{"index": 0, "message": message}],
                            "usage": {"total_tokens": 9},
                            "lumivander": {"charged": charged, "balance": a["balance"], "spentToday": a["spentToday"], "capPoints": a["capPoints"]}}
                    status = 200
            self.send_json(status, body)
            return True
        if path == "/v1/public/helpdesk/chat" and self.command == "POST":
            with LOCK:
                STATE["helpdesk_chats"].append(data)
                answer = dict(STATE["helpdesk"])
            self.send_json(200, answer)
            return True
        if path == "/v1/public/helpdesk/kb" and self.command == "GET":
            self.send_json(200, {"items": []})
            return True
        return False

    def tasks(self, path, data):
        parts = path.strip("/").split("/")
        if path == "/v1/tasks" and self.command == "POST":
            key = str(data.get("idempotencyKey") or "")
            with LOCK:
                if key and key in STATE["keys"]:
                    task = STATE["tasks"][STATE["keys"][key]]
                    self.send_json(200, {"created": False, "task": task})
                    return True
                tid = "task-%d" % STATE["next_id"]
                STATE["next_id"] += 1
                task = {"id": tid, "status": "charged", "billing_state": "charged", "idempotencyKey": key, "requestedCount": data.get("requestedCount"),
                        "workflowParameters": data.get("workflowParameters") or {}, "estimate": {"points": data.get("expectedPoints"), "executionParameters": {}},
                        "outputs": []}
                STATE["tasks"][tid] = task
                if key:
                    STATE["keys"][key] = tid
                drop = STATE["dlss"].get("dropTaskReply")
                STATE["dlss"]["dropTaskReply"] = False
            if drop:
                # The charge is made, its reply lost on the way.
                self.close_connection = True
                self.connection.shutdown(2)
                return True
            self.send_json(200, {"created": True, "task": task})
            return True
        if path == "/v1/tasks/quote" and self.command == "POST" and data.get("route") == "dlss":
            self.send_json(200, {"estimate": {"points": 1}})
            return True
        if len(parts) >= 3 and parts[:2] == ["v1", "tasks"]:
            with LOCK:
                task = STATE["tasks"].get(parts[2])
                if task is None:
                    return False
                if len(parts) == 3 and self.command == "GET":
                    out = dict(task)
                    if STATE["worker"].get("progress"):
                        out["progress"] = STATE["worker"]["progress"]
                    self.send_json(200, {"task": out})
                    return True
                if len(parts) == 4 and parts[3] == "execution-ticket":
                    ticket = "tk-" + secrets.token_hex(12)
                    STATE["tickets"][ticket] = task["id"]
                    host = self.headers.get("Host")
                    self.send_json(200, {"workerUrl": "http://%s" % host, "ticket": ticket})
                    return True
                if len(parts) == 4 and parts[3] == "cancel":
                    task["status"] = "cancelled"
                    self.send_json(200, {"task": task})
                    return True
            return False
        if path == "/v1/execute" and self.command == "POST":
            with LOCK:
                tid = STATE["tickets"].pop(str(data.get("ticket") or ""), None)
                worker = dict(STATE["worker"])
            if tid is None:
                self.fail(403, "TICKET_INVALID", "执行票据无效或已用过")
                return True
            if worker.get("silent"):
                # A worker that never answers: the client's time-out or cancel ends the wait.
                try:
                    while self.rfile.read(1):
                        pass
                except OSError:
                    pass
                return True
            self.send_json(200, worker.get("answer") or {"ok": True, "results": [], "errors": []})
            return True
        return False

    def redeem(self, path, data):
        """POST "/v1/points/redeem" {code}: a card code set by the test is good once; its common
        points go to the account, its banana points to the shared banana balance."""
        if not (self.command == "POST" and path == "/v1/points/redeem"):
            return False
        account, _ = self.account_of_token()
        if not account:
            self.fail(401, "AUTH_REQUIRED", "请先登录")
            return True
        code = str(data.get("code") or "").strip()
        with LOCK:
            value = STATE["redeem_codes"].pop(code, None)
            if value is not None:
                aid = account["id"]
                STATE["common_points"][aid] = STATE["common_points"].get(aid, 0) + int(value.get("common") or 0)
                STATE["compute"]["bananaPoints"] = int(STATE["compute"]["bananaPoints"] or 0) + int(value.get("banana") or 0)
        if value is None:
            self.fail(400, "REDEEM_CODE_INVALID", "卡密不对或已经用过")
            return True
        self.send_json(200, {"ok": True, "added": {"common": int(value.get("common") or 0), "banana": int(value.get("banana") or 0)}})
        return True

    def compute(self, path, data):
        """The GRS sub-key, the key source the account uses, the attempts report and the points."""
        routes = {("GET", "/v1/compute/key"), ("POST", "/v1/compute/byok"), ("POST", "/v1/compute/refill"), ("GET", "/v1/points")}
        if (self.command, path) not in routes:
            return False
        account, _ = self.account_of_token()
        if not account:
            self.fail(401, "AUTH_REQUIRED", "请先登录")
            return True
        aid = account["id"]
        if path == "/v1/compute/byok":
            mode = data.get("mode")
            if mode not in ("proxy", "byok"):
                self.fail(400, "COMPUTE_MODE_INVALID", "mode 只能是 proxy 或 byok")
                return True
            with LOCK:
                STATE["compute_modes"][aid] = mode
            self.send_json(200, {"ok": True, "mode": mode})
            return True
        if path == "/v1/points":
            with LOCK:
                points = STATE["compute"]["bananaPoints"]
                common = STATE["common_points"].get(aid, 0)
            self.send_json(200, {"balances": {"banana": points, "common": common}})
            return True
        if path == "/v1/compute/refill":
            attempts = data.get("attempts")
            if not isinstance(attempts, int) or isinstance(attempts, bool) or attempts < 0:
                self.fail(400, "ATTEMPTS_INVALID", "attempts 要是不小于 0 的整数")
                return True
            with LOCK:
                c = STATE["compute"]
                STATE["refills"].append({"account": aid, "attempts": attempts})
                c["bananaPoints"] = max(0, int(c["bananaPoints"] or 0) - attempts * int(c["pointsPerAttempt"] or 0))
                answer = dict(c["refill"]) if c["refill"] else {"ok": True, "attempts": attempts, "remaining": c["bananaPoints"]}
            self.send_json(200, answer)
            return True
        with LOCK:
            hold = STATE["compute"]["holdKey"]
            release = KEY_RELEASE
        # A held request waits for the test's release; the bound keeps a forgotten one from
        # outliving its test.
        if hold:
            release.wait(120)
        with LOCK:
            c = dict(STATE["compute"])
            mode = STATE["compute_modes"].get(aid, "")
            status = c["keyStatus"]
            if status not in KEY_STATUS_FAILURES and int(c["bananaPoints"] or 0) <= 0:
                status = "no_balance"
            answer = {"key": "", "keyStatus": status, "mode": mode, "message": c["message"], "bananaPoints": c["bananaPoints"],
                      "retryAfter": c["retryAfter"], "pausedReason": c["pausedReason"], "balanceCached": c["balanceCached"],
                      "allocation": c["allocation"]}
            if mode == "byok":
                answer.update(keyStatus="byok", message=c["message"] or "这个账号记录的是自带 Key")
            elif status not in KEY_STATUS_FAILURES:
                answer["key"] = "grs-sub-%d-%s" % (len(STATE["compute_keys"]) + 1, secrets.token_hex(6))
                STATE["compute_keys"].append(answer["key"])
        self.send_json(200, answer)
        return True

    def sync_and_telemetry(self, path, data):
        """One backup and a set of encrypted-at-rest key copies per account; telemetry batches
        kept per device until deleted."""
        if path.startswith("/v1/sync/"):
            account, _ = self.account_of_token()
            if not account:
                self.fail(401, "AUTH_REQUIRED", "请先登录")
                return True
            aid = account["id"]
            with LOCK:
                backups, secrets_ = STATE["backups"], STATE["secrets"].setdefault(aid, {})
                if path == "/v1/sync/backups" and self.command == "POST":
                    manifest = data.get("manifest")
                    size = len(json.dumps(manifest, ensure_ascii=False).encode())
                    if size > STATE["quota_bytes"]:
                        self.fail(413, "BACKUP_QUOTA_EXCEEDED", "云备份超过容量上限")
                        return True
                    backups[aid] = {"manifest": manifest, "bytes": size, "updatedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
                    self.send_json(200, {"ok": True, "bytes": size, "updatedAt": backups[aid]["updatedAt"]})
                    return True
                if path == "/v1/sync/backups" and self.command == "GET":
                    b = backups.get(aid)
                    self.send_json(200, {"backup": None if b is None else {"bytes": b["bytes"], "updatedAt": b["updatedAt"]}})
                    return True
                if path == "/v1/sync/backups/latest":
                    b = backups.get(aid)
                    if b is None:
                        self.fail(404, "BACKUP_NOT_FOUND", "云端没有备份")
                    else:
                        self.send_json(200, {"manifest": b["manifest"], "updatedAt": b["updatedAt"]})
                    return True
                if path == "/v1/sync/backups/delete":
                    backups.pop(aid, None)
                    self.send_json(200, {"ok": True})
                    return True
                if path == "/v1/sync/secrets" and self.command == "POST":
                    name = str(data.get("name") or "")
                    if not name or not isinstance(data.get("value"), str):
                        self.fail(400, "SECRET_INVALID", "Key 不对")
                        return True
                    secrets_[name] = data["value"]
                    self.send_json(200, {"ok": True, "name": name})
                    return True
                if path == "/v1/sync/secrets" and self.command == "GET":
                    self.send_json(200, {"secrets": [{"name": n} for n in sorted(secrets_)]})
                    return True
                if path == "/v1/sync/secrets/restore":
                    name = str(data.get("name") or "")
                    if name not in secrets_:
                        self.fail(404, "SECRET_NOT_FOUND", "云端没有这项 Key")
                    else:
                        self.send_json(200, {"name": name, "value": secrets_[name]})
                    return True
                if path == "/v1/sync/secrets/delete":
                    name = str(data.get("name") or "")
                    if name:
                        secrets_.pop(name, None)
                    else:
                        secrets_.clear()
                    self.send_json(200, {"ok": True})
                    return True
            return False
        if path == "/v1/telemetry" and self.command == "POST":
            with LOCK:
                STATE["telemetry"].append(data)
            self.send_json(200, {"ok": True, "accepted": len(data.get("events") or [])})
            return True
        if path == "/v1/telemetry/forget" and self.command == "POST":
            device = str(data.get("deviceId") or "")
            account, _ = self.account_of_token()
            with LOCK:
                keep, gone, by_account = [], 0, False
                for batch in STATE["telemetry"]:
                    mine = str(batch.get("deviceId") or "") == device
                    if mine:
                        gone += len(batch.get("events") or [])
                    else:
                        keep.append(batch)
                STATE["telemetry"] = keep
                by_account = account is not None
            self.send_json(200, {"ok": True, "deleted": gone, "account": by_account})
            return True
        return False

    def auth(self, path, data):
        if path == "/v1/auth/captcha" and self.command == "POST":
            cid = "cap-" + secrets.token_hex(6)
            answer = "%04d" % random.randint(0, 9999)
            with LOCK:
                STATE["captchas"][cid] = answer
            # The picture carries a script and a handler, as a hostile or broken service could:
            # a page that shows it as an image never runs them.
            svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40" onload="window.__captchaRan=1">'
                   '<script>window.__captchaRan=1</script><text x="10" y="28">%s</text></svg>') % answer
            return self.send_json(200, {"id": cid, "svg": svg})
        if path == "/v1/auth/register" and self.command == "POST":
            if not self.take_captcha(data):
                return self.fail(400, "CAPTCHA_INVALID", "验证码不对")
            email = str(data.get("email") or "").strip().lower()
            with LOCK:
                if email in STATE["accounts"]:
                    exists = True
                else:
                    exists = False
                    STATE["accounts"][email] = {"id": "acc-%d" % STATE["next_id"], "email": email,
                                                "password": str(data.get("password") or ""), "displayName": str(data.get("displayName") or "")}
                    STATE["next_id"] += 1
                account = STATE["accounts"][email]
            if exists:
                return self.fail(409, "ACCOUNT_EXISTS", "这个邮箱已经注册过了")
            return self.send_json(200, {"accessToken": self.issue(email), "account": public_account(account)})
        if path == "/v1/auth/login" and self.command == "POST":
            if not self.take_captcha(data):
                return self.fail(400, "CAPTCHA_INVALID", "验证码不对")
            email = str(data.get("email") or "").strip().lower()
            with LOCK:
                account = STATE["accounts"].get(email)
            if not account or account["password"] != str(data.get("password") or ""):
                return self.fail(401, "LOGIN_FAILED", "邮箱或密码不对")
            return self.send_json(200, {"accessToken": self.issue(email), "account": public_account(account)})
        if path == "/v1/auth/me" and self.command == "GET":
            token = self.bearer()
            if not token:
                return self.fail(401, "AUTH_REQUIRED", "请先登录")
            with LOCK:
                email = STATE["tokens"].get(token)
                account = STATE["accounts"].get(email) if email else None
            if not account:
                return self.fail(401, "AUTH_INVALID", "登录已失效，请重新登录")
            return self.send_json(200, {"account": public_account(account)})
        if path == "/v1/auth/logout" and self.command == "POST":
            with LOCK:
                STATE["tokens"].pop(self.bearer(), None)
            return self.send_json(200, {"ok": True})
        if path == "/v1/auth/recovery/request" and self.command == "POST":
            email = str(data.get("email") or "").strip().lower()
            code = "%06d" % random.randint(0, 999999)
            with LOCK:
                STATE["recovery"][email] = code
            return self.send_json(200, {"delivery": "email", "devCode": code, "message": "验证码已发到邮箱"})
        if path == "/v1/auth/verification/request" and self.command == "POST":
            account, _ = self.account_of_token()
            if not account:
                return self.fail(401, "AUTH_REQUIRED", "请先登录")
            channel = str(data.get("channel") or "")
            if channel not in ("email", "phone") or not str(data.get("target") or "").strip():
                return self.fail(400, "VERIFICATION_TARGET_INVALID", "验证对象不对")
            code = "%06d" % random.randint(0, 999999)
            with LOCK:
                STATE["verification"][account["email"]] = (channel, code)
            # The code travels in the answer only when the double runs as a development service.
            if DEV_MODE:
                return self.send_json(200, {"delivery": "development", "devCode": code})
            return self.send_json(200, {"delivery": channel})
        if path == "/v1/auth/verification/confirm" and self.command == "POST":
            account, _ = self.account_of_token()
            if not account:
                return self.fail(401, "AUTH_REQUIRED", "请先登录")
            with LOCK:
                want = STATE["verification"].get(account["email"])
                ok = want is not None and want == (str(data.get("channel") or ""), str(data.get("code") or ""))
                if ok:
                    STATE["verification"].pop(account["email"], None)
                    account[want[0] + "_verified_at"] = "2026-12-17T00:00:00Z"
            if not ok:
                return self.fail(400, "VERIFICATION_CODE_INVALID", "验证码不对或已过期")
            return self.send_json(200, {"account": public_account(account)})
        if path == "/v1/auth/recovery/confirm" and self.command == "POST":
            email = str(data.get("email") or "").strip().lower()
            with LOCK:
                ok = STATE["recovery"].get(email) == str(data.get("code") or "") and email in STATE["accounts"]
                if ok:
                    STATE["recovery"].pop(email, None)
                    STATE["accounts"][email]["password"] = str(data.get("newPassword") or "")
                    # A reset signs out every device.
                    for t in [t for t, e in STATE["tokens"].items() if e == email]:
                        del STATE["tokens"][t]
            if not ok:
                return self.fail(400, "RECOVERY_CODE_INVALID", "验证码不对或已过期")
            return self.send_json(200, {"message": "密码已重置，请重新登录"})
        return self.fail(404, "NOT_FOUND", "没有这个接口")

    def control(self, path, data):
        global KEY_RELEASE
        with LOCK:
            if path == "/__double/requests":
                return self.send_json(200, STATE["requests"])
            if path == "/__double/backups":
                return self.send_json(200, STATE["backups"])
            if path == "/__double/secrets":
                return self.send_json(200, STATE["secrets"])
            if path == "/__double/telemetry":
                return self.send_json(200, STATE["telemetry"])
            if path == "/__double/quota":
                STATE["quota_bytes"] = int(data.get("bytes") or 0)
                return self.send_json(200, {"bytes": STATE["quota_bytes"]})
            if path == "/__double/captchas":
                return self.send_json(200, STATE["captchas"])
            if path == "/__double/tokens":
                return self.send_json(200, STATE["tokens"])
            if path == "/__double/accounts":
                email = str(data.get("email") or "").strip().lower()
                STATE["accounts"][email] = {"id": data.get("id") or "acc-%d" % STATE["next_id"], "email": email,
                                            "password": str(data.get("password") or ""), "displayName": str(data.get("displayName") or ""),
                                            "share_activity": data.get("share_activity", True)}
                STATE["next_id"] += 1
                return self.send_json(200, public_account(STATE["accounts"][email]))
            if path == "/__double/revoke":
                email = str(data.get("email") or "").strip().lower()
                gone = [t for t, e in STATE["tokens"].items() if e == email]
                for t in gone:
                    del STATE["tokens"][t]
                return self.send_json(200, {"revoked": len(gone)})
            if path == "/__double/compute" and self.command == "GET":
                return self.send_json(200, {"compute": STATE["compute"], "modes": STATE["compute_modes"],
                                            "keys": STATE["compute_keys"], "refills": STATE["refills"]})
            if path == "/__double/compute":
                allowed = {k: v for k, v in data.items() if k in STATE["compute"]}
                if allowed.get("holdKey") and not STATE["compute"]["holdKey"]:
                    KEY_RELEASE = threading.Event()
                STATE["compute"].update(allowed)
                return self.send_json(200, STATE["compute"])
            if path == "/__double/compute/release":
                KEY_RELEASE.set()
                STATE["compute"]["holdKey"] = False
                return self.send_json(200, STATE["compute"])
            if path == "/__double/dlss":
                STATE["dlss"].update({k: v for k, v in data.items() if k in STATE["dlss"]})
                return self.send_json(200, STATE["dlss"])
            if path == "/__double/worker":
                STATE["worker"].update(data)
                return self.send_json(200, STATE["worker"])
            if path == "/__double/assistant" and self.command == "GET":
                return self.send_json(200, {"status": STATE["assistant"], "replies": STATE["assistant_replies"],
                                            "helpdesk": STATE["helpdesk"], "chats": STATE["helpdesk_chats"]})
            if path == "/__double/assistant":
                STATE["assistant"].update(data.get("status") or {})
                STATE["assistant_replies"].extend(data.get("replies") or [])
                STATE["helpdesk"].update(data.get("helpdesk") or {})
                return self.send_json(200, {"ok": True})
            if path == "/__double/redeem-codes":
                STATE["redeem_codes"].update(data.get("codes") or {})
                return self.send_json(200, {"codes": len(STATE["redeem_codes"])})
            if path == "/__double/routes":
                STATE["routes"].update(data.get("routes") or {})
                return self.send_json(200, {"routes": len(STATE["routes"])})
        return self.fail(404, "NOT_FOUND", "no such control route")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ONLINE_SERVICE %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
