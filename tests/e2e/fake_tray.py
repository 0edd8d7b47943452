"""A desktop's tray and notification services, for end-to-end tests.

Run as its own process (it needs python3-gi, which the system Python has):

    /usr/bin/python3 fake_tray.py [--watcher|--watcher-without-host] [--refuse-items]
                                  [--gtk-notifications] [--notify-delay SECONDS] LOG

It always owns org.freedesktop.Notifications (the desktop notifications that
GLib's GNotification falls back to); --notify-delay answers each Notify that
late, as a busy notification server does. With --watcher it also owns
org.kde.StatusNotifierWatcher with a host registered, as a desktop with a
tray does; --watcher-without-host owns the watcher but reports no host, as a
desktop whose tray is switched off does; --refuse-items answers every
RegisterStatusNotifierItem with an error. --gtk-notifications also owns
org.gtk.Notifications as GNOME Shell does, and as GNOME Shell refuses
(org.gtk.Notifications.InvalidApp) the notifications of an application id
that has no desktop entry in the session's data folders.

Every call is appended to LOG as one JSON line ({"method", "args", "sender"}).
The test interface local.quorvel.FakeTray at /local/quorvel/FakeTray has
  MenuLabels() -> as          the labels of the registered item's menu
  ClickMenu(s label)          activates that menu item, as a click does
  InvokeAction(u id, s key)   a click on a notification's button
  LoseHost()                  the tray's host goes, as when a panel is removed
  Ask(s request)              calls the registered item as a host does: the request is JSON
                              {"object": "item" or "menu", "interface", "method", "signature",
                              "args"}, a value of type v as {"variant": [signature, value]};
                              the reply (or {"error": message}) is logged as "answer"
Every signal of a registered item is logged too ({"method": its name, "args", "sender", "path"}).
"""

import argparse
import json
import os
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="local.quorvel.FakeTray">
    <method name="MenuLabels"><arg type="as" direction="out"/></method>
    <method name="ClickMenu"><arg type="s" direction="in"/></method>
    <method name="InvokeAction"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="LoseHost"/>
    <method name="Ask"><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.gtk.Notifications">
    <method name="AddNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
    <method name="RemoveNotification"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

WATCHER_PATH = "/StatusNotifierWatcher"
NOTIFY_PATH = "/org/freedesktop/Notifications"
TEST_PATH = "/local/quorvel/FakeTray"
GTK_PATH = "/org/gtk/Notifications"


def desktop_entry_installed(app_id):
    """Whether the session's data folders hold the application's desktop
    entry, where GNOME Shell looks it up."""
    home = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
    dirs = [home] + (os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share").split(":")
    return any(os.path.isfile(os.path.join(d, "applications", app_id + ".desktop")) for d in dirs if d)


def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, GLib.Variant):
        return plain(value.unpack())
    if isinstance(value, bytes):
        return list(value)
    return value


