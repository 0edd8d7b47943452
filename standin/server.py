#!/usr/bin/env python3
"""Stand-in for the ferrow web app server.

Quorvel is a shell around a local web app server that lives outside this
project. This stand-in answers the same launch contract with just enough
pages for the shell to run out of the box and for end-to-end tests to have
a peer. Standard library only, so it runs wherever python3 does.

Every request is appended to CONFIG_DIR/ferrow-requests.log as
"METHOD PATH[ x-vault-write=VALUE]" and flushed at once, because tests read
that file while the server is still running.
"""

import argparse
import json
import os
import re
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

HTML = "text/html; charset=utf-8"

PAGE2 = b"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Page 2</title>
<style>body{font:14px/1.5 system-ui,sans-serif;margin:24px;color-scheme:light dark}</style>
</head><body><h1>Page 2</h1><p><a id="home-link" href="/">Back to the start page</a></p></body></html>
"""

# Loaded as an iframe by tests: a sub-frame must not be able to reach the
# shell's message bridge, so the outcome of the attempt is reported too.
FRAME = b"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Frame</title></head><body>
<p>Embedded frame</p>
<script>
var posted = false;
try {
  window.webkit.messageHandlers.qv.postMessage({type: "call", id: 99, name: "canUnlock", args: {}});
  posted = true;
} catch (e) {}
fetch("/_event?name=frame&posted=" + posted).catch(function () {});
</script>
</body></html>
"""

SAMPLE_TXT = b"sample download\n"
DATA_BIN = bytes(range(64))


