#!/usr/bin/env python3
"""A stand-in for the hosted account service, on loopback, for the account tests.

Usage: fake_service.py DIR
Makes a test CA and a server certificate for 127.0.0.1 and localhost in DIR, listens on
a free port of 127.0.0.1 and writes it to DIR/port when ready. Every request except the
control calls is appended to DIR/requests.jsonl (method, path, headers, body).

It speaks the calls the program makes under /auth/v1/ and /rest/v1/: password and
refresh-token grants (refresh tokens rotate: each one works once), sign-up (with or
without confirmation), recover, resend, the current user, the app_config rows and the
start_session / end_session procedures. POST /__control takes a JSON object:
  reset: true            forget users, tokens, settings and the request log
  api_key                the key every request must carry (default "test-key")
  users                  [{email, password, confirmed}]
  confirm_signup         sign-up answers with the user and no tokens
  expires_in             lifetime of issued tokens (default 3600)
  rotate_refresh         false: a refresh keeps the refresh token (default true)
  network, links         values of the app_config rows (absent: no row)
  session                reply of start_session (default {"tunnel_ip": "10.66.0.9", "prefix": 24})
  peer_cmd, peer_delay   after start_session, run peer_cmd (a list; "{key}" is the device's
                         public key, "{ip}" the tunnel address) after peer_delay seconds
  overrides              [{path, status, body, headers, delay, times}]: a request whose path
                         starts with `path` gets this reply instead (times: how often; absent
                         means always); "PORT" in a header value becomes the server's port
POST /__issue {email} gives a fresh token pair for that user (as a mailed link carries).
"""
import base64
import http.server
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from https_server import serve_https  # noqa: E402

DEFAULTS = {"api_key": "test-key", "users": [], "confirm_signup": False, "expires_in": 3600,
            "session": {"tunnel_ip": "10.66.0.9", "prefix": 24}, "overrides": []}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.cfg = json.loads(json.dumps(DEFAULTS))
        self.users = {}
        self.access = {}      # access token -> email
        self.refresh = {}     # live refresh token -> email
        self.spent = set()    # refresh tokens already used

    def apply(self, ctl):
        if ctl.get("reset"):
            self.reset()
        for k, v in ctl.items():
            if k != "reset":
                self.cfg[k] = v
        for u in ctl.get("users", []):
            self.users[u["email"]] = dict(u)

    def issue(self, email, rt=None):
        # JWT-shaped, as the real service's: the payload names the account's address.
        claims = base64.urlsafe_b64encode(json.dumps({"email": email}).encode()).decode().rstrip("=")
        at = "at-" + secrets.token_hex(12) + "." + claims + ".sig"
        rt = rt or "rt-" + secrets.token_hex(12)
        self.access[at] = email
        self.refresh[rt] = email
        return {"access_token": at, "token_type": "bearer", "expires_in": self.cfg["expires_in"],
                "refresh_token": rt, "user": {"id": email, "email": email}}


def err(status, code, msg=None):
    body = {"code": status, "error_code": code}
    if msg:
        body["msg"] = msg
    return status, body


