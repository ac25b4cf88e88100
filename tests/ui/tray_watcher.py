#!/usr/bin/python3
"""Plays the panel on a session bus: the StatusNotifierWatcher, and a host that reads the
registered items and clicks them. Driven by one JSON request a line on standard input,
answered by one JSON line on standard output:
  {"op": "items"}                          -> {"items": [[service, sender], ...]}
  {"op": "look", "item": S}                -> {"width", "height", "argb" (base64), "tooltip"}
  {"op": "menu", "item": S}                -> {"menu": [[id, label or "-"], ...]}
  {"op": "click", "item": S, "method": M}  -> {} (Activate, SecondaryActivate, ContextMenu)
  {"op": "event", "item": S, "id": N}      -> {} (the menu item N "clicked")
A failed call answers {"error": text}. The bus address comes from DBUS_SESSION_BUS_ADDRESS.
"""
import base64
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append([str(service), str(sender)])

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if prop == "ProtocolVersion":
            return dbus.Int32(0)
        if prop == "IsStatusNotifierHostRegistered":
            return dbus.Boolean(True)
        return dbus.Array([], signature="s")


def answer(bus, watcher, req):
    op = req["op"]
    if op == "items":
        return {"items": watcher.items}
    obj = bus.get_object(req["item"], "/StatusNotifierItem", introspect=False)
    if op == "look":
        props = dbus.Interface(obj, dbus.PROPERTIES_IFACE)
        pixmaps = props.Get(ITEM, "IconPixmap")
        tip = props.Get(ITEM, "ToolTip")
        width, height, data = pixmaps[0] if pixmaps else (0, 0, b"")
        return {"width": int(width), "height": int(height),
                "argb": base64.b64encode(bytes(data)).decode(), "tooltip": str(tip[2])}
    if op == "click":
        getattr(dbus.Interface(obj, ITEM), req["method"])(dbus.Int32(10), dbus.Int32(20))
        return {}
    path = str(dbus.Interface(obj, dbus.PROPERTIES_IFACE).Get(ITEM, "Menu"))
    menu = dbus.Interface(bus.get_object(req["item"], path, introspect=False), MENU)
    if op == "menu":
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        out = []
        for cid, props, _ in children:
            out.append([int(cid), "-" if props.get("type") == "separator" else str(props.get("label", ""))])
        return {"menu": out}
    if op == "event":
        menu.Event(dbus.Int32(req["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        return {}
    return {"error": "unknown op " + op}


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus)
    loop = GLib.MainLoop()

    def on_line(source, _cond):
        line = source.readline()
        if not line:
            loop.quit()
            return False
        try:
            reply = answer(bus, watcher, json.loads(line))
        except dbus.DBusException as e:
            reply = {"error": e.get_dbus_message() or str(e)}
        print(json.dumps(reply), flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    print(json.dumps({"ready": name.get_name()}), flush=True)
    loop.run()


if __name__ == "__main__":
    main()
