"""A small HTTPS server for the updater's end-to-end tests.

    python3 https_static.py ROOT CERT KEY LOG

Serves the files below ROOT on 127.0.0.1 at a free port, which it prints on
its first line of output, and appends "GET <path> <User-Agent>" to LOG for
every request. With CERT and KEY both "-" it serves plain HTTP instead.

Two kinds of answer stand in for hostile servers:
- a path whose file NAME has a companion NAME.redirect is answered with a
  302 to the address written in that companion;
- a path that begins with /endless is answered with a body that never ends
  (a JSON object that never closes), until the client goes away;
- a path that begins with /trickle is answered with one byte every 20
  seconds, until the client goes away.
"""

import http.server
import os
import ssl
import sys
import time
import urllib.parse


def main():
    root, cert, key, log = sys.argv[1:5]

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def log_message(self, format, *args):
            pass

        def do_GET(self):
            with open(log, "a") as f:
                f.write(f"GET {self.path} {self.headers.get('User-Agent', '')}\n")
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith("/endless"):
                return self.endless()
            if path.startswith("/trickle"):
                return self.trickle()
            redirect = os.path.join(root, path.lstrip("/") + ".redirect")
            if os.path.isfile(redirect):
                with open(redirect) as f:
                    target = f.read().strip()
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            super().do_GET()

        def endless(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                self.wfile.write(b'{"build": 99, "notes": "')
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            self.close_connection = True

        def trickle(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(20)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
