"""A ScreenCast backend for the desktop portal, for end-to-end tests.

Run as its own process (it needs python3-gi, which the system Python has):

    /usr/bin/python3 fake_portal.py [--frontend] BUS_NAME CONFIG LOG

It owns BUS_NAME on the session bus and serves
org.freedesktop.impl.portal.ScreenCast at /org/freedesktop/portal/desktop,
the interface that the real xdg-desktop-portal forwards its ScreenCast calls
to. It never asks anybody: it hands over the PipeWire node named in CONFIG as
the one monitor stream. CONFIG (JSON) is read again at every call, so that a
test can change the behaviour between calls:

    node            the PipeWire node id of the stream to hand over
    source_types    AvailableSourceTypes (default 1 | 2: monitor, window)
    cursor_modes    AvailableCursorModes (default 1 | 2 | 4)
    version         the interface version it reports (default 4; the real
                    portal reports its own to applications whatever this says:
                    4 from 1.16, 5 from 1.20)
    cancel          "select" or "start": that request answers "cancelled"
    hold            "start": Start never answers, as a chooser the user leaves
                    open (or a backend that hangs); the frontend's Close of the
                    request is logged as "Request.Close"
    share_nothing   true: Start is granted with an empty list of streams
    persist_mode_reply
                    the persist mode that Start grants (default: the one the
                    last SelectSources asked for); with one, Start also hands
                    the portal restore data to keep behind a token

Hostile modes, for the tests of a stream that goes wrong (each a key of
CONFIG, off when absent):

    close_after_start
                    seconds: the session is closed from the backend's side that
                    long after Start answered, as a desktop that ends the cast
                    at once
    kill_on_start   a process group id: killed (SIGKILL) as Start answers, as a
                    stream's producer that dies
    remote          (--frontend only) what OpenPipeWireRemote hands over in
                    place of a connection to PipeWire: "devnull", "pipe" (the
                    read end of an empty pipe) or "dead-socket" (a socket whose
                    other end is closed)

The portal reads the properties once, when it starts, and itself refuses a
cursor mode that was not offered then. A SelectSources that still asks for a
mode not offered now answers 2 (failed) and closes the session.

Each call is appended to LOG as one JSON line: the method and its options
(variants unpacked), so tests can see what the portal was asked.

With --frontend first, it stands in for the portal itself instead: it owns
org.freedesktop.portal.Desktop and serves org.freedesktop.portal.ScreenCast
with the same behaviour, its version the configured one. That is how a test
gets a portal older than version 4 (which knows no persist_mode and gives no
restore token), since the real portal reports its own version (4 from 1.16, 5
from 1.20) whatever its backend says. Whatever version it reports, it behaves
as such an older portal: it logs persist_mode and restore_token as asked but never hands out a token.
OpenPipeWireRemote hands over a plain connection to the session's PipeWire
socket, its reply naming the descriptor at index remote_index (default 0).

The stand-in portal also serves org.freedesktop.portal.Settings with one
setting, org.freedesktop.appearance color-scheme, from CONFIG:

    color_scheme    the setting's value (u); absent: Read and ReadOne answer
                    NotFound, as a portal whose backends do not know it
    settings_version
                    the Settings interface's version (default 2): below 2
                    ReadOne is unknown and Read wraps the value in a second
                    variant, as portals before 1.17 (Debian 12's 1.16) do

The test interface local.quorvel.FakePortal at /local/quorvel/FakePortal has
CloseSessions(), which closes every open session from the backend's side, as a
compositor does when the user stops sharing, and AnnounceColorScheme(), which
sends Settings' SettingChanged with CONFIG's color_scheme, as a desktop does
when the user switches it. The backend serves
org.freedesktop.impl.portal.Settings with the same setting, which the real
portal forwards (and AnnounceColorScheme sends that interface's signal).
"""

import json
import os
import signal
import socket
import sys
import uuid

from gi.repository import Gio, GLib

IMPL_PATH = "/org/freedesktop/portal/desktop"
TEST_PATH = "/local/quorvel/FakePortal"

XML = """
<node>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

REQUEST_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.Request">
    <method name="Close"/>
  </interface>
</node>
"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

TEST_XML = """
<node>
  <interface name="local.quorvel.FakePortal">
    <method name="CloseSessions">
      <arg type="u" name="closed" direction="out"/>
    </method>
    <method name="AnnounceColorScheme"/>
  </interface>
