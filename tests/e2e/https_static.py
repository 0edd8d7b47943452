"""A small HTTPS server for the updater's end-to-end tests.

    python3 https_static.py ROOT CERT KEY LOG

Serves the files below ROOT on 127.0.0.1 at a free port, which it prints on
its first line of output, and appends "GET <path> <User-Agent>" to LOG for
every request.
"""

import http.server
import os
import ssl
import sys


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
            super().do_GET()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
