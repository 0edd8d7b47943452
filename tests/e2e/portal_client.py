"""A ScreenCast portal client for end-to-end tests of the test portal itself.

Run with the system Python (it needs python3-gi):

    /usr/bin/python3 portal_client.py [--cursor-mode N] [--persist-mode N]
        [--restore-token T] [--record FILE --frames N] [--wait-closed SECONDS]
        [--not-dumpable]

It goes through the portal's steps as an application does: CreateSession,
SelectSources (one monitor), Start, OpenPipeWireRemote, each request's
Response subscribed to before the call. With --record it records N frames of
the stream it was given with pipewiresrc on the remote's descriptor into an
H.264 MP4. With --wait-closed it then waits for the session's Closed signal.
With --not-dumpable it first makes itself not dumpable, as Quorvel's own
process is. It prints one JSON object: every step's response and results,
and "closed".
It stops at the first step that does not answer 0, or at a D-Bus error
("error").
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys

from gi.repository import Gio, GLib

BUS = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.ScreenCast"


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Client:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.count = 0
        self.loop = GLib.MainLoop()

    def request(self, method, args, options, timeout=20):
        """Calls a method that answers through a Request's Response signal."""
        self.count += 1
        token = f"qv{os.getpid()}_{self.count}"
        path = f"/org/freedesktop/portal/desktop/request/{self.sender}/{token}"
        answer = {}

        def on_response(_c, _s, _p, _i, _n, params):
            answer["response"], answer["results"] = params.unpack()
            self.loop.quit()

        sub = self.bus.signal_subscribe(BUS, "org.freedesktop.portal.Request", "Response", path, None,
                                        Gio.DBusSignalFlags.NONE,
                                        on_response)
        options = dict(options, handle_token=GLib.Variant("s", token))
        signature = "(" + "".join(a.get_type_string() for a in args) + "a{sv})"
        self.bus.call_sync(BUS, PATH, IFACE, method,
                           GLib.Variant(signature, tuple(a.unpack() for a in args) + (options,)),
                           GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, -1, None)
        source = GLib.timeout_add_seconds(timeout, self.loop.quit)
        self.loop.run()
        if answer:
            GLib.source_remove(source)
        self.bus.signal_unsubscribe(sub)
        if not answer:
            raise TimeoutError(f"no Response to {method}")
        return answer["response"], plain(answer["results"])

    def open_remote(self, session):
        result, fds = self.bus.call_with_unix_fd_list_sync(
            BUS, PATH, IFACE, "OpenPipeWireRemote", GLib.Variant("(oa{sv})", (session, {})),
            GLib.VariantType("(h)"), Gio.DBusCallFlags.NONE, -1, None, None)
        return fds.get(result.unpack()[0])

    def watch_closed(self, session):
        """Notes the session's Closed signal from now on."""
        self.closed = False

        def on_closed(*_args):
            self.closed = True
            self.loop.quit()

        self.bus.signal_subscribe(BUS, "org.freedesktop.portal.Session", "Closed", session, None,
                                  Gio.DBusSignalFlags.NONE, on_closed)

    def wait_closed(self, seconds):
        if not self.closed:
            GLib.timeout_add_seconds(seconds, self.loop.quit)
            self.loop.run()
        return self.closed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cursor-mode", type=int)
    parser.add_argument("--persist-mode", type=int)
    parser.add_argument("--restore-token")
    parser.add_argument("--record")
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--wait-closed", type=int, default=0)
    parser.add_argument("--not-dumpable", action="store_true")
    args = parser.parse_args()
    if args.not_dumpable:
        PR_SET_DUMPABLE = 4
        if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0:
            return {"error": f"prctl: {os.strerror(ctypes.get_errno())}"}
    client = Client()
    out = {}
    try:
        v = lambda t, x: GLib.Variant(t, x)
        response, results = client.request("CreateSession", [], {"session_handle_token": v("s", "qvsession")})
        out["create"] = {"response": response, "results": results}
        if response != 0:
            return out
        session = results["session_handle"]
        client.watch_closed(session)
        options = {"types": v("u", 1), "multiple": v("b", False)}
        if args.cursor_mode is not None:
            options["cursor_mode"] = v("u", args.cursor_mode)
        if args.persist_mode is not None:
            options["persist_mode"] = v("u", args.persist_mode)
        if args.restore_token:
            options["restore_token"] = v("s", args.restore_token)
        response, results = client.request("SelectSources", [v("o", session)], options)
        out["select"] = {"response": response, "results": results}
        if response != 0:
            return out
        response, results = client.request("Start", [v("o", session), v("s", "")], {})
        out["start"] = {"response": response, "results": results}
        if response != 0:
            return out
        fd = client.open_remote(session)
        node = results["streams"][0][0]
        out["remote"] = {"fd": fd >= 0, "node": node}
        if args.record:
            # pipewiresrc stamps nothing itself: without do-timestamp the MP4
            # gets no durations.
            rec = subprocess.run(
                ["gst-launch-1.0", "-e", "pipewiresrc", f"fd={fd}", f"path={node}", "do-timestamp=true",
                 f"num-buffers={args.frames}", "!", "videoconvert", "!", "x264enc", "!", "mp4mux", "!",
                 "filesink", f"location={args.record}"],
                pass_fds=(fd,), capture_output=True, text=True, timeout=60)
            out["record"] = {"exit": rec.returncode, "stderr": rec.stderr[-1000:]}
        if args.wait_closed:
            out["closed"] = client.wait_closed(args.wait_closed)
    except (GLib.Error, TimeoutError) as e:
        out["error"] = str(e)
    return out


if __name__ == "__main__":
    json.dump(main(), sys.stdout)
    sys.stdout.write("\n")