class RequestLog:
    """Append-only request log shared by all handler threads."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8", errors="replace")

    def write(self, line):
        with self._lock:
            if self._file.closed:  # a daemon thread outliving shutdown
                return
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            self._file.close()


class Recordings:
    """The screen-recording API: a recording is opened with an id and the
    file its video goes to, receives its audio in order, and is finished
    with its duration or deleted.

    Everything lives under CONFIG_DIR/recordings/: ID.mp4 (written by the
    shell), ID.pcm (the audio, appended in arrival order) and ID.json (the
    start body, each chunk's arrival time and size, the finish). Tests may
    put {"finish": STATUS, "finishDelay": SECONDS, "audioHang": SECONDS} in
    CONFIG_DIR/ferrow-recording-behaviour.json to make the server refuse the
    finish, answer it late, or hold audio uploads without answering,
    {"startDelay": SECONDS} to open recordings slowly, and
    {"replyId": TEXT, "replyFile": TEXT} to play a hostile server: the start
    reply then names that id (kept as an alias of the recording's own) or
    that file instead.
    """

    # An id is one path segment, percent-encoded by the client.
    PATH = re.compile(r"^/api/screen-recordings(?:/([^/]+)(/audio|/finish)?)?$")
    OWN_ID = re.compile(r"^rec-[0-9]+-[0-9]+$")

    def __init__(self, config_dir):
        self.dir = os.path.join(config_dir, "recordings")
        self.behaviour_file = os.path.join(config_dir, "ferrow-recording-behaviour.json")
        self.lock = threading.Lock()
        self.next = 1
        self.aliases = {}  # a replied id that is not the recording's own -> its own

    def behaviour(self):
        try:
            with open(self.behaviour_file, encoding="utf-8") as f:
                value = json.load(f)
            return value if isinstance(value, dict) else {}
        except (OSError, ValueError):
            return {}

    def meta_path(self, rid):
        return os.path.join(self.dir, rid + ".json")

    def load(self, rid):
        try:
            with open(self.meta_path(rid), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def save(self, meta):
        tmp = self.meta_path(meta["id"]) + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(meta, f)
        os.replace(tmp, self.meta_path(meta["id"]))

    def list(self):
        items = []
        with self.lock:
            try:
                names = sorted(os.listdir(self.dir))
            except OSError:
                names = []
            for name in names:
                if name.endswith(".json"):
                    meta = self.load(name[:-5])
                    if meta and not meta.get("deleted"):
                        items.append({"id": meta["id"], "file": meta["file"], "finished": meta.get("finished", False),
                                      "duration": meta.get("duration"), "audioBytes": meta.get("audioBytes", 0)})
        return items

    def handle(self, handler, method, path, body):
        """Answers one request below /api/screen-recordings; returns
        (status, body, content type)."""
        m = self.PATH.match(path)
        if not m:
            return 404, b"not found\n", "text/plain"
        rid, tail = m.group(1), m.group(2)
        if rid is not None:
            rid = unquote(rid)
            rid = self.aliases.get(rid, rid)
            if not self.OWN_ID.match(rid):
                return 404, b"no such recording\n", "text/plain"
        if rid is None:
            if method == "GET":
                return 200, json.dumps(self.list()).encode(), "application/json"
            if method != "POST":
                return 405, b"method not allowed\n", "text/plain"
            try:
                start = json.loads(body or b"{}")
            except ValueError:
                return 400, b"the body is not JSON\n", "text/plain"
            delay = self.behaviour().get("startDelay")
            if isinstance(delay, (int, float)) and delay > 0:
                time.sleep(delay)
            with self.lock:
                os.makedirs(self.dir, exist_ok=True)
                rid = "rec-%d-%d" % (os.getpid(), self.next)
                self.next += 1
                behaviour = self.behaviour()
                reply_id = behaviour.get("replyId", rid)
                reply_file = behaviour.get("replyFile", os.path.join(self.dir, rid + ".mp4"))
                if reply_id != rid:
                    self.aliases[reply_id] = rid
                meta = {"id": rid, "replyId": reply_id, "file": reply_file, "start": start,
                        "opened": time.time(), "chunks": [], "audioBytes": 0}
                self.save(meta)
                open(os.path.join(self.dir, rid + ".pcm"), "wb").close()
            return 201, json.dumps({"id": reply_id, "file": reply_file}).encode(), "application/json"

        if tail == "/audio" and method == "PUT":
            hang = self.behaviour().get("audioHang")
            if isinstance(hang, (int, float)) and hang > 0:
                time.sleep(hang)  # the shell must give up on this upload by itself
            with self.lock:
                meta = self.load(rid)
                if meta is None or meta.get("deleted") or meta.get("finished"):
                    return 404, b"no such recording\n", "text/plain"
                with open(os.path.join(self.dir, rid + ".pcm"), "ab") as f:
                    f.write(body)
                meta["chunks"].append({"t": time.time(), "bytes": len(body)})
                meta["audioBytes"] += len(body)
                self.save(meta)
            return 204, b"", "text/plain"
        if tail == "/finish" and method == "POST":
            delay = self.behaviour().get("finishDelay")
            if isinstance(delay, (int, float)) and delay > 0:
                time.sleep(delay)
            status = self.behaviour().get("finish")
            if isinstance(status, int) and status >= 300:
                return status, b"the server could not keep the recording", "text/plain"
            try:
                duration = json.loads(body or b"{}").get("duration")
            except (ValueError, AttributeError):
                duration = None
            if not isinstance(duration, (int, float)) or isinstance(duration, bool):
                return 400, b"duration is missing\n", "text/plain"
            with self.lock:
                meta = self.load(rid)
                if meta is None or meta.get("deleted"):
                    return 404, b"no such recording\n", "text/plain"
                meta["finished"] = True
                meta["duration"] = duration
                meta["finishedAt"] = time.time()
                self.save(meta)
            return 200, json.dumps({"id": rid}).encode(), "application/json"
        if tail is None and method == "DELETE":
            with self.lock:
                meta = self.load(rid)
                if meta is None:
                    return 404, b"no such recording\n", "text/plain"
                meta["deleted"] = True
                self.save(meta)
            return 204, b"", "text/plain"
        return 405, b"method not allowed\n", "text/plain"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    # Set by main() before the server starts.
    request_log = None
    www_dir = "."
    commands_dir = None
    recordings = None

    def version_string(self):
        return "ferrow-standin"

    def parse_request(self):
        # Logging here rather than in each do_* catches every well-formed
        # request, whatever its method, before any routing decision.
        ok = super().parse_request()
        if ok and urlsplit(self.path).path != "/_cmd":
            line = "%s %s" % (self.command, self.path)
            vault = self.headers.get("X-Vault-Write")
            if vault is not None:
                line += " x-vault-write=%s" % vault
            self.request_log.write(line)
        return ok

    def log_message(self, format, *args):
        pass  # the request log above replaces the stderr access log

    def log_error(self, format, *args):
        sys.stderr.write("error: %s\n" % (format % args))

    def send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD" and status != 204:
            self.wfile.write(body)

    def send_html(self, body):
        self.send(200, body, HTML, [("Cache-Control", "no-store")])

    def route(self):
        path = urlsplit(self.path).path
        if path.startswith("/api/screen-recordings"):
            return self.recording_api(b"")
        if path in ("/", "/index.html"):
            try:
                with open(os.path.join(self.www_dir, "index.html"), "rb") as f:
                    body = f.read()
            except OSError:
                return self.send(500, b"index.html is missing\n")
            return self.send_html(body)
        if path in ("/_route", "/_event"):
            return self.send(204)
        if path == "/_cmd":
            return self.next_command()
        if path == "/download/sample.txt":
            return self.send(200, SAMPLE_TXT, "text/plain",
                             [("Content-Disposition", 'attachment; filename="sample.txt"')])
        if path == "/download/data.bin":
            return self.send(200, DATA_BIN, "application/octet-stream")
        if path == "/download/broken.bin":
            return self.send_broken()
        if path == "/page2":
            return self.send_html(PAGE2)
        if path == "/frame.html":
            return self.send_html(FRAME)
        return self.send(404, b"not found\n")

    def send_broken(self):
        """An attachment that promises more than it sends: the connection
        ends half-way, so the download fails."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="broken.bin"')
        self.send_header("Content-Length", "1000000")
        self.end_headers()
        self.wfile.write(b"partial" * 100)
        self.wfile.flush()
        self.close_connection = True

    def next_command(self):
        """Hands the page the oldest script that a test queued, once.

        Tests drive the page through files in ferrow-commands/ (written
        whole, then renamed into place); the page polls for them. Not logged:
        the polling would drown the log.
        """
        try:
            names = sorted(n for n in os.listdir(self.commands_dir) if n.endswith(".js"))
        except OSError:
            names = []
        for name in names:
            path = os.path.join(self.commands_dir, name)
            try:
                with open(path, "rb") as f:
                    body = f.read()
                os.unlink(path)
            except OSError:
                continue  # taken by a concurrent poll
            return self.send(200, body, "text/javascript; charset=utf-8", [("Cache-Control", "no-store")])
        return self.send(204)

    def do_GET(self):
        self.route()

    do_HEAD = do_GET

    def recording_api(self, body):
        status, reply, content_type = self.recordings.handle(self, self.command, urlsplit(self.path).path, body)
        self.send(status, reply, content_type, [("Cache-Control", "no-store")])

    def do_other(self):
        # Drain any body so the client is not cut off mid-upload, then refuse.
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if urlsplit(self.path).path.startswith("/api/screen-recordings"):
            return self.recording_api(body)
        self.send(404, b"not found\n")

    do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_other


def main():
    parser = argparse.ArgumentParser(description="ferrow stand-in server")
    parser.add_argument("--config-dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--www", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "www"))
    args = parser.parse_args()

    os.makedirs(args.config_dir, exist_ok=True)
    Handler.request_log = RequestLog(os.path.join(args.config_dir, "ferrow-requests.log"))
    Handler.commands_dir = os.path.join(args.config_dir, "ferrow-commands")
    Handler.www_dir = args.www
    Handler.recordings = Recordings(args.config_dir)

    try:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    except OSError as e:
        # Usually the port is taken; one line is all the log needs.
        sys.exit("ferrow stand-in: cannot listen on 127.0.0.1:%d: %s" % (args.port, e.strerror or e))
    server.daemon_threads = True

    def stop(signum, frame):
        # shutdown() waits for serve_forever() to return, which runs on this
        # very thread, so it has to be asked from another one.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    print("ferrow stand-in listening on http://127.0.0.1:%d/ (pid %d)" % (args.port, os.getpid()), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        Handler.request_log.close()
    print("ferrow stand-in stopped (pid %d)" % os.getpid(), flush=True)


if __name__ == "__main__":
    main()
