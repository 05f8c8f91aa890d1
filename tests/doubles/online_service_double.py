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
  GET  /__double/recovery              {e-mail: code} of the password recovery codes sent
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

The course service under "/v1/teach/" (see the "Course service" block): roles per account,
questions with an updates cursor and `changed`, teacher presence and heartbeats, class
sessions and files, upload tickets taken from an intake storage double, statistics.
  POST /__double/teach {roles, missing, down, hold, stats, template, courses, storage,
                        intakeUrl, defaults, keepDays, nextUpload, teacherStatus, dailyLimit,
                        todayUsed, session, sessions, banned, questions: [...], files: [...]}
                                       merged into the course state; questions and files are
                                       merged by id and count as changed; "missing" answers
                                       404 everywhere, "down" cuts every request off, "hold"
                                       is a list of paths whose answers wait for the release
  POST /__double/teach/release         answers the held requests
  GET  /__double/teach                 the course state
"""
import base64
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
from urllib.request import Request, urlopen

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


# ── Course service ("/v1/teach/") ───────────────────────────────────────────────────────
# Its own state behind its own lock, so a held course request never blocks the other routes.
TEACH_LOCK = threading.Lock()
TEACH = {
    "roles": {}, "missing": False, "down": False, "hold": [], "release": threading.Event(), "heldAnswered": 0,
    "seq": 0, "next": 1, "heartbeats": 0,
    "teacherStatus": {"state": "online", "label": "在线", "office": {"label": "每天 10:00–19:00", "open": True}},
    "template": {
        "confirmText": "我把问题说清楚了", "imageMaxMb": 20,
        "common": [{"key": "title", "label": "一句话说问题", "type": "text", "min": 4, "max": 40, "hint": "比如：液化后脸变形", "example": "双曲线后皮肤发灰"}],
        "categories": [
            {"id": "technique", "name": "修图手法", "fields": [{"key": "detail", "label": "具体哪一步", "type": "textarea", "min": 10, "max": 500, "example": "第三步中性灰时…"},
                                                           {"key": "lesson", "label": "哪节课", "type": "lesson"}],
             "images": [{"role": "source", "label": "原图", "min": 0, "tip": "没修之前的图"}], "auto": []},
            {"id": "software", "name": "软件问题", "desc": "", "fields": [{"key": "what", "label": "发生了什么", "type": "textarea", "min": 5}],
             "images": [], "auto": ["appVersion", "diagnostics"]},
        ],
    },
    "courses": [{"id": "c1", "name": "人像精修", "lessons": [{"id": "l1", "label": "第 1 课 · 中性灰"}]},
                {"id": "c2", "name": "商业调色", "lessons": []}],
    "dailyLimit": 5, "todayUsed": {},
    "questions": [],
    "stats": {"replyRate": 0.9, "avgReplyMinutes": 42, "medianReplyMinutes": 30, "solveRate": None, "eligible": 20, "replied": 18,
              "solved": 2, "minSample": 10, "replies30d": 18, "waiting": 2, "note": "只算答疑时间。",
              "days": [{"date": "2026-10-29", "replies": 3, "avgMinutes": 50}, {"date": "2026-10-30", "replies": 0, "avgMinutes": None},
                       {"date": "2026-10-31", "replies": 5, "avgMinutes": 20}]},
    "session": None, "sessions": [], "files": [], "banned": [],
    "storage": {"fresh": True, "free": 500 * 1073741824, "total": 1024 * 1073741824, "level": "ok", "warnGb": 50, "stopGb": 10},
    "intakeUrl": "", "defaults": {"perPerson": 3, "maxPerPerson": 10, "capGb": 20, "maxCapGb": 100}, "keepDays": 30,
    "nextUpload": {}, "uploads": {},
}
TEACH_PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def teach_now():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())


def teach_bump():
    TEACH["seq"] += 1
    return TEACH["seq"]


def teach_public_state():
    with TEACH_LOCK:
        return {k: v for k, v in TEACH.items() if k != "release"}


def teach_control(data):
    with TEACH_LOCK:
        for key in ("roles", "missing", "down", "stats", "template", "courses", "storage", "intakeUrl", "defaults", "keepDays",
                    "nextUpload", "teacherStatus", "dailyLimit", "todayUsed", "session", "sessions", "banned"):
            if key in data:
                TEACH[key] = data[key]
        if "hold" in data:
            TEACH["release"] = threading.Event()
            TEACH["hold"] = list(data["hold"] or [])
        for kind in ("questions", "files"):
            for item in data.get(kind) or []:
                have = next((x for x in TEACH[kind] if x["id"] == item["id"]), None)
                if have is None:
                    have = {"createdAt": teach_now(), "lastActivityAt": teach_now()}
                    TEACH[kind].append(have)
                have.update(item)
                have["seq"] = teach_bump()


def teach_intake(route, body):
    with TEACH_LOCK:
        base = TEACH["intakeUrl"]
    req = Request(base + "/__double/" + route, data=None if body is None else json.dumps(body).encode(),
                  headers={"Content-Type": "application/json"}, method="GET" if body is None else "POST")
    with urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def teach_mask(email):
    name, _, host = email.partition("@")
    return (name[:1] + "***" + name[-1:] if len(name) > 1 else name + "***") + "@" + host


class TeachRoutes:
    """The course routes of the handler: answers from TEACH for the signed-in account."""

    def teach(self, path, query, data):
        with TEACH_LOCK:
            down, missing, hold, release = TEACH["down"], TEACH["missing"], list(TEACH["hold"]), TEACH["release"]
        if down:
            # A network failure as the client sees one: the connection ends without an answer.
            self.close_connection = True
            self.connection.shutdown(2)
            return None
        if missing:
            return self.fail(404, "NOT_FOUND", "没有这个接口")
        account, _ = self.account_of_token()
        if account is None:
            return self.fail(401, "AUTH_REQUIRED", "请先登录")
        if path in hold:
            release.wait(120)
        answer = self.teach_answer(path, query, data, account)
        if path in hold:
            with TEACH_LOCK:
                TEACH["heldAnswered"] += 1
        if answer is None:
            return self.fail(404, "NOT_FOUND", "没有这个接口")
        status, value = answer
        if isinstance(value, bytes):
            self.send_response(status)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(value)))
            self.end_headers()
            self.wfile.write(value)
            return None
        return self.send_json(status, value)

    def teach_answer(self, path, query, data, account):
        aid = account["id"]
        student = {"id": aid, "name": account.get("displayName") or account["email"].split("@")[0],
                   "email": account["email"], "emailMasked": teach_mask(account["email"])}
        with TEACH_LOCK:
            role = TEACH["roles"].get(aid, "none")
            T = TEACH
            if path == "me":
                return 200, {"isTeacher": role == "teacher", "isStudent": role == "student", "teacherStatus": T["teacherStatus"],
                             "template": T["template"], "courses": T["courses"], "dailyLimit": T["dailyLimit"],
                             "todayUsed": T["todayUsed"].get(aid, 0)}
            if role == "none":
                return 403, {"ok": False, "code": "TEACH_NO_ROLE", "message": "不是学员也不是老师"}
            since = int(query.get("since") or 0)
            mine = [q for q in T["questions"] if q.get("account") == aid]
            view = lambda q: {k: v for k, v in q.items() if k not in ("account", "seq")}
            find = lambda lst, i: next((x for x in lst if str(x["id"]) == str(i)), None)
            sess = T["session"]
            if path == "updates":
                out = {"cursor": str(T["seq"]), "teacherStatus": T["teacherStatus"]}
                if role == "teacher":
                    out.update(pending=len([q for q in T["questions"] if q.get("status") in ("submitted", "read")]),
                               changed=[{"id": q["id"], "categoryName": q.get("categoryName", ""), "title": q.get("title", "")}
                                        for q in T["questions"] if q["seq"] > since],
                               classOpen=sess is not None, newFiles=any(f["seq"] > since for f in T["files"]))
                else:
                    out.update(unread=len([q for q in mine if q.get("unread")]),
                               **{"class": {"open": sess is not None, "courseName": sess["courseName"] if sess else ""}},
                               changed=[{"id": q["id"]} for q in mine if q["seq"] > since])
                return 200, out
            if path == "questions":
                return 200, {"questions": [view(q) for q in mine], "todayUsed": T["todayUsed"].get(aid, 0)}
            if path == "questions/one":
                q = find(mine, query.get("id"))
                return (200, {"question": view(q)}) if q else (404, {"ok": False, "code": "NOT_FOUND", "message": "没有这条提问"})
            if path == "stats":
                return 200, T["stats"]
            if path in ("questions/upload", "teacher/upload", "class/submit"):
                if path == "class/submit":
                    if sess is None:
                        return 409, {"ok": False, "code": "CLASS_CLOSED", "message": "老师没在收图"}
                    if aid in T["banned"]:
                        return 403, {"ok": False, "code": "CLASS_BANNED", "message": "这一场你不能再发图了"}
                fid = "f%d" % T["next"]
                T["next"] += 1
                extra = dict(T["nextUpload"])
                T["nextUpload"] = {}
                record = {"id": fid, "name": data.get("name"), "size": data.get("size"), "status": "waiting", "account": aid, "kind": path}
                if path == "class/submit":
                    record.update(student=student, sessionId=sess["id"], courseName=sess["courseName"], createdAt=teach_now(), handled=False, archived=False)
                    T["files"].append(record)
                    record["seq"] = teach_bump()
                else:
                    T.setdefault("attachments", {})[fid] = record
        if path in ("questions/upload", "teacher/upload", "class/submit"):
            up = teach_intake("uploads", {"size": int(data.get("size") or 0), **extra})
            with TEACH_LOCK:
                T["uploads"][fid] = up["id"]
            return 200, {"upload": {"fileId": fid, "ticket": up["ticket"], "uploadUrl": up["uploadUrl"], "statusUrl": up["statusUrl"]}}
        if path == "class/retry":
            with TEACH_LOCK:
                uid = T["uploads"].get(str(data.get("fileId")))
            if uid is None:
                return 404, {"ok": False, "code": "NOT_FOUND", "message": "没有这个文件"}
            up = teach_intake("renew", {"id": uid})
            return 200, {"upload": {"fileId": data.get("fileId"), "ticket": up["ticket"], "uploadUrl": up["uploadUrl"], "statusUrl": up["statusUrl"]}}
        if path in ("class/mine", "class/teacher/files", "class/teacher/state"):
            self.teach_received()
        with TEACH_LOCK:
            return self.teach_rest(path, query, data, aid, role, student)

    def teach_received(self):
        """Files whose bytes are all at the intake count as received and checked."""
        with TEACH_LOCK:
            waiting = [(f, TEACH["uploads"][f["id"]]) for f in TEACH["files"] if f.get("status") == "waiting" and f["id"] in TEACH["uploads"]]
        for f, uid in waiting:
            try:
                got = teach_intake("uploads/" + uid, None)
            except OSError:
                continue
            if got["got"] >= got["size"]:
                with TEACH_LOCK:
                    f["status"] = "ok"
                    f["seq"] = teach_bump()

    def teach_rest(self, path, query, data, aid, role, student):
        T = TEACH
        find = lambda lst, i: next((x for x in lst if str(x["id"]) == str(i)), None)
        view = lambda q: {k: v for k, v in q.items() if k not in ("account", "seq", "kind")}
        sess = T["session"]
        mine = [q for q in T["questions"] if q.get("account") == aid]
        if path == "class/mine":
            items = [view(f) for f in T["files"] if f.get("account") == aid and sess and f.get("sessionId") == sess["id"]]
            return 200, {"open": sess is not None, "courseName": sess["courseName"] if sess else "", "used": len([i for i in items if i["status"] != "withdrawn"]),
                         "perPerson": sess["perPerson"] if sess else 3, "banned": aid in T["banned"], "items": items}
        if path == "class/withdraw":
            f = find(T["files"], data.get("fileId"))
            if not f or f.get("account") != aid:
                return 404, {"ok": False, "code": "NOT_FOUND", "message": "没有这个文件"}
            f["status"] = "withdrawn"
            f["seq"] = teach_bump()
            return 200, {"ok": True}
        if path == "questions/ask":
            used = T["todayUsed"].get(aid, 0)
            if used >= T["dailyLimit"]:
                return 429, {"ok": False, "code": "TEACH_QUOTA", "message": "今天的提问用完了"}
            if data.get("confirm") is not True:
                return 400, {"ok": False, "code": "TEACH_CONFIRM", "message": "没勾选说清楚了"}
            cat = next((c for c in T["template"]["categories"] if c["id"] == data.get("category")), None)
            course = find(T["courses"], data.get("courseId"))
            if not cat or not course:
                return 400, {"ok": False, "code": "TEACH_BAD_ASK", "message": "课程或分类不对"}
            qid = "q%d" % T["next"]
            T["next"] += 1
            fields = data.get("fields") or {}
            atts = T.get("attachments", {})
            images = [{"id": i["id"], "messageId": None, "name": atts.get(i["id"], {}).get("name", ""), "size": atts.get(i["id"], {}).get("size", 0),
                       "status": "ok", "isProject": not str(atts.get(i["id"], {}).get("name", "")).lower().endswith((".jpg", ".jpeg", ".png")),
                       "role": i.get("role"), "thumb": True} for i in data.get("images") or []]
            T["questions"].append({"id": qid, "account": aid, "title": fields.get("title") or cat["name"], "status": "submitted", "source": "software",
                                   "category": cat["id"], "categoryName": cat["name"], "courseId": course["id"], "courseName": course["name"],
                                   "createdAt": teach_now(), "lastActivityAt": teach_now(), "unread": False, "fields": fields,
                                   "auto": data.get("auto") or {}, "images": images, "messages": [], "student": student,
                                   "imageCount": len([i for i in images if not i["isProject"]]), "projectCount": len([i for i in images if i["isProject"]]),
                                   "seq": teach_bump()})
            T["todayUsed"][aid] = used + 1
            return 200, {"message": "提交成功，老师会尽快回复", "id": qid}
        if path in ("questions/followup", "teacher/reply", "questions/solved", "teacher/transfer", "teacher/qarchive"):
            q = find(T["questions"] if role == "teacher" else mine, data.get("id"))
            if path == "teacher/qarchive":
                q = next((x for x in T["questions"] if any(str(i["id"]) == str(data.get("id")) for i in x.get("images", []))), None)
            if q is None:
                return 404, {"ok": False, "code": "NOT_FOUND", "message": "没有这条提问"}
            if path == "questions/followup":
                q["messages"].append({"id": "m%d" % teach_bump(), "role": "student", "author": "我", "content": data.get("content", ""), "createdAt": teach_now()})
                q["status"] = "submitted"
            elif path == "teacher/reply":
                q["messages"].append({"id": "m%d" % teach_bump(), "role": "teacher", "author": "柳青禾老师", "content": data.get("content", ""), "createdAt": teach_now()})
                q.update(status="replied", unread=True, firstReplyAt=q.get("firstReplyAt") or teach_now())
            elif path == "questions/solved":
                q["status"] = "solved"
            elif path == "teacher/transfer":
                q["transferred"] = True
            else:
                for i in q.get("images", []):
                    if str(i["id"]) == str(data.get("id")):
                        i["archived"] = bool(data.get("archived"))
            q["lastActivityAt"] = teach_now()
            q["seq"] = teach_bump()
            return 200, {"ok": True}
        if path in ("questions/original", "teacher/original"):
            pool = T["questions"] if role == "teacher" else mine
            img = next((i for q in pool for i in q.get("images", []) if str(i["id"]) == str(query.get("id"))), None)
            if not img or not img.get("url"):
                return 404, {"ok": False, "code": "NOT_FOUND", "message": "没有这个附件"}
            return 200, {"url": img["url"], "name": img.get("downloadName") or img.get("name"), "size": img.get("size", 0)}
        if path in ("questions/image", "teacher/image"):
            return 200, TEACH_PNG
        if role != "teacher":
            return 403, {"ok": False, "code": "TEACH_TEACHER_ONLY", "message": "只有老师能用"}
        if path == "teacher/questions":
            status = query.get("status", "")
            qs = T["questions"]
            if status == "pending":
                qs = [q for q in qs if q.get("status") in ("submitted", "read")]
            elif status == "solved":
                qs = [q for q in qs if q.get("status") == "solved"]
            if query.get("courseId"):
                qs = [q for q in qs if q.get("courseId") == query["courseId"]]
            if query.get("q"):
                qs = [q for q in qs if query["q"] in q.get("title", "") or query["q"] in json.dumps(q.get("fields", {}), ensure_ascii=False)]
            return 200, {"questions": [view(q) for q in qs], "courses": T["courses"]}
        if path == "teacher/question":
            q = find(T["questions"], query.get("id"))
            return (200, {"question": view(q)}) if q else (404, {"ok": False, "code": "NOT_FOUND", "message": "没有这条提问"})
        if path == "teacher/heartbeat":
            T["heartbeats"] += 1
            return 200, {"teacherStatus": T["teacherStatus"]}
        if path == "teacher/status":
            labels = {"online": "在线", "busy": "忙", "class": "上课中", "away": "离开"}
            if data.get("state") not in labels:
                return 400, {"ok": False, "code": "TEACH_BAD_STATE", "message": "没有这种状态"}
            T["teacherStatus"] = dict(T["teacherStatus"], state=data["state"], label=labels[data["state"]])
            return 200, {"teacherStatus": T["teacherStatus"]}
        if path == "class/teacher/state":
            return 200, self.teach_ctl()
        if path == "class/teacher/files":
            flt = query.get("filter", "pending")
            items = T["files"]
            sid = query.get("sessionId") or (sess["id"] if sess else (T["sessions"][0]["id"] if T["sessions"] else None))
            if flt != "archived" and sid:
                items = [f for f in items if f.get("sessionId") == sid]
            items = [f for f in items if {"pending": not f.get("handled") and f.get("status") != "withdrawn", "handled": f.get("handled"),
                                          "archived": f.get("archived"), "all": True}.get(flt, True)]
            return 200, {"items": [view(f) for f in items], "sessions": T["sessions"]}
        if path.startswith("class/teacher/"):
            action = path[len("class/teacher/"):]
            if action == "open":
                course = find(T["courses"], data.get("courseId"))
                if not course:
                    return 400, {"ok": False, "code": "TEACH_BAD_COURSE", "message": "没有这门课"}
                T["session"] = {"id": "s%d" % teach_bump(), "courseId": course["id"], "courseName": course["name"], "people": 0, "files": 0,
                                "bytes": 0, "perPerson": int(data.get("perPerson") or 3), "capGb": int(data.get("capGb") or 20), "openedAt": teach_now()}
                T["sessions"].insert(0, dict(T["session"]))
            elif action == "close":
                T["session"] = None
            elif action in ("mark", "archive"):
                f = find(T["files"], data.get("fileId"))
                if not f:
                    return 404, {"ok": False, "code": "NOT_FOUND", "message": "没有这个文件"}
                f["handled" if action == "mark" else "archived"] = bool(data.get("handled" if action == "mark" else "archived"))
                f["seq"] = teach_bump()
            elif action in ("ban", "unban"):
                acc = data.get("accountId")
                if action == "ban" and acc not in T["banned"]:
                    T["banned"].append(acc)
                if action == "unban" and acc in T["banned"]:
                    T["banned"].remove(acc)
                for f in T["files"]:
                    if f.get("account") == acc or (f.get("student") or {}).get("id") == acc:
                        f["banned"] = action == "ban"
            else:
                return None
            return 200, self.teach_ctl()
        return None

    def teach_ctl(self):
        T = TEACH
        sess = T["session"]
        if sess:
            files = [f for f in T["files"] if f.get("sessionId") == sess["id"]]
            sess = dict(sess, files=len(files), people=len({(f.get("student") or {}).get("id") for f in files}),
                        bytes=sum(int(f.get("size") or 0) for f in files))
        arch = [f for f in T["files"] if f.get("archived")]
        return {"session": sess, "storage": T["storage"], "intakeUrl": T["intakeUrl"], "courses": T["courses"], "defaults": T["defaults"],
                "archived": {"count": len(arch), "bytes": sum(int(f.get("size") or 0) for f in arch)}, "keepDays": T["keepDays"]}


def public_account(a):
    return {"id": a["id"], "email": a["email"], "displayName": a.get("displayName", ""), "share_activity": a.get("share_activity", False),
            "email_verified_at": a.get("email_verified_at"), "phone_verified_at": a.get("phone_verified_at")}


class Handler(BaseHTTPRequestHandler, TeachRoutes):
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
        if route is None and path.startswith("/v1/teach/"):
            return self.teach(path[len("/v1/teach/"):], {k: v[0] for k, v in parse_qs(query).items()}, data)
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
            if path == "/__double/recovery":
                return self.send_json(200, STATE["recovery"])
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
            if path == "/__double/teach/release":
                TEACH["release"].set()
                TEACH["hold"] = []
                return self.send_json(200, {"ok": True})
            if path == "/__double/teach" and self.command == "GET":
                return self.send_json(200, teach_public_state())
            if path == "/__double/teach":
                teach_control(data)
                return self.send_json(200, teach_public_state())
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
