#!/usr/bin/python3
# Reads the program's accessible tree over AT-SPI, as a screen reader does.
#   atspi_probe.py tree            one line per exposed object: depth, role, name, states
#   atspi_probe.py listen SECONDS  prints every announcement heard for that long
# Output is tab-separated; the test reads it.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP = "vorlek"


def find_app(timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and (app.get_name() or "").lower() == APP:
                if app.get_child_count() > 0:
                    return app
        time.sleep(0.1)
    desktop = Atspi.get_desktop(0)
    names = [(desktop.get_child_at_index(i).get_name() or "?") for i in range(desktop.get_child_count())]
    sys.exit("no application named %s on the accessibility bus, only: %s" % (APP, ", ".join(names)))


def states(obj):
    s = obj.get_state_set()
    out = []
    for name, st in (("focusable", Atspi.StateType.FOCUSABLE),
                     ("showing", Atspi.StateType.SHOWING),
                     ("focused", Atspi.StateType.FOCUSED)):
        if s.contains(st):
            out.append(name)
    return ",".join(out)


def line(obj, depth):
    name = (obj.get_name() or "").replace("\n", " ").replace("\t", " ")
    desc = (obj.get_description() or "").replace("\n", " ").replace("\t", " ")
    value = ""
    v = obj.get_value_iface() if hasattr(obj, "get_value_iface") else None
    if v is not None:
        value = "%g..%g=%g" % (v.get_minimum_value(), v.get_maximum_value(), v.get_current_value())
        if hasattr(Atspi.Value, "get_text"):
            value += " " + (Atspi.Value.get_text(v) or "")
    text = ""
    t = obj.get_text_iface() if hasattr(obj, "get_text_iface") else None
    if t is not None and obj.get_role() in (Atspi.Role.LABEL, Atspi.Role.STATUS_BAR,
                                            Atspi.Role.NOTIFICATION, Atspi.Role.SPIN_BUTTON,
                                            Atspi.Role.TEXT):
        text = (Atspi.Text.get_text(t, 0, -1) or "").replace("\n", " ").replace("\t", " ")
    labels = []
    for r in obj.get_relation_set() or []:
        if r.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            for k in range(r.get_n_targets()):
                labels.append(r.get_target(k).get_name() or "")
    return "\t".join([str(depth), obj.get_role_name(), name, states(obj), desc, value, text,
                      "|".join(labels)])


def walk(obj, depth, out):
    out.append(line(obj, depth))
    for i in range(obj.get_child_count()):
        c = obj.get_child_at_index(i)
        if c is not None:
            walk(c, depth + 1, out)


def tree():
    app = find_app()
    out = []
    walk(app, 0, out)
    print("\n".join(out), flush=True)


def listen(seconds):

    def on_event(e):
        src = e.source
        try:
            role = src.get_role()
        except GLib.Error:
            return
        if role not in (Atspi.Role.NOTIFICATION, Atspi.Role.STATUS_BAR, Atspi.Role.ALERT):
            return
        if e.type.startswith("object:state-changed:showing") and e.detail1 == 1:
            # The client keeps names it has read: ask the program afresh.
            src.clear_cache()
            print("announce\t" + (src.get_name() or ""), flush=True)

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:state-changed:showing")
    print("listening", flush=True)
    GLib.timeout_add(int(seconds * 1000), Atspi.event_quit)
    Atspi.event_main()


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "tree":
        tree()
    elif cmd == "listen":
        listen(float(sys.argv[2]))