class FakeTray:
    def __init__(self, mode, log, gtk=False, notify_delay=0.0, refuse_items=False):
        self.mode = mode
        self.refuse_items = refuse_items
        self.gtk = gtk
        self.notify_delay = notify_delay
        self.log = open(log, "a", buffering=1)
        self.items = []  # (bus name, object path)
        self.notifications = 0
        self.bus = None

    def record(self, method, args, sender, **more):
        self.log.write(json.dumps({"method": method, "args": plain(args), "sender": sender, **more}) + "\n")

    def on_item_signal(self, conn, sender, path, iface, name, params):
        self.record(name, list(params.unpack()), sender, path=path)

    def ask(self, request):
        """One call to the registered item, as a host makes it."""
        owner, path = self.items[-1]
        if request["object"] == "menu":
            path = self._menu_path(owner, path)
        signature = request.get("signature", "")
        # {"variant": [signature, value]} stands for a value of type v.
        args = [GLib.Variant(*a["variant"]) if isinstance(a, dict) and "variant" in a else a
                for a in request.get("args", [])]
        params = GLib.Variant(signature, tuple(args)) if signature else None
        try:
            reply = self.bus.call_sync(owner, path, request["interface"], request["method"], params, None, 0, 5000,
                                       None)
            return plain(reply.unpack()) if reply is not None else []
        except GLib.Error as error:
            return {"error": error.message}

    def _menu_path(self, owner, path):
        return self.bus.call_sync(owner, path, "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                                  GLib.VariantType("(v)"), 0, 5000, None).unpack()[0]

    def _menu(self):
        """The registered item's menu: (its owner, its path, [(id, label)])."""
        owner, path = self.items[-1]
        menu = self._menu_path(owner, path)
        layout = self.bus.call_sync(owner, menu, "com.canonical.dbusmenu", "GetLayout",
                                    GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None).unpack()[1]
        entries = []
        for child in layout[2]:
            ident, props, _ = child
            if props.get("type") != "separator":
                entries.append((ident, props.get("label", "")))
        return owner, menu, entries

    def method(self, conn, sender, path, iface, name, params, invocation):
        args = params.unpack()
        self.record(name, list(args), sender)
        if name == "RegisterStatusNotifierItem" and self.refuse_items:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "The panel has no room")
        elif name == "RegisterStatusNotifierItem":
            service = args[0]
            # A path alone means the caller's own name, as the item libraries send it.
            self.items.append((sender, service) if service.startswith("/") else (service, "/StatusNotifierItem"))
            conn.signal_subscribe(sender, None, None, None, None, Gio.DBusSignalFlags.NONE, self.on_item_signal)
            conn.emit_signal(None, WATCHER_PATH, "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (sender + service,)))
            invocation.return_value(None)
        elif name == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        elif name == "Notify":
            self.notifications += 1
            answer = GLib.Variant("(u)", (self.notifications,))
            if self.notify_delay:
                def answer_late():
                    invocation.return_value(answer)
                    return GLib.SOURCE_REMOVE
                GLib.timeout_add(int(self.notify_delay * 1000), answer_late)
            else:
                invocation.return_value(answer)
        elif name == "AddNotification":
            if desktop_entry_installed(args[0]):
                invocation.return_value(None)
            else:
                invocation.return_dbus_error("org.gtk.Notifications.InvalidApp",
                                             f"The app by ID \"{args[0]}\" could not be found")
        elif name == "RemoveNotification":
            invocation.return_value(None)
        elif name == "LoseHost":
            self.mode = "--watcher-without-host"
            conn.emit_signal(None, WATCHER_PATH, "org.kde.StatusNotifierWatcher", "StatusNotifierHostUnregistered",
                             None)
            invocation.return_value(None)
        elif name == "CloseNotification":
            invocation.return_value(None)
            conn.emit_signal(None, NOTIFY_PATH, "org.freedesktop.Notifications", "NotificationClosed",
                             GLib.Variant("(uu)", (args[0], 3)))
        elif name == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif name == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "quorvel", "1", "1.2")))
        elif name == "MenuLabels":
            labels = [label for _, label in self._menu()[2]] if self.items else []
            invocation.return_value(GLib.Variant("(as)", (labels,)))
        elif name == "ClickMenu":
            owner, menu, entries = self._menu()
            ident = next(i for i, label in entries if label.replace("_", "") == args[0])
            self.bus.call_sync(owner, menu, "com.canonical.dbusmenu", "Event",
                               GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("s", ""), 0)),
                               None, 0, 5000, None)
            invocation.return_value(None)
        elif name == "Ask":
            self.record("answer", [self.ask(json.loads(args[0]))], sender)
            invocation.return_value(None)
        elif name == "InvokeAction":
            conn.emit_signal(None, NOTIFY_PATH, "org.freedesktop.Notifications", "ActionInvoked",
                             GLib.Variant("(us)", tuple(args)))
            invocation.return_value(None)

    def get_property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [o + p for o, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.mode == "--watcher")
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def run(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(XML)
        by_name = {i.name: i for i in info.interfaces}
        self.bus.register_object(NOTIFY_PATH, by_name["org.freedesktop.Notifications"], self.method, None, None)
        self.bus.register_object(TEST_PATH, by_name["local.quorvel.FakeTray"], self.method, None, None)
        names = ["org.freedesktop.Notifications"]
        if self.gtk:
            self.bus.register_object(GTK_PATH, by_name["org.gtk.Notifications"], self.method, None, None)
            names.append("org.gtk.Notifications")
        if self.mode in ("--watcher", "--watcher-without-host"):
            self.bus.register_object(WATCHER_PATH, by_name["org.kde.StatusNotifierWatcher"], self.method,
                                     self.get_property, None)
            names.append("org.kde.StatusNotifierWatcher")
        for name in names:
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, 5000, None)
            assert reply.unpack()[0] == 1, f"{name} is taken"
        print("ready", flush=True)
        GLib.MainLoop().run()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--watcher", dest="mode", action="store_const", const="--watcher", default="")
    parser.add_argument("--watcher-without-host", dest="mode", action="store_const", const="--watcher-without-host")
    parser.add_argument("--refuse-items", action="store_true")
    parser.add_argument("--gtk-notifications", action="store_true")
    parser.add_argument("--notify-delay", type=float, default=0.0)
    parser.add_argument("log")
    options = parser.parse_args(sys.argv[1:])
    FakeTray(options.mode, options.log, options.gtk_notifications, options.notify_delay, options.refuse_items).run()