def auth_call(st, route, query, body):
    if route == "/auth/v1/token" and query.get("grant_type") == ["password"]:
        u = st.users.get(body.get("email"))
        if not u or u.get("password") != body.get("password"):
            return err(400, "invalid_credentials", "Invalid login credentials")
        if not u.get("confirmed", True):
            return err(400, "email_not_confirmed", "Email not confirmed")
        return 200, st.issue(u["email"])
    if route == "/auth/v1/token" and query.get("grant_type") == ["refresh_token"]:
        rt = body.get("refresh_token")
        if rt in st.spent:
            return err(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")
        email = st.refresh.pop(rt, None)
        if email is None:
            return err(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found")
        if not st.cfg.get("rotate_refresh", True):
            return 200, st.issue(email, rt)
        st.spent.add(rt)
        return 200, st.issue(email)
    if route == "/auth/v1/signup":
        email = body.get("email")
        if email in st.users:
            return err(422, "user_already_exists", "User already registered")
        confirmed = not st.cfg["confirm_signup"]
        st.users[email] = {"email": email, "password": body.get("password"), "confirmed": confirmed,
                           "data": body.get("data")}
        if not confirmed:
            return 200, {"id": email, "email": email, "confirmation_sent_at": "now"}
        return 200, st.issue(email)
    if route in ("/auth/v1/recover", "/auth/v1/resend"):
        return 200, {}
    return None


def user_of(st, headers):
    h = headers.get("authorization", "")
    return st.access.get(h[len("Bearer "):]) if h.startswith("Bearer ") else None


def run_later(delay, cmds):
    def go():
        time.sleep(delay)
        for c in cmds:
            subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    threading.Thread(target=go, daemon=True).start()


def answer(st, method, path, headers, body):
    if headers.get("apikey") != st.cfg["api_key"]:
        return 401, {"message": "Invalid API key"}
    url = urllib.parse.urlsplit(path)
    query = urllib.parse.parse_qs(url.query)
    route = url.path
    if method == "POST" and route.startswith("/auth/v1/"):
        r = auth_call(st, route, query, body)
        if r:
            return r
    if method == "GET" and route == "/auth/v1/user":
        email = user_of(st, headers)
        return (200, {"id": email, "email": email}) if email else err(401, "bad_jwt", "invalid JWT")
    if method == "GET" and route == "/rest/v1/app_config":
        key = (query.get("key") or [""])[0].removeprefix("eq.")
        return 200, ([{"value": st.cfg[key]}] if key in st.cfg else [])
    if method == "POST" and route.startswith("/rest/v1/rpc/"):
        email = user_of(st, headers)
        if not email:
            return err(401, "bad_jwt", "invalid JWT")
        name = route[len("/rest/v1/rpc/"):]
        if name == "start_session":
            reply = st.cfg["session"]
            ip = reply.get("tunnel_ip") if isinstance(reply, dict) else ""
            cmd = st.cfg.get("peer_cmd")
            if cmd:
                fill = lambda a: a.replace("{key}", body.get("p_public_key", "")).replace("{ip}", str(ip))
                cmds = cmd if cmd and isinstance(cmd[0], list) else [cmd]
                run_later(float(st.cfg.get("peer_delay", 0)), [[fill(a) for a in c] for c in cmds])
            return 200, reply
        if name == "end_session":
            return 204, None
    return 404, {"message": "not found"}


def main():
    d = sys.argv[1]
    st = State()
    log_path = os.path.join(d, "requests.jsonl")

    port = 0

    def on_port(p):
        nonlocal port
        port = p

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body, headers=None):
            out = b"" if body is None else (body if isinstance(body, str) else json.dumps(body)).encode()
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v.replace("PORT", str(port)))
            if out:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def handle_any(self):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n).decode("utf-8", "replace") if n else ""
            headers = {k.lower(): v for k, v in self.headers.items()}
            try:
                body = json.loads(raw) if raw else {}
            except ValueError:
                body = {}
            if self.path == "/__control":
                with st.lock:
                    st.apply(body)
                    if body.get("reset"):
                        open(log_path, "w").close()
                return self.reply(200, {})
            if self.path == "/__issue":
                with st.lock:
                    return self.reply(200, st.issue(body.get("email")))
            with st.lock:
                with open(log_path, "a") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path, "headers": headers,
                                        "body": raw}) + "\n")
                over = next((o for o in st.cfg["overrides"] if self.path.startswith(o["path"])
                             and o.get("times", 1) > 0), None)
                if over is not None and "times" in over:
                    over["times"] -= 1
                if over is None:
                    status, out = answer(st, self.command, self.path, headers, body if isinstance(body, dict) else {})
            if over is not None:
                if over.get("delay"):
                    time.sleep(over["delay"])
                return self.reply(over.get("status", 200), over.get("body", ""), over.get("headers"))
            self.reply(status, out)

        do_GET = do_POST = handle_any

    serve_https(d, H, on_port)


if __name__ == "__main__":
    main()
