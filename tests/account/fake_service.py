#!/usr/bin/env python3
"""A stand-in for the hosted account service, on loopback, for the account tests.

Usage: fake_service.py DIR
Makes a test CA and a server certificate for 127.0.0.1 and localhost in DIR, listens on
a free port of 127.0.0.1 and writes it to DIR/port when ready. Every request except the
control calls is appended to DIR/requests.jsonl (method, path, headers, body).

It speaks the calls the program makes under /auth/v1/ and /rest/v1/: password and
refresh-token grants (refresh tokens rotate: each one works once), sign-up (with or
without confirmation), recover, resend, the current user, the app_config rows and the
start_session / end_session procedures. Its refusals have the shapes of the real servers:
{"code": 400, "error_code": ..., "msg": ...} from the auth paths, {"error": ...,
"error_description": ...} from their OAuth checks, and {"code": "PGRST303", "details": null,
"hint": null, "message": "JWT expired"} with status 401 from the REST paths.
POST /__control takes a JSON object:
  reset: true            forget users, tokens, settings and the request log
  api_key                the key every request must carry (default "test-key")
  users                  [{email, password, confirmed, banned}]; a known e-mail takes the
                         fields given, keeping the others
  delete_users           [email]: the accounts are gone, with their refresh tokens
  end_sessions           {email: "expired" | "inactivity" | "newer_login"}: the server ended
                         that user's sessions so far (timebox, inactivity, a newer sign-in)
  confirm_signup         sign-up answers with the user and no tokens
  expires_in             lifetime of issued tokens (default 3600); access tokens expire
  rotate_refresh         false: a refresh keeps the refresh token (default true)
  min_password           shortest password sign-up takes (default 6)
  password_characters    sign-up wants lower and upper case letters and digits
  pwned_passwords        [password]: sign-up refuses them as leaked
  email_provider_disabled  e-mail sign-in and sign-up are turned off
  captcha                every sign-in, sign-up and mail request wants a captcha token (and
                         has none)
  authorized_emails      [email]: sign-up and mails only for these addresses
  network, links         values of the app_config rows (absent: no row)
  session                reply of start_session (default {"tunnel_ip": "10.66.0.9", "prefix": 24})
  peer_cmd, peer_delay   after start_session, run peer_cmd (a list; "{key}" is the device's
                         public key, "{ip}" the tunnel address) after peer_delay seconds
  overrides              [{path, status, body, headers, delay, times}]: a request whose path
                         starts with `path` gets this reply instead (times: how often; absent
                         means always); "PORT" in a header value becomes the server's port
POST /__issue {email, claims_email} gives a fresh token pair for that user (as a mailed link
carries); claims_email, when given, is the address the token's payload claims instead.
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
import uuid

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
        self.access = {}      # access token -> (email, session id, end of life)
        self.refresh = {}     # live refresh token -> (email, session id)
        self.spent = set()    # refresh tokens already used
        self.ended = {}       # session id -> why the server ended it
        self.deleted = set()  # e-mail addresses of deleted accounts

    def apply(self, ctl):
        if ctl.get("reset"):
            self.reset()
        for k, v in ctl.items():
            if k not in ("reset", "delete_users", "end_sessions"):
                self.cfg[k] = v
        for u in ctl.get("users", []):
            self.users.setdefault(u["email"], {}).update(u)
        for email in ctl.get("delete_users", []):
            self.users.pop(email, None)
            self.deleted.add(email)
            self.refresh = {rt: v for rt, v in self.refresh.items() if v[0] != email}
        for email, why in ctl.get("end_sessions", {}).items():
            for owner, sid in list(self.refresh.values()) + [(a[0], a[1]) for a in self.access.values()]:
                if owner == email:
                    self.ended[sid] = why

    def issue(self, email, rt=None, sid=None, claims_email=None):
        sid = sid or "s-" + secrets.token_hex(6)
        # JWT-shaped, as the real service's: the payload names the account's address, unchecked
        # by anyone but the service.
        claims = json.dumps({"sub": user_id(email), "email": claims_email or email, "session_id": sid})
        claims = base64.urlsafe_b64encode(claims.encode()).decode().rstrip("=")
        at = "at-" + secrets.token_hex(12) + "." + claims + ".sig"
        rt = rt or "rt-" + secrets.token_hex(12)
        self.access[at] = (email, sid, time.time() + self.cfg["expires_in"])
        self.refresh[rt] = (email, sid)
        return {"access_token": at, "token_type": "bearer", "expires_in": self.cfg["expires_in"],
                "refresh_token": rt, "user": self.user_record(email)}

    def user_record(self, email):
        """A user as the auth server shows one: GET /auth/v1/user and the grants' `user`."""
        u = self.users.get(email, {})
        at = "2026-01-01T00:00:00Z"
        meta = dict(u.get("data") or {})
        meta.update({"email": email, "email_verified": u.get("confirmed", True), "phone_verified": False,
                     "sub": user_id(email)})
        return {"id": user_id(email), "aud": "authenticated", "role": "authenticated", "email": email,
                "email_confirmed_at": at if u.get("confirmed", True) else None, "phone": "",
                "confirmed_at": at if u.get("confirmed", True) else None, "last_sign_in_at": at,
                "app_metadata": {"provider": "email", "providers": ["email"]}, "user_metadata": meta,
                "identities": [{"identity_id": str(uuid.uuid5(uuid.NAMESPACE_URL, "identity:" + email)),
                                "id": user_id(email), "user_id": user_id(email),
                                "identity_data": {"email": email, "sub": user_id(email)}, "provider": "email",
                                "last_sign_in_at": at, "created_at": at, "updated_at": at, "email": email}],
                "created_at": at, "updated_at": at, "is_anonymous": False}


