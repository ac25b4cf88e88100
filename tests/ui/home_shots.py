"""Runs the Home page picture program under a private X server; every state leaves a PNG."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from xwin import XServer  # noqa: E402

NAMES = ["off", "waiting", "connecting", "on", "turning-off", "problem", "picker-glide", "all-games", "valorant", "loading", "scripts", "toast"]


def main():
    exe, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    for n in NAMES:
        p = os.path.join(shots, f"home-{n}.png")
        if os.path.exists(p):
            os.remove(p)
    x = XServer()
    try:
        env = dict(os.environ, DISPLAY=x.display, LIBGL_ALWAYS_SOFTWARE="1")
        r = subprocess.run([exe, shots], env=env, capture_output=True, text=True, timeout=400)
        sys.stdout.write(r.stdout)
        sys.stderr.write(r.stderr)
        if r.returncode != 0:
            print("the picture program failed")
            return 1
    finally:
        x.close()
    missing = [n for n in NAMES if os.path.getsize(os.path.join(shots, f"home-{n}.png")) < 10000]
    if missing:
        print("missing or empty pictures:", missing)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