</node>
"""

OK, CANCELLED, FAILED = 0, 1, 2


class Backend:
    def __init__(self, config_path, log_path):
        self.config_path = config_path
        self.log_path = log_path
        self.connection = None
        self.sessions = {}  # session handle -> registration id
        self.restore_secret = uuid.uuid4().hex

    def config(self):
        try:
            with open(self.config_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self, method, **fields):
        with open(self.log_path, "a") as f:
            f.write(json.dumps({"method": method, **fields}) + "\n")

    # The impl interface ---------------------------------------------------

    def get_property(self, _conn, _sender, _path, _iface, name):
        config = self.config()
        value = {"AvailableSourceTypes": config.get("source_types", 1 | 2),
                 "AvailableCursorModes": config.get("cursor_modes", 1 | 2 | 4),
                 "version": config.get("version", 4)}[name]
        return GLib.Variant("u", value)

    def call(self, conn, _sender, _path, _iface, method, params, invocation):
        args = params.unpack()
        config = self.config()
        if method == "CreateSession":
            handle, session, app_id, options = args
            self.log(method, app_id=app_id, options=options)
            self.add_session(session)
            return self.answer(invocation, OK, {"session_id": GLib.Variant("s", session)})
        if method == "SelectSources":
            handle, session, app_id, options = args
            self.log(method, app_id=app_id, options=options)
            if config.get("cancel") == "select":
                return self.answer(invocation, CANCELLED, {})
            mode = options.get("cursor_mode")
            if mode is not None and not mode & config.get("cursor_modes", 1 | 2 | 4):
                # The portal checks the mode against the offer it read when
                # it started, so only a mode asked for after the offer changed
                # gets here: refused, and the session ended, as a desktop's
                # backend does.
                self.close_session(session)
                return self.answer(invocation, FAILED, {})
            return self.answer(invocation, OK, {})
        if method == "Start":
            handle, session, app_id, parent, options = args
            self.log(method, app_id=app_id, parent_window=parent, options=options)
            if config.get("cancel") == "start":
                return self.answer(invocation, CANCELLED, {})
            if config.get("hold") == "start":
                return self.hold(handle, invocation)
            stream = (config["node"], {"position": GLib.Variant("(ii)", (0, 0)),
                                       "size": GLib.Variant("(ii)", tuple(config.get("size", (320, 240)))),
                                       "source_type": GLib.Variant("u", 1)})
            results = {"streams": GLib.Variant("a(ua{sv})", [] if config.get("share_nothing") else [stream])}
            persist = config.get("persist_mode_reply")
            if persist is None:
                persist = self.last_persist_mode()
            if persist:
                # What the portal keeps for this app and hands back on the next
                # SelectSources with the token it made of it.
                results["persist_mode"] = GLib.Variant("u", persist)
                results["restore_data"] = GLib.Variant(
                    "(suv)", ("qvfake", 1, GLib.Variant("s", self.restore_secret)))
            self.answer(invocation, OK, results)
            return hostile_after_start(self, session, config)
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def last_persist_mode(self):
        try:
            with open(self.log_path) as f:
                selects = [json.loads(l) for l in f if '"SelectSources"' in l]
        except OSError:
            return 0
        return selects[-1]["options"].get("persist_mode", 0) if selects else 0

    def answer(self, invocation, response, results):
        invocation.return_value(GLib.Variant("(ua{sv})", (response, results)))

    def hold(self, handle, invocation):
        """Leaves the request open until the frontend closes it."""
        info = Gio.DBusNodeInfo.new_for_xml(REQUEST_XML).interfaces[0]
        registration = []

        def call(_c, _s, _p, _i, _method, _params, close):
            self.log("Request.Close", handle=handle)
            self.connection.unregister_object(registration[0])
            close.return_value(None)
            self.answer(invocation, CANCELLED, {})

        registration.append(self.connection.register_object(handle, info, call, None, None))

    # Sessions ---------------------------------------------------------------

    def add_session(self, path):
        info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]

        def call(_c, _s, _p, _i, method, _params, invocation):
            self.log("Session.Close", session=path)
            self.drop_session(path)
            invocation.return_value(None)

        def prop(*_args):
            return GLib.Variant("u", 1)

        self.sessions[path] = self.connection.register_object(path, info, call, prop, None)

    def drop_session(self, path):
        reg = self.sessions.pop(path, None)
        if reg is not None:
            self.connection.unregister_object(reg)

    def close_session(self, path):
        self.connection.emit_signal(None, path, "org.freedesktop.impl.portal.Session", "Closed", None)
        self.drop_session(path)

    def close_sessions(self):
        closed = list(self.sessions)
        for path in closed:
            self.close_session(path)
        self.log("CloseSessions", sessions=closed)
        return len(closed)

    def test_call(self, _c, _s, _p, _i, method, _params, invocation):
        if method == "CloseSessions":
            invocation.return_value(GLib.Variant("(u)", (self.close_sessions(),)))
        elif method == "AnnounceColorScheme":
            value = self.config().get("color_scheme", 0)
            self.log("SettingChanged", value=value)
            self.connection.emit_signal(None, IMPL_PATH, self.settings_interface, "SettingChanged",
                                        GLib.Variant("(ssv)", (APPEARANCE, "color-scheme", GLib.Variant("u", value))))
            invocation.return_value(None)


FRONTEND_XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

FRONTEND_SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed">
      <arg type="a{sv}" name="details"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


def settings_xml(interface, read_one):
    """The Settings interface: the application's (with ReadOne from version
    2) or the backend's, which the real portal asks."""
    read = """
    <method name="{}">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>"""
    methods = read.format("Read") + (read.format("ReadOne") if read_one else "")
    return f"""
<node>
  <interface name="{interface}">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{{sa{{sv}}}}" name="value" direction="out"/>
    </method>{methods}
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


APPEARANCE = "org.freedesktop.appearance"


class Settings:
    """org.freedesktop.portal.Settings with the one setting of CONFIG."""

    def __init__(self, backend):
        self.backend = backend

    def get_property(self, *_args):
        return GLib.Variant("u", self.backend.config().get("settings_version", 2))

    def call(self, _conn, _sender, _path, _iface, method, params, invocation):
        config = self.backend.config()
        version = config.get("settings_version", 2)
        self.backend.log(f"Settings.{method}", args=params.unpack())
        if method == "ReadOne" and version < 2 or method not in ("Read", "ReadOne"):
            return invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod",
                                                f"No such method {method}")
        if tuple(params.unpack()) != (APPEARANCE, "color-scheme") or "color_scheme" not in config:
            return invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                                "Requested setting not found")
        value = GLib.Variant("u", config["color_scheme"])
        if method == "Read":
            value = GLib.Variant("v", value)
        invocation.return_value(GLib.Variant("(v)", (value,)))

    def impl_call(self, _conn, _sender, _path, _iface, method, params, invocation):
        """The backend's side, which the real portal asks."""
        config = self.backend.config()
        self.backend.log(f"impl.Settings.{method}", args=params.unpack())
        known = {APPEARANCE: {"color-scheme": GLib.Variant("u", config["color_scheme"])}} \
            if "color_scheme" in config else {}
        if method == "ReadAll":
            wanted = params.unpack()[0]
            found = {ns: keys for ns, keys in known.items() if not wanted or ns in wanted or "" in wanted}
            return invocation.return_value(GLib.Variant("(a{sa{sv}})", (found,)))
        space, key = params.unpack()
        if key not in known.get(space, {}):
            return invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                                "Requested setting not found")
        invocation.return_value(GLib.Variant("(v)", (known[space][key],)))


