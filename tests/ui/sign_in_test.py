#!/usr/bin/env python3
"""The sign-in screens under Xvfb against the stand-in account service on loopback.

Usage: sign_in_test.py TRELVO_EXE SCREENSHOT_DIR
"""
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

from xwin import Fail, Window, bind_keysyms, check, run, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "..", "account", "fake_service.py")
DEEP = (0x0e, 0x13, 0x1c)
RED = (0xff, 0x5c, 0x6c)
PASSWORD = "correct horse 42"


class Service:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="trelvo-svc-")
        self.proc = subprocess.Popen([sys.executable, SERVICE, self.dir], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.dir, "port")
        wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), "the stand-in service")
        self.base = "https://127.0.0.1:" + open(port_file).read().strip()
        self.ctx = ssl.create_default_context(cafile=os.path.join(self.dir, "ca.pem"))

    def control(self, settings):
        req = urllib.request.Request(self.base + "/__control", data=json.dumps(settings).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(req, context=self.ctx, timeout=10).read()

    def requests(self, path):
        try:
            with open(os.path.join(self.dir, "requests.jsonl")) as f:
                rows = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [r for r in rows if r["path"].startswith(path)]

    def env(self):
        return {"TRELVOHQ_SERVICE_URL": self.base, "TRELVOHQ_SERVICE_KEY": "test-key",
                "TRELVOHQ_SERVICE_CA": os.path.join(self.dir, "ca.pem")}

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def body(row):
    b = row.get("body")
    return json.loads(b) if isinstance(b, str) and b else (b or {})


def fill(w, x, y, text):
    w.click(x, y)
    time.sleep(0.2)
    w.key("ctrl+a")
    time.sleep(0.15)
    w.key("BackSpace")
    time.sleep(0.15)
    if text:
        w.type(text)


# Field centres of the 1280 × 720 window (sign-in form, then the create-account form).
SIGN_IN = {"email": (640, 308), "password": (640, 356), "submit": (640, 409), "create": (509, 450)}


def test_sign_in(exe, x, shots):
    svc = Service()
    w = None
    try:
        svc.control({"reset": True, "users": [{"email": "ana@example.com", "password": PASSWORD, "confirmed": True}]})
        w = Window(exe, x, shots, svc.env())
        fill(w, *SIGN_IN["email"], "  ana@example.com ")
        fill(w, *SIGN_IN["password"], PASSWORD)
        time.sleep(0.5)
        w.shot("sign-in-filled")
        w.click(*SIGN_IN["submit"])
        wait_for(lambda: svc.requests("/auth/v1/token"), "the sign-in request")
        sent = body(svc.requests("/auth/v1/token")[0])
        check(sent.get("email") == "ana@example.com", f"the e-mail sent: {sent.get('email')!r}")
        check(sent.get("password") == PASSWORD, "the password sent")
        # Signed in: the sidebar appears.
        w.wait_pixel(100, 400, DEEP, "the signed-in sidebar")
        w.shot("signed-in")
        check(PASSWORD not in w.log(), "the password reached the log")
    finally:
        if w:
            w.close()
        svc.close()


def test_wrong_password_shows_the_service_sentence(exe, x, shots):
    svc = Service()
    w = None
    try:
        svc.control({"reset": True, "users": [{"email": "ana@example.com", "password": PASSWORD, "confirmed": True}]})
        w = Window(exe, x, shots, svc.env())
        fill(w, *SIGN_IN["email"], "ana@example.com")
        fill(w, *SIGN_IN["password"], "not it")
        w.key("Return")  # Enter in the password field submits
        wait_for(lambda: svc.requests("/auth/v1/token"), "the sign-in request")
        # The fields take their red error outline (left edge of the e-mail field).
        wait_for(lambda: red_outline(w, 640, 284, 296), "the red error outline of the e-mail field")
        w.shot("sign-in-error-service")
    finally:
        if w:
            w.close()
        svc.close()


def red_outline(w, x, y0, y1):
    g = w.grab()
    if g is None:
        return False
    width, _, data = g
    for y in range(y0, y1):
        p = data[(y * width + x) * 3:(y * width + x) * 3 + 3]
        if all(abs(a - b) <= 30 for a, b in zip(p, RED)):
            return True
    return False


def open_create_form(w):
    w.click(*SIGN_IN["create"])
    time.sleep(0.8)


# The create-account form of the 1280 × 720 window.
CREATE = {"first": (534, 239), "last": (744, 239), "email": (640, 287), "password": (640, 335),
          "confirm": (640, 383), "consent": (447, 426)}


def test_create_account_local_checks_and_confirmation(exe, x, shots):
    svc = Service()
    w = None
    try:
        svc.control({"reset": True, "confirm_signup": True})
        w = Window(exe, x, shots, svc.env())
        open_create_form(w)
        w.shot("create-account")
        ticked = False

        def attempt(first, last, email, pw, confirm, tick):
            nonlocal ticked
            for field, text in (("first", first), ("last", last), ("email", email), ("password", pw),
                                ("confirm", confirm)):
                fill(w, *CREATE[field], text)
            if tick != ticked:
                w.click(*CREATE["consent"])
                ticked = tick
            w.click(*CREATE["confirm"])
            w.key("Return")  # Enter in the confirm field submits

        # Each refused case shows its sentence and sends nothing. A grab that fails on a loaded
        # machine is asked again.
        cases = [("   ", "Lee", "ana@example.com", "password", "password", False, "create-error-blank-name"),
                 ("Ana", "Lee", "ana@example", "password", "password", True, "create-error-email"),
                 ("Ana", "Lee", "ana@example.com", "pässwör", "pässwör", True, "create-error-short-password"),
                 ("Ana", "Lee", "ana@example.com", "password", "passw0rd", True, "create-error-mismatch"),
                 ("Ana", "Lee", "ana@example.com", "password", "password", False, "create-error-consent")]
        for *fields, shot in cases:
            attempt(*fields)
            try:
                wait_for(lambda: red_outline(w, 640, 266, 274), f"{shot}: the error outline", deadline=30, step=0.3)
            finally:
                w.shot(shot)
        check(not svc.requests("/auth/v1/signup"), "a refused form reached the service")
        # Eight spaces pass the local checks; the stand-in asks for confirmation.
        attempt("Ana", "Lee", "ana@example.com", "        ", "        ", True)
        try:
            wait_for(lambda: svc.requests("/auth/v1/signup"), "the sign-up request")
        except Fail:
            print(f"Return sent at {time.strftime('%H:%M:%S')}; requests: {svc.requests('/')}\n--- window log ---\n"
                  + w.log()[-3000:], flush=True)
            raise
        finally:
            w.shot("create-submitted")
        sent = body(svc.requests("/auth/v1/signup")[0])
        check(sent.get("password") == "        ", "the eight-space password")
        check(sent.get("email") == "ana@example.com", f"the e-mail sent: {sent.get('email')!r}")
        names = json.dumps(sent)
        check('"Ana"' in names and '"Lee"' in names and "AnaAna" not in names, f"the names sent: {names}")
        time.sleep(1.5)
        w.shot("check-your-email")
    finally:
        if w:
            w.close()
        svc.close()


def open_link(exe, w, svc, email, claims_email=None):
    """A mailed sign-in link for that account, opened the way the desktop opens one; its tokens.
    claims_email: what the token's payload says instead, as a crafted link's may."""
    issue = {"email": email, "claims_email": claims_email}
    req = urllib.request.Request(svc.base + "/__issue", data=json.dumps(issue).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    t = json.loads(urllib.request.urlopen(req, context=svc.ctx, timeout=10).read())
    link = (f"trelvohq://auth#access_token={t['access_token']}&expires_in=3600&refresh_token={t['refresh_token']}"
            "&token_type=bearer&type=signup")
    subprocess.run([exe, link], env=w.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return t


def frames_alike(a, b):
    """Two grabs that differ in no more than a text caret's worth of pixels."""
    if a is None or b is None or a[:2] != b[:2]:
        return False
    return sum(1 for i in range(0, len(a[2]), 3) if a[2][i:i + 3] != b[2][i:i + 3]) < 400


# The question's buttons in the 1280 × 720 window.
QUESTION = {"yes": (549, 395), "no": (729, 395)}
ACCENT = (0x4f, 0xd8, 0xff)
PANEL = (0x14, 0x1a, 0x26)


def question_shown(w):
    """Yes, and the gap before No: no other signed-out screen has both there."""
    g = w.grab()
    near = lambda p, rgb: p is not None and all(abs(a - b) <= 8 for a, b in zip(p, rgb))
    return g is not None and near(w.pixel_of(g, 500, 385), ACCENT) and near(w.pixel_of(g, 639, 385), PANEL)


def wait_question(w, svc, what):
    try:
        wait_for(lambda: question_shown(w), what)
    except Fail:
        account = os.path.join(w.home, "TrelvoHQ", "account.json")
        signed_in = json.load(open(account)).get("email") if os.path.exists(account) else None
        print(f"lookups: {len(svc.requests('/auth/v1/user'))}; signed in as: {signed_in}; "
              f"screen: {w.shot('link-question-missing')}\n--- window log ---\n{w.log()[-3000:]}", flush=True)
        raise


def test_a_link_the_window_did_not_ask_for_asks_first(exe, x, shots):
    svc = Service()
    w = None
    try:
        svc.control({"reset": True})
        w = Window(exe, x, shots, svc.env())
        fill(w, *SIGN_IN["email"], "ana@example.com")
        w.click(640, 660)  # away from the fields, so no caret blinks
        time.sleep(0.8)
        before = w.grab()
        home = os.path.join(w.home, "TrelvoHQ")
        tokens = open_link(exe, w, svc, "mallory@example.com")
        wait_question(w, svc, "the question about the link")
        w.shot("link-question")
        check(not os.path.exists(os.path.join(home, "pending-login.json")), "the link's file stayed")
        check(len(svc.requests("/auth/v1/user")) == 1, "the link's account was not looked up once")
        check(not svc.requests("/rest/v1/"), "the link was used before the answer")
        w.click(*QUESTION["no"])
        w.move(640, 660)  # No sits over the form's Sign in button: its hover is not a change
        wait_for(lambda: frames_alike(w.grab(), before), "the sign-in form as it was")
        time.sleep(1.0)
        w.shot("link-question-no")
        check(frames_alike(w.grab(), before), "No changed the window")
        check(not os.path.exists(os.path.join(home, "account.json")), "No signed in all the same")
        check(len(svc.requests("/auth/v1/user")) == 1 and not svc.requests("/rest/v1/"), "No used the link")
        log = w.log()
        check(tokens["access_token"] not in log and tokens["refresh_token"] not in log, "a token reached the log")
    finally:
        if w:
            w.close()
        svc.close()


def test_a_link_after_a_sign_up_from_this_window_is_taken_at_once(exe, x, shots):
    svc = Service()
    w = None
    try:
        svc.control({"reset": True, "confirm_signup": True})
        w = Window(exe, x, shots, svc.env())
        open_create_form(w)
        for field, text in (("first", "Ana"), ("last", "Lee"), ("email", "ana@example.com"),
                            ("password", PASSWORD), ("confirm", PASSWORD)):
            fill(w, *CREATE[field], text)
        w.click(*CREATE["consent"])
        w.click(*CREATE["confirm"])
        w.key("Return")
        wait_for(lambda: svc.requests("/auth/v1/signup"), "the sign-up request")
        home = os.path.join(w.home, "TrelvoHQ")
        mark = os.path.join(home, "link-asked.json")
        wait_for(lambda: os.path.exists(mark), "the mark of the mail sent")
        with open(mark) as f:
            check(json.load(f).get("email") == "ana@example.com", "the mark names the address the mail went to")
        # Meanwhile a web page opens a link of another account, whose token's payload claims
        # the address the mail went to: the window asks, naming the account the service knows.
        theirs = open_link(exe, w, svc, "attacker@evil.example", claims_email="ana@example.com")
        wait_question(w, svc, "the question about a web page's link")
        w.move(1100, 650)
        time.sleep(0.5)
        w.shot("link-question-with-mark")
        check(not os.path.exists(os.path.join(home, "account.json")), "a web page's link signed in unasked")
        check(os.path.exists(mark), "a web page's link took the mark of the mail")
        w.click(*QUESTION["no"])
        wait_for(lambda: not question_shown(w), "the question gone after No")
        check(not os.path.exists(os.path.join(home, "account.json")), "No signed in all the same")
        open_link(exe, w, svc, "ana@example.com")
        w.wait_pixel(100, 400, DEEP, "the signed-in sidebar")
        w.shot("link-after-sign-up")
        with open(os.path.join(home, "account.json")) as f:
            check(json.load(f).get("email") == "ana@example.com", "the account signed in")
        check(not os.path.exists(mark), "the mark stayed after its link")
        log = w.log()
        check(theirs["access_token"] not in log and theirs["refresh_token"] not in log, "a token reached the log")
    finally:
        if w:
            w.close()
        svc.close()


def clipboard(w, text):
    """xclip holding `text` on the clipboard, checked there; it ends once the window has read it.
    The window reads the clipboard when it takes the keys, which on a slow frame is after the next
    paste is on it: xclip serves two reads, the check's and the window's."""
    clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "2", "-quiet"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=w.env)
    clip.stdin.write(text.encode())
    clip.stdin.close()
    try:
        wait_for(lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=w.env, capture_output=True,
                                        timeout=15).stdout == text.encode(), f"{text!r} on the clipboard")
    except Fail:
        end(clip)
        raise
    return clip


def end(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def paste(w, text):
    """Ctrl+V with `text` on the clipboard; returns once the window has read it."""
    clip = clipboard(w, text)
    try:
        w.key("ctrl+v")
        wait_for(lambda: clip.poll() is not None, f"the window to take the paste of {text!r}", deadline=90)
    finally:
        end(clip)


def test_other_scripts_typed_into_a_field_show(exe, x, shots):
    """Cyrillic and Han typed into a field are drawn as themselves, not as the "?" of glyphs
    the font atlas lacks: the field looks other than with four "?" typed in it. They reach the
    service as typed, each paste once, though the first Han makes the window rebuild its fonts."""
    svc = Service()
    svc.control({"reset": True, "confirm_signup": True})
    w = Window(exe, x, shots, svc.env())
    try:
        bind_keysyms(x.display, ["U0416"])
        open_create_form(w)

        def typed(text):
            fill(w, *CREATE["first"], "")
            # Cyrillic typed key by key; Han, which no keyboard map of the X server holds,
            # pasted as an input method hands it over.
            for ch in text:
                if ord(ch) < 0x3000:
                    w.key(f"U{ord(ch):04X}")
                else:
                    paste(w, ch)
                time.sleep(0.6)
            w.click(1100, 400)  # beside the form: no caret, no hover
            time.sleep(0.8)
            g = w.grab()
            check(g is not None, "no screen grab")
            cx, cy = CREATE["first"]
            return [w.pixel_of(g, cx + dx, cy + dy) for dy in range(-10, 11) for dx in range(-90, 91)]
        marks = typed("???")
        other = typed("Ж汉字")
        path = w.shot("create-other-scripts")
        check(other != marks, f"the typed Cyrillic and Han show as \"?\" ({path})")
        for field, text in (("last", "Lee"), ("email", "ana@example.com"), ("password", "password"),
                            ("confirm", "password")):
            fill(w, *CREATE[field], text)
        w.click(*CREATE["consent"])
        w.click(*CREATE["confirm"])
        w.key("Return")
        wait_for(lambda: svc.requests("/auth/v1/signup"), "the sign-up request")
        names = json.dumps(body(svc.requests("/auth/v1/signup")[0]), ensure_ascii=False)
        check('"Ж汉字"' in names, f"the names sent: {names}")
    finally:
        w.close()
        svc.close()


def test_keys_a_paste_and_a_click_in_one_slow_frame(exe, x, shots):
    """Typing, a paste, a click in another field and typing there, all come while the window
    draws one slow frame (it is stopped meanwhile, so they wait for it together): the paste
    lands after the typing in the first field, and only what came after the click goes to the
    second. The names reach the service as typed."""
    svc = Service()
    svc.control({"reset": True, "confirm_signup": True})
    w = Window(exe, x, shots, svc.env())
    clip = None
    try:
        open_create_form(w)
        fill(w, *CREATE["first"], "")
        time.sleep(0.5)
        clip = clipboard(w, "na")
        os.kill(w.proc.pid, signal.SIGSTOP)
        try:
            w.type("An")
            w.key("ctrl+v")
            w.click(*CREATE["last"])
            w.type("Lee")
        finally:
            os.kill(w.proc.pid, signal.SIGCONT)
        for field, text in (("email", "ana@example.com"), ("password", "password"), ("confirm", "password")):
            fill(w, *CREATE[field], text)
        w.click(*CREATE["consent"])
        w.click(*CREATE["confirm"])
        w.key("Return")
        sent = lambda: svc.requests("/auth/v1/signup")
        wait_for(lambda: sent() or red_outline(w, 640, 266, 274), "the sign-up request or the form's refusal")
        shot = w.shot("create-one-slow-frame")
        read = "read" if clip.poll() is not None else "not read"
        check(sent(), f"the form was refused, a name left blank (the paste {read}; {shot})")
        names = body(sent()[0]).get("data", {})
        check(names == {"first_name": "Anna", "last_name": "Lee"}, f"the names sent: {names} (the paste {read})")
    finally:
        if clip:
            end(clip)
        w.close()
        svc.close()


if __name__ == "__main__":
    exe, shots = sys.argv[1], sys.argv[2]
    sys.exit(run([test_sign_in, test_wrong_password_shows_the_service_sentence,
                  test_create_account_local_checks_and_confirmation,
                  test_a_link_the_window_did_not_ask_for_asks_first,
                  test_a_link_after_a_sign_up_from_this_window_is_taken_at_once,
                  test_other_scripts_typed_into_a_field_show, test_keys_a_paste_and_a_click_in_one_slow_frame],
                 exe, shots))
