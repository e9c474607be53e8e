"""A stand-in for the desktop portal's RemoteDesktop interface.

Usage: portal_standin.py KNOBS.json CALLS.jsonl, with DBUS_SESSION_BUS_ADDRESS
naming the bus (or DBUS_STARTER_ADDRESS, when the bus started it). Owns
org.freedesktop.portal.Desktop, serves org.freedesktop.portal.RemoteDesktop at
/org/freedesktop/portal/desktop and prints "ready" once the name is owned.
Every call is appended to CALLS.jsonl. It ends when the bus goes away.

Knobs (all optional):
  "CreateSession" / "SelectDevices" / "Start": {
      "code": Response code (0),
      "delay_ms": wait before the Response (0),
      "hang": never send the Response (false),
      "error": answer the call itself with this D-Bus error name,
      "handle_type": "o" or "s" for session_handle (CreateSession; "o"),
      "restore_token": token returned in the Response (Start),
      "forge": first emit a forged Response (code 0, restore_token "forged")
               from another bus connection}
  "keys": {"fail_at": n (the n-th key call, from 1, fails),
           "hang_at": n (the n-th key call is never answered)}
"""
import json
import os
import sys

from gi.repository import Gio, GLib

knobs = json.load(open(sys.argv[1]))
calls = open(sys.argv[2], "a", buffering=1)
address = os.environ.get("DBUS_STARTER_ADDRESS") or os.environ["DBUS_SESSION_BUS_ADDRESS"]
FLAGS = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
         | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
bus = Gio.DBusConnection.new_for_address_sync(address, FLAGS, None, None)
forger = Gio.DBusConnection.new_for_address_sync(address, FLAGS, None, None)

XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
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
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
  </interface>
</node>
"""
key_calls = 0
pending_keys = []  # invocations never answered, kept alive


def request_path(sender, token):
    part = sender.lstrip(":").replace(".", "_")
    return f"/org/freedesktop/portal/desktop/request/{part}/{token}"


def respond(conn, sender, path, code, results):
    conn.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                     GLib.Variant("(ua{sv})", (code, results)))
    return False


def handle_request(method, sender, options, invocation, results):
    knob = knobs.get(method, {})
    if "error" in knob:
        invocation.return_dbus_error(knob["error"], f"{method} refused by the stand-in")
        return
    path = request_path(sender, options.get("handle_token", "none"))
    invocation.return_value(GLib.Variant("(o)", (path,)))
    if knob.get("forge"):
        respond(forger, sender, path, 0,
                {"restore_token": GLib.Variant("s", "forged"),
                 "session_handle": GLib.Variant("o", "/forged/session")})
    if knob.get("hang"):
        return
    GLib.timeout_add(knob.get("delay_ms", 0), respond, bus, sender, path,
                     knob.get("code", 0), results)


def on_call(conn, sender, path, interface, method, params, invocation):
    global key_calls
    args = params.unpack()
    record = {"method": method, "sender": sender}
    if method == "CreateSession":
        options = args[0]
        record["options"] = options
        calls.write(json.dumps(record) + "\n")
        part = sender.lstrip(":").replace(".", "_")
        session = (f"/org/freedesktop/portal/desktop/session/{part}/"
                   f"{options.get('session_handle_token', 'none')}")
        kind = knobs.get("CreateSession", {}).get("handle_type", "o")
        handle_request(method, sender, options, invocation,
                       {"session_handle": GLib.Variant(kind, session)})
    elif method == "SelectDevices":
        record["session"] = args[0]
        record["options"] = args[1]
        calls.write(json.dumps(record) + "\n")
        handle_request(method, sender, args[1], invocation, {})
    elif method == "Start":
        record["session"] = args[0]
        record["parent_window"] = args[1]
        record["options"] = args[2]
        calls.write(json.dumps(record) + "\n")
        results = {"devices": GLib.Variant("u", 1)}
        token = knobs.get("Start", {}).get("restore_token")
        if token is not None:
            results["restore_token"] = GLib.Variant("s", token)
        handle_request(method, sender, args[2], invocation, results)
    elif method == "NotifyKeyboardKeycode":
        key_calls += 1
        record.update(session=args[0], options=args[1], keycode=args[2], state=args[3])
        calls.write(json.dumps(record) + "\n")
        keys = knobs.get("keys", {})
        if keys.get("fail_at") == key_calls:
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                         "key refused by the stand-in")
        elif keys.get("hang_at") == key_calls:
            pending_keys.append(invocation)
        else:
            invocation.return_value(None)


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/org/freedesktop/portal/desktop", node.interfaces[0], on_call, None, None)
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "RequestName", GLib.Variant("(su)", ("org.freedesktop.portal.Desktop", 4)),
                      GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    print("could not own org.freedesktop.portal.Desktop", flush=True)
    sys.exit(1)
print("ready", flush=True)
loop = GLib.MainLoop()
bus.connect("closed", lambda *args: loop.quit())
loop.run()