class Frontend(Backend):
    """The portal's own interface, answered here: each request's Response
    goes to its caller after the call returned the request's path."""

    def __init__(self, config_path, log_path):
        super().__init__(config_path, log_path)
        self.owners = {}  # session path -> unique name of its owner

    def call(self, conn, sender, _path, _iface, method, params, invocation):
        args = params.unpack()
        config = self.config()
        token_of = lambda options, key: options.get(key) or uuid.uuid4().hex
        who = sender[1:].replace(".", "_")
        if method == "OpenPipeWireRemote":
            session, options = args
            self.log(method, options=options)
            if session not in self.sessions:
                return invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "No such session")
            if config.get("remote"):
                fds = Gio.UnixFDList.new_from_array([hostile_remote(config["remote"])])
                return invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            runtime = os.environ.get("PIPEWIRE_RUNTIME_DIR") or os.environ["XDG_RUNTIME_DIR"]
            sock.connect(os.path.join(runtime, "pipewire-0"))
            fds = Gio.UnixFDList.new_from_array([sock.detach()])
            # remote_index: the index the reply names, which need not be in its list.
            index = config.get("remote_index", 0)
            return invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (index,)), fds)
        options = args[-1]
        handle = f"/org/freedesktop/portal/desktop/request/{who}/{token_of(options, 'handle_token')}"
        if method == "CreateSession":
            self.log(method, options=options)
            session = f"/org/freedesktop/portal/desktop/session/{who}/{token_of(options, 'session_handle_token')}"
            self.add_session(session)
            self.owners[session] = sender
            answer = (OK, {"session_handle": GLib.Variant("s", session)})
        elif method == "SelectSources":
            self.log(method, options=options)
            mode = options.get("cursor_mode")
            if mode is not None and not mode & config.get("cursor_modes", 1 | 2 | 4):
                return invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument",
                                                    f"Unavailable cursor mode {mode}")
            answer = (CANCELLED, {}) if config.get("cancel") == "select" else (OK, {})
        elif method == "Start":
            self.log(method, parent_window=args[1], options=options)
            if config.get("cancel") == "start":
                answer = (CANCELLED, {})
            else:
                stream = (config["node"], {"position": GLib.Variant("(ii)", (0, 0)),
                                           "size": GLib.Variant("(ii)", tuple(config.get("size", (320, 240)))),
                                           "source_type": GLib.Variant("u", 1)})
                answer = (OK, {"streams": GLib.Variant("a(ua{sv})", [stream])})
        else:
            return invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        conn.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                         GLib.Variant("(ua{sv})", answer))
        if method == "Start" and answer[0] == OK:
            hostile_after_start(self, args[0], config)

    def add_session(self, path):
        info = Gio.DBusNodeInfo.new_for_xml(FRONTEND_SESSION_XML).interfaces[0]

        def call(_c, _s, _p, _i, _method, _params, invocation):
            self.log("Session.Close", session=path)
            self.drop_session(path)
            invocation.return_value(None)

        self.sessions[path] = self.connection.register_object(path, info, call, lambda *_: GLib.Variant("u", 1),
                                                              None)

    def close_session(self, path):
        self.connection.emit_signal(self.owners.pop(path, None), path, "org.freedesktop.portal.Session", "Closed",
                                    GLib.Variant("(a{sv})", ({},)))
        self.drop_session(path)



