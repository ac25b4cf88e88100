#!/usr/bin/env python3
"""A small HTTPS server on loopback for tests.

Usage: https_server.py DIR ROUTES.json
Makes a test CA and a server certificate for 127.0.0.1 and localhost in DIR, listens
on a free port of 127.0.0.1, writes "PORT" to DIR/port when ready, and answers each
path from ROUTES (a JSON object: path -> {"status", "body", "headers", "delay"}, or instead
of "body" "file" (a file's bytes) or "size" (that many bytes, byte i being i % 251, streamed)).
Every request is appended to DIR/requests.jsonl (method, path, headers, body).
A path "/echo" answers with the request's headers as JSON.
"""
import http.server, json, os, ssl, subprocess, sys, threading, time

def make_certs(d):
    ca_key, ca_crt = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, crt = os.path.join(d, "srv.key"), os.path.join(d, "srv.csr"), os.path.join(d, "srv.pem")
    ext = os.path.join(d, "ext.cnf")
    q = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
                    "-out", ca_crt, "-days", "2", "-subj", "/CN=Trelvo Test CA"], **q)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=localhost"], **q)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext], **q)
    return crt, key

def serve_https(d, handler, on_port=None):
    """Serves `handler` over TLS on a free port of 127.0.0.1 with a certificate made in d,
    and writes the port to d/port once it listens."""
    crt, key = make_certs(d)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    srv.daemon_threads = True
    port = srv.server_address[1]
    if on_port:
        on_port(port)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(os.path.join(d, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
    srv.serve_forever()

PATTERN = bytes(i % 251 for i in range(251 * 4096))

def stream_pattern(out, size):
    """Writes `size` bytes where byte i is i % 251, a piece at a time."""
    sent = 0
    while sent < size:
        n = min(len(PATTERN), size - sent)
        out.write(PATTERN[:n])
        sent += n

def main():
    d, routes_file = sys.argv[1], sys.argv[2]
    with open(routes_file) as f:
        routes = json.load(f)
    lock = threading.Lock()
    port = 0

    def on_port(p):
        nonlocal port
        port = p

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *a): pass
        def handle_any(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
            with lock, open(os.path.join(d, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": body}) + "\n")
            if self.path == "/echo":
                r = {"status": 200, "body": json.dumps({k.lower(): v for k, v in self.headers.items()})}
            else:
                r = routes.get(self.path, {"status": 404, "body": ""})
            if r.get("delay"):
                time.sleep(r["delay"])
            if "size" in r:
                out, size = None, r["size"]
            elif "file" in r:
                with open(r["file"], "rb") as f:
                    out = f.read()
                size = len(out)
            else:
                out = r.get("body", "")
                out = (out if isinstance(out, str) else json.dumps(out)).encode()
                size = len(out)
            self.send_response(r.get("status", 200))
            for k, v in r.get("headers", {}).items():
                self.send_header(k, v.replace("PORT", str(port)))
            self.send_header("Content-Length", str(size))
            self.end_headers()
            try:
                if out is None:
                    stream_pattern(self.wfile, size)
                else:
                    self.wfile.write(out)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True  # the client stopped reading, as it may
        do_GET = do_POST = do_PUT = handle_any

    serve_https(d, H, on_port)

if __name__ == "__main__":
    main()
