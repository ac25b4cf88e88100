#!/usr/bin/env python3
"""A stored session the service has ended, in the real window under Xvfb: the stand-in
account service refuses its refresh as the real server does (expired, revoked by a newer
sign-in, banned user, a refresh token it never issued), and the window signs the user out
and shows the sign-in screen with the sentence.

Usage: session_end_window_test.py TRELVO_EXE SCREENSHOT_DIR
"""
import json
import os
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sign_in_test import SIGN_IN, Service, red_outline  # noqa: E402
from xwin import Window, check, run, wait_for  # noqa: E402

DEEP = (0x0e, 0x13, 0x1c)
EMAIL = "ana@example.com"
PASSWORD = "correct horse 42"


def issue(svc, email):
    req = urllib.request.Request(svc.base + "/__issue", data=json.dumps({"email": email}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    return json.loads(urllib.request.urlopen(req, context=svc.ctx, timeout=10).read())


def stored_session(refresh_token, access_token="at-stored"):
    """Fills a home folder with a session whose access token has run out, so the window refreshes at once."""
    def prepare(home):
        data = os.path.join(home, "TrelvoHQ")
        os.makedirs(data, mode=0o700, exist_ok=True)
        path = os.path.join(data, "account.json")
        with open(path, "w") as f:
            json.dump({"access_token": access_token, "refresh_token": refresh_token,
                       "expires_at": int(time.time()) - 30, "email": EMAIL}, f, indent=2)
        os.chmod(path, 0o600)
    return prepare


# How the stand-in comes to refuse the session, as the real server would.
CASES = [
    ("expired", lambda svc: svc.control({"end_sessions": {EMAIL: "expired"}}), None),
    ("revoked", lambda svc: svc.control({"end_sessions": {EMAIL: "newer_login"}}), None),
    ("banned", lambda svc: svc.control({"users": [{"email": EMAIL, "banned": True}]}), None),
    ("foreign-token", lambda svc: None, "v1.foreign-refresh-token"),
]


def run_case(exe, x, shots, name, end_it, foreign):
    svc = Service()
    w = None
    try:
        svc.control({"reset": True, "users": [{"email": EMAIL, "password": PASSWORD, "confirmed": True}]})
        tokens = issue(svc, EMAIL)
        end_it(svc)
        w = Window(exe, x, shots, svc.env(),
                   prepare=stored_session(foreign or tokens["refresh_token"], tokens["access_token"]))
        account = os.path.join(w.home, "TrelvoHQ", "account.json")
        wait_for(lambda: svc.requests("/auth/v1/token?grant_type=refresh_token"), f"{name}: the refresh")
        wait_for(lambda: not os.path.exists(account), f"{name}: account.json removed (signed out)")
        # The sign-in screen, its e-mail field outlined with the service's sentence below.
        wait_for(lambda: red_outline(w, SIGN_IN["email"][0], 284, 296), f"{name}: the sign-in screen with the sentence")
        check(w.pixel(100, 400) != DEEP, f"{name}: the signed-in sidebar is still shown")
        w.shot(f"session-ended-{name}")
        check(not svc.requests("/rest/v1/"), f"{name}: the window went on loading for an ended session")
        check(tokens["refresh_token"] not in w.log(), f"{name}: the refresh token reached the log")
    finally:
        if w:
            w.close()
        svc.close()


def make_test(name, end_it, foreign):
    def test(exe, x, shots):
        run_case(exe, x, shots, name, end_it, foreign)
    test.__name__ = "test_session_" + name.replace("-", "_")
    return test


if __name__ == "__main__":
    exe, shots = sys.argv[1], sys.argv[2]
    sys.exit(run([make_test(*c) for c in CASES], exe, shots))