def user_id(email):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "user:" + str(email)))


def err(status, code, msg=None):
    body = {"code": status, "error_code": code}
    if msg:
        body["msg"] = msg
    return status, body


def oauth_err(error, description):
    return 400, {"error": error, "error_description": description}


def rest_err(code, message):
    return 401, {"code": code, "details": None, "hint": None, "message": message}


ENDED = {"expired": "Invalid Refresh Token: Session Expired",
         "inactivity": "Invalid Refresh Token: Session Expired (Inactivity)",
         "newer_login": "Invalid Refresh Token: Session Expired (Revoked by Newer Login)"}


def refresh_grant(st, rt):
    if not rt:
        return oauth_err("invalid_request", "refresh_token required")
    if not rt.startswith("rt-"):
        return err(400, "validation_failed", "Invalid Refresh Token: Not Issued By This Server")
    if rt in st.spent:
        return err(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")
    if rt not in st.refresh:
        return err(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found")
    email, sid = st.refresh[rt]
    if st.users.get(email, {}).get("banned"):
        return err(400, "user_banned", "Invalid Refresh Token: User Banned")
    if sid in st.ended:
        return err(400, "session_expired", ENDED[st.ended[sid]])
    del st.refresh[rt]
    if not st.cfg.get("rotate_refresh", True):
        return 200, st.issue(email, rt, sid)
    st.spent.add(rt)
    return 200, st.issue(email, sid=sid)


def weak_reasons(cfg, password):
    reasons = []
    if len(password) < cfg.get("min_password", 6):
        reasons.append("length")
    if cfg.get("password_characters") and not (any(c.islower() for c in password) and
                                               any(c.isupper() for c in password) and
                                               any(c.isdigit() for c in password)):
        reasons.append("characters")
    if password in cfg.get("pwned_passwords", []):
        reasons.append("pwned")
    return reasons


def weak_password(cfg, reasons):
    if "length" in reasons:
        msg = "Password should be at least %d characters." % cfg.get("min_password", 6)
    elif "characters" in reasons:
        msg = ("Password should contain at least one character of each: abcdefghijklmnopqrstuvwxyz, "
               "ABCDEFGHIJKLMNOPQRSTUVWXYZ, 0123456789.")
    else:
        msg = "Password is known to be weak and easy to guess, please choose a different one."
    return 422, {"code": 422, "error_code": "weak_password", "msg": msg, "weak_password": {"reasons": reasons}}


def refused_request(st, route, query, body):
    """The checks the real auth server makes before a sign-in, sign-up or mail."""
    password_grant = route == "/auth/v1/token" and query.get("grant_type") == ["password"]
    if not (password_grant or route in ("/auth/v1/signup", "/auth/v1/recover", "/auth/v1/resend")):
        return None
    if st.cfg.get("captcha"):  # the program solves no captcha, so it never has a token to send
        return err(400, "captcha_failed", "captcha protection: request disallowed (no captcha response)")
    if st.cfg.get("email_provider_disabled") and route in ("/auth/v1/token", "/auth/v1/signup"):
        return (err(400, "email_provider_disabled", "Email logins are disabled") if password_grant
                else err(422, "email_provider_disabled", "Email signups are disabled"))
    allowed = st.cfg.get("authorized_emails")
    if allowed is not None and not password_grant and body.get("email") not in allowed:
        return err(400, "email_address_not_authorized",
                   "Email address %s cannot be used as it is not authorized" % json.dumps(body.get("email")))
    return None


def auth_call(st, route, query, body):
    refused = refused_request(st, route, query, body)
    if refused:
        return refused
    if route == "/auth/v1/token" and query.get("grant_type") == ["password"]:
        u = st.users.get(body.get("email"))
        if not u or u.get("password") != body.get("password"):
            return err(400, "invalid_credentials", "Invalid login credentials")
        if not u.get("confirmed", True):
            return err(400, "email_not_confirmed", "Email not confirmed")
        if u.get("banned"):
            return err(400, "user_banned", "User is banned")
        return 200, st.issue(u["email"])
    if route == "/auth/v1/token" and query.get("grant_type") == ["refresh_token"]:
        return refresh_grant(st, body.get("refresh_token"))
    if route == "/auth/v1/signup":
        email = body.get("email")
        if email in st.users:
            return err(422, "user_already_exists", "User already registered")
        reasons = weak_reasons(st.cfg, str(body.get("password", "")))
        if reasons:
            return weak_password(st.cfg, reasons)
        confirmed = not st.cfg["confirm_signup"]
        st.users[email] = {"email": email, "password": body.get("password"), "confirmed": confirmed,
                           "data": body.get("data")}
        if not confirmed:
            return 200, {"id": email, "email": email, "confirmation_sent_at": "now"}
        return 200, st.issue(email)
    if route in ("/auth/v1/recover", "/auth/v1/resend"):
        return 200, {}
    return None


def bearer(st, headers):
    """The access token's (email, session id, end of life), or None when the header has no token of ours."""
    h = headers.get("authorization", "")
    return st.access.get(h[len("Bearer "):]) if h.startswith("Bearer ") else None


def current_user(st, headers):
    """GET /auth/v1/user as the auth server answers it."""
    tok = bearer(st, headers)
    if tok is None:
        return err(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is malformed")
    email, sid, end = tok
    if time.time() >= end:
        return err(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token has invalid claims: "
                   "token is expired")
    if email in st.deleted:
        return err(403, "user_not_found", "User from sub claim in JWT does not exist")
    if sid in st.ended:
        return err(403, "session_not_found", "Session from session_id claim in JWT does not exist")
    return 200, st.user_record(email)


def rest_user(st, headers):
    """The e-mail the REST server takes from the bearer token, or its refusal."""
    tok = bearer(st, headers)
    if tok is None:
        return None, rest_err("PGRST301", "JWT cryptographic operation failed")
    if time.time() >= tok[2]:
        return None, rest_err("PGRST303", "JWT expired")
    return tok[0], None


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
        return current_user(st, headers)
    if method == "GET" and route == "/rest/v1/app_config":
        key = (query.get("key") or [""])[0].removeprefix("eq.")
        return 200, ([{"value": st.cfg[key]}] if key in st.cfg else [])
    if method == "POST" and route.startswith("/rest/v1/rpc/"):
        email, refused = rest_user(st, headers)
        if refused:
            return refused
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
                    return self.reply(200, st.issue(body.get("email"), claims_email=body.get("claims_email")))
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