# The hostile modes ----------------------------------------------------------

def hostile_after_start(backend, session, config):
    """What happens once Start has answered OK: the producer dies, the
    session ends soon after."""
    group = config.get("kill_on_start")
    if group:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        backend.log("KilledProducer", group=group)
    delay = config.get("close_after_start")
    if delay is not None:
        def close():
            if session in backend.sessions:
                backend.close_session(session)
                backend.log("ClosedAfterStart", session=session, delay=delay)
            return GLib.SOURCE_REMOVE
        GLib.timeout_add(int(delay * 1000), close)


def hostile_remote(kind):
    """A descriptor that is no connection to PipeWire, for the list handed
    over to own. A pipe's writer stays open here: the pipe stays empty
    rather than ended."""
    if kind == "devnull":
        return os.open("/dev/null", os.O_RDWR)
    if kind == "pipe":
        read, _write = os.pipe()
        return read
    if kind == "dead-socket":
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        theirs.close()
        return mine.detach()
    raise ValueError(f"unknown remote {kind!r}")


def plain(value):
    """Options as JSON: variants unpacked, tuples as lists."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def main():
    args = sys.argv[1:]
    frontend = args[0] == "--frontend"
    name, config_path, log_path = args[1:4] if frontend else args[:3]
    backend = (Frontend if frontend else Backend)(config_path, log_path)
    original_log = backend.log
    backend.log = lambda method, **fields: original_log(method, **plain(fields))
    loop = GLib.MainLoop()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    backend.connection = connection
    backend.settings_interface = "org.freedesktop.portal.Settings" if frontend else \
        "org.freedesktop.impl.portal.Settings"
    impl = Gio.DBusNodeInfo.new_for_xml(FRONTEND_XML if frontend else XML).interfaces[0]
    connection.register_object(IMPL_PATH, impl, backend.call, backend.get_property, None)
    settings = Settings(backend)
    info = Gio.DBusNodeInfo.new_for_xml(settings_xml(backend.settings_interface, frontend)).interfaces[0]
    connection.register_object(IMPL_PATH, info, settings.call if frontend else settings.impl_call,
                               settings.get_property, None)
    test = Gio.DBusNodeInfo.new_for_xml(TEST_XML).interfaces[0]
    connection.register_object(TEST_PATH, test, backend.test_call, None, None)
    # The name last: whoever sees it owned may call at once.
    Gio.bus_own_name_on_connection(connection, name, Gio.BusNameOwnerFlags.NONE, None,
                                   lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
