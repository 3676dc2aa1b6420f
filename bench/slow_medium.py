#!/usr/bin/env python3
"""The slow-medium rows: a 150 MB MP3 without any header on a medium that reads
BENCH_SLOW_RATE MB/s (default 10), out of the page cache, side by side with the
mpv command line on the same medium. Called by bench/run ("bench/run slow" for
these rows alone); see bench/README.md, "Slow medium"."""
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (the shared observers, statistics and table)
from measure import BIN, FIX, VORLEK, WORK, log, row, stop  # noqa: E402

RATE = os.environ.get("BENCH_SLOW_RATE", "10")
# Ten rounds: each control's longest wait is judged on every round, not a median.
RUNS = int(os.environ.get("BENCH_SLOW_RUNS", "10"))
STICK_FLUSH_MS = int(os.environ.get("BENCH_STICK_FLUSH_MS", "600"))
SLOWFS = os.path.join(BIN, "vorlek_slowfs")
SOURCE = os.path.join(FIX, "slow150")           # the files, on the local disk
MEDIUM = os.path.join(WORK, "medium")           # where the medium serves them
CONTROL = os.path.join(WORK, "medium.control")
PART1 = os.path.join(MEDIUM, "Part 1.mp3")
PART2 = os.path.join(MEDIUM, "Part 2.mp3")
PART1_SOURCE = os.path.join(SOURCE, "Part 1.mp3")
CACHE = os.path.join(WORK, "slow-cache")        # the program's XDG_CACHE_HOME
PRIMED = os.path.join(WORK, "slow-cache-primed")  # the same, Part 1 indexed
STALLS = os.path.join(WORK, "stalls.log")
MESSAGES = os.path.join(WORK, "messages.log")  # the program's messages, not boxes
ERRORS = os.path.join(WORK, "stderr.log")       # the last player's
MPV_IPC = os.path.join(WORK, "mpv.ipc")
SOUND_TIMEOUT = 90
GONE_TIMEOUT = 10  # a player still running this long after its quit is killed
MPV = ["mpv", "--no-config", "--no-video", "--no-terminal", "--ao=pulse", "--idle=no"]
MPRIS = "org.mpris.MediaPlayer2"


class Medium:
    """The slow medium, vorlek_slowfs serving SOURCE at MEDIUM through one queue
    at RATE. Plugged in anew before every start of a player, so that each
    process finds it cold, as a stick just plugged in."""

    def __init__(self, source=None, mount=None, control=None, flush_ms=None):
        self.source, self.mount = source or SOURCE, mount or MEDIUM
        self.control, self.flush_ms = control or CONTROL, flush_ms
        missing = [why for ok, why in (
            (os.access(SLOWFS, os.X_OK), "%s (built with fuse3)" % SLOWFS),
            (os.access("/dev/fuse", os.R_OK | os.W_OK), "a usable /dev/fuse"),
            (shutil.which("fusermount3"), "fusermount3 (package fuse3)")) if not ok]
        if missing:
            raise SystemExit("the slow medium needs " + ", ".join(missing) +
                             "; scripts/deps installs fuse3 and libfuse3-dev")
        os.makedirs(self.mount, exist_ok=True)
        self.proc = None

    def mounted(self):
        escaped = self.mount.replace("\\", "\\134").replace(" ", "\\040")
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == escaped for line in f)

    def plug(self):
        self.unplug()
        writable = [] if self.flush_ms is None else ["--writable", "--flush", str(self.flush_ms)]
        self.proc = subprocess.Popen(
            [SLOWFS, "--rate", "%.0f" % (float(RATE) * 1e6), "--control", self.control] +
            writable + [self.source, self.mount],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        out = b""
        while b"ready\n" not in out and time.monotonic() < deadline and self.proc.poll() is None:
            if select.select([self.proc.stdout], [], [], 0.1)[0]:
                out += os.read(self.proc.stdout.fileno(), 64)
        if b"ready\n" not in out:
            self.unplug()
            raise SystemExit("the slow medium did not mount at %s within 10 s" % self.mount)

    def command(self, line):
        """hang, release, stats ... on the control socket; the medium's answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.control)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                got = s.recv(256)
                if not got:
                    break
                answer += got
        answer = answer.decode().strip()
        if answer.startswith("error") or not answer:
            raise SystemExit("the slow medium refused %r: %r" % (line, answer))
        return answer

    def unplug(self):
        # Lazily, then the server goes: a reader still waiting cannot hold the mount.
        if self.mounted():
            subprocess.run(["fusermount3", "-u", "-z", self.mount], check=False)
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None


class Bus:
    """A private session bus, on which the program offers its media controls
    (MPRIS) as on a desktop, away from any desktop's own bus; the rows press
    them with dbus-send."""

    NAME = MPRIS + ".vorlek"

    def __init__(self):
        if not shutil.which("dbus-daemon") or not shutil.which("dbus-send"):
            raise SystemExit("the slow-medium rows need dbus-daemon and dbus-send "
                             "(package dbus-daemon, which scripts/deps installs)")
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise SystemExit("dbus-daemon gave no address")

    def send(self, dest, method, *args, path="/org/mpris/MediaPlayer2", timeout=5):
        return subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply",
                               "--reply-timeout=%d" % (timeout * 1000), "--dest=" + dest, path,
                               method] + list(args),
                              capture_output=True, text=True, timeout=timeout + 5)

    def wait_player(self, timeout=10):
        """Until the program is on the bus (it registers once its window is painted)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.send("org.freedesktop.DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:" + self.NAME, path="/org/freedesktop/DBus")
            if "boolean true" in r.stdout:
                return
            time.sleep(0.05)
        raise RuntimeError("the program is not on the bus")

    def press(self, method, interface=MPRIS + ".Player"):
        """One of the program's media controls; the reply comes once the window
        has run its handler. The time the reply was seen."""
        r = self.send(self.NAME, interface + "." + method)
        t = time.monotonic()
        if r.returncode:
            raise RuntimeError("%s over the bus: %s" % (method, r.stderr.strip()))
        return t

    def close(self):
        self.proc.terminate()
        self.proc.wait()


medium = None
bus = None
STATE = None  # the clicking run's state file, set up by main


def mp3_length_ms(path):
    """Exact length of an MPEG-1 Layer III file, frame by frame."""
    rates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    with open(path, "rb") as f:
        data = f.read()
    i = frames = sample_rate = 0
    while i + 4 <= len(data):
        b1, b2 = data[i + 1], data[i + 2]
        if data[i] == 0xFF and b1 & 0xFE == 0xFA and 0 < b2 >> 4 < 15 and (b2 >> 2) & 3 < 3:
            sample_rate = (44100, 48000, 32000)[(b2 >> 2) & 3]
            i += 144000 * rates[b2 >> 4] // sample_rate + ((b2 >> 1) & 1)
            frames += 1
        else:
            i += 1
    return frames * 1152 * 1000 // sample_rate


def slow_env(state=False):
    env = dict(os.environ)
    env.update({"XDG_CACHE_HOME": CACHE, "VORLEK_STALL_LOG": STALLS,
                "VORLEK_MESSAGE_LOG": MESSAGES, "DBUS_SESSION_BUS_ADDRESS": bus.address})
    env.pop("VORLEK_STATE_FILE", None)
    if state:
        env["VORLEK_STATE_FILE"] = STATE
    return env


def launch(cmd, state=False):
    """Starts a player; its caller plugs the medium in anew first, before its
    clock starts. state: the program writes its window facts to STATE."""
    if state and os.path.exists(STATE):
        os.remove(STATE)
    with open(ERRORS, "w") as err:
        return subprocess.Popen(cmd, env=slow_env(state), stdout=subprocess.DEVNULL, stderr=err)


def wait_gone(p, timeout):
    """The moment the process ended (a pidfd, not a poll), None if it still
    runs after timeout s."""
    fd = os.pidfd_open(p.pid)
    try:
        ready = select.select([fd], [], [], timeout)[0]
        t = time.monotonic()
    finally:
        os.close(fd)
    if not ready:
        return None
    p.wait()
    return t


def read_state():
    try:
        with open(STATE) as f:
            return dict(line.split("=", 1) for line in f.read().split("\n") if "=" in line)
    except OSError:
        return {}


def wait_state(test, what, timeout=10):
    """The moment the state file first shows test true (it is rewritten every
    100 ms by the GUI thread, so it was true that late at the latest)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test(read_state()):
            return time.monotonic()
        time.sleep(0.01)
    raise RuntimeError("the window never showed %s; its state: %r" % (what, read_state()))


def quiet(sound, span=0.3, timeout=10):
    """Until the monitor has been silent for span s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with sound.cond:
            last = sound.times[-1] if sound.times else 0
        if time.monotonic() - last >= span:
            return
        time.sleep(0.05)


def write_ini(book, place_ms, length_ms, autoplay):
    # The program restores 100 ms before the saved place.
    with open(os.path.join(BIN, "Vorlek.ini"), "w") as f:
        f.write("[PRG]\nItsFirstExec=0\nYesWinSizeSave=0\n"
                "[MP3]\nTimerTrack_Interval=100\nYesAutoPlayOnStart=%d\n"
                "FileName=%s\nFilePosition=%d\nFilePositionMax=%d\n" %
                (int(autoplay), book, place_ms + 100 if place_ms else 0, length_ms))


def use_cache(source=None):
    shutil.rmtree(CACHE, ignore_errors=True)
    if source:
        shutil.copytree(source, CACHE)
    else:
        os.makedirs(CACHE)


def longest_stall(t_from, t_to):
    """Longest gap of the program's GUI-thread probe overlapping [t_from, t_to]; the
    probe notes gaps over 20 ms only, so 20 stands for "none longer"."""
    worst, where = 20.0, ""
    with open(STALLS) as f:
        for line in f:
            w = line.split()
            at, gap = (float(x) / 1000 for x in w[:2])
            if at > t_from and at - gap < t_to and gap * 1000 > worst:
                worst, where = gap * 1000, " ".join(w[2:])
    if worst > 50 and where:
        # What the GUI thread was in, for the run's log: its system call and stack.
        log("  a %.0f ms wait of the GUI thread, sampled in: %s" % (worst, where))
    return worst


def end(p, sound):
    """Stops a player and waits until its last sound has left the monitor."""
    stop(p)
    quiet(sound)


def first_sound(p, sound, t0, what):
    t = sound.wait_after(t0, SOUND_TIMEOUT)
    if t is None:
        stop(p)
        raise RuntimeError("no sound from %s" % what)
    return t


def longest_silence(p, sound, t0, played_s, what):
    """Sound starts, plays about played_s and goes on into the next file: the
    longest silence after its first second, once a second of the next file
    has been heard."""
    t1 = first_sound(p, sound, t0, what)
    deadline = time.monotonic() + SOUND_TIMEOUT + played_s
    while time.monotonic() < deadline:
        time.sleep(0.2)
        with sound.cond:
            heard = [t for t in sound.times if t >= t1 + 1]
        gaps = [(b - a, b) for a, b in zip(heard, heard[1:])]
        if gaps:
            gap, resumed = max(gaps)
            if heard[-1] >= max(t1 + played_s + 1.5, resumed + 1):
                return gap * 1000
    stop(p)
    raise RuntimeError("no second file from %s" % what)


def attempt(what, run):
    """A run that fails (no window, no sound) is reported and tried again, twice."""
    for _ in range(3):
        try:
            return run()
        except RuntimeError as e:
            said = open(MESSAGES).read().strip() if os.path.exists(MESSAGES) else ""
            with open(ERRORS) as f:
                err = f.read()[-2000:].strip()
            log("%s: %s; the program's messages: %s; stderr: %s" %
                (what, e, said or "none", err or "nothing"))
    raise RuntimeError("%s failed three times" % what)


def focus(pid):
    """Gives the program's window the keyboard focus (there is no window manager)."""
    wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True).stdout.split()[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)


def key(name):
    subprocess.run(["xdotool", "key", name], check=True)


def cache_files():
    return sorted((os.path.relpath(os.path.join(d, n), CACHE), os.path.getsize(os.path.join(d, n)))
                  for d, _, names in os.walk(CACHE) for n in names)


def probe_places(length):
    """Where to click, in window coordinates, with the settings of the runs
    that click: the book in the list, Stop (layout_probe) and each page's tab
    (tab_probe, by the page's name in the state file). The probes list the
    book's folder, so the medium is plugged in; each run plugs it in anew."""
    write_ini(PART1, 0, length, False)
    medium.plug()
    places, tabs = {}, []
    for _ in range(3):
        for probe in ("layout_probe", "tab_probe"):
            out = subprocess.run([os.path.join(BIN, probe), BIN], capture_output=True, text=True,
                                 env=slow_env())
            for w in (l.split() for l in out.stdout.split("\n")):
                if len(w) == 3 and w[1].lstrip("-").isdigit():
                    places[w[0]] = (int(w[1]), int(w[2]))
                    if probe == "tab_probe" and w[0] not in tabs:
                        tabs.append(w[0])
            if out.returncode:
                log("%s (rc %d): %r %r" % (probe, out.returncode, out.stdout, out.stderr))
        if {"item", "stop", "pause", "resume"} <= places.keys() and len(tabs) > 1:
            return places, tabs
    raise RuntimeError("the probes found no places to click: %r" % places)


def window_places(pid, places):
    """The probes' places on the screen, for the program's window."""
    wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True).stdout.split()[0]
    geo = dict(l.split("=") for l in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True,
        text=True).stdout.split())
    ox, oy = int(geo["X"]), int(geo["Y"])
    return {k: (ox + x, oy + y) for k, (x, y) in places.items()}


def play_at_zero_rows(maps, sound, clicker, length):
    """Play pressed at position 0 in a running window, against mpv started on the
    file; the GUI thread's longest stall from the press to 0.5 s after the sound.
    And a run driven as a hand and the desktop drive it: a double-click on the
    book, the pages' tabs, Stop, Play and Quit over the bus, the GUI thread's
    longest wait over each."""
    places, tabs = probe_places(length)

    def mpv_run():
        medium.plug()
        t0 = time.monotonic()
        p = launch(MPV + [PART1])
        t = first_sound(p, sound, t0, "mpv")
        end(p, sound)
        return (t - t0) * 1000

    def program_run():
        use_cache()
        write_ini(PART1, 0, length, False)
        open(STALLS, "w").close()
        medium.plug()
        t0 = time.monotonic()
        p = launch([VORLEK])
        if maps.wait_after(t0) is None:
            stop(p)
            raise RuntimeError("no window")
        focus(p.pid)
        time.sleep(1)
        t_play = time.monotonic()
        key("XF86AudioPlay")
        t = first_sound(p, sound, t_play, "vorlek")
        time.sleep(0.5)
        stall = longest_stall(t_play, t + 0.5)
        end(p, sound)
        return (t - t_play) * 1000, stall

    def controls_run():
        use_cache()
        write_ini(PART1, 0, length, False)
        open(STALLS, "w").close()
        medium.plug()
        t0 = time.monotonic()
        p = launch([VORLEK], state=True)
        try:
            return controls(p, t0)
        finally:
            if p.poll() is None:
                end(p, sound)

    def controls(p, t0):
        if maps.wait_after(t0) is None:
            raise RuntimeError("no window")
        at = window_places(p.pid, places)
        bus.wait_player()
        time.sleep(1)
        r = {}
        t = clicker.click(*at["item"], 2)
        s = first_sound(p, sound, t, "vorlek")
        time.sleep(0.5)
        r["double-click"] = (s - t) * 1000
        r["double-click wait"] = longest_stall(t, s + 0.5)
        first = read_state().get("page")
        if first not in tabs:
            raise RuntimeError("no page of %s shown: %r" % (tabs, read_state()))
        r["tab waits"] = []
        for page in [n for n in tabs if n != first] + [first]:
            t = clicker.click(*at[page])
            seen = wait_state(lambda st: st.get("page") == page, "the page " + page)
            time.sleep(0.3)
            r["tab waits"].append((page, longest_stall(t, seen + 0.3)))
        r["tabs"] = max(w for _, w in r["tab waits"])
        if read_state().get("mode") != "playing":
            raise RuntimeError("not playing after the pages: %r" % read_state())
        t = clicker.click(*at["pause"])
        seen = wait_state(lambda st: st.get("mode") != "playing", "Pause")
        time.sleep(0.3)
        r["pause"] = longest_stall(t, seen + 0.3)
        t = clicker.click(*at["resume"])
        s = first_sound(p, sound, t, "vorlek, Resume")
        time.sleep(0.5)
        r["resume"] = longest_stall(t, s + 0.5)
        t = clicker.click(*at["stop"])
        seen = wait_state(lambda st: st.get("mode") != "playing", "Stop")
        time.sleep(0.3)
        r["stop"] = longest_stall(t, seen + 0.3)
        quiet(sound)
        # Stop ended the walk; Quit is to meet one under way.
        t = time.monotonic()
        bus.press("Play")
        first_sound(p, sound, t, "vorlek, Play over the bus")
        time.sleep(1)
        read = int(medium.command("stats").split()[1])
        t = time.monotonic()
        bus.press("Quit", MPRIS)
        gone = wait_gone(p, GONE_TIMEOUT)
        if gone is None:
            raise RuntimeError("still running %d s after Quit" % GONE_TIMEOUT)
        # The probe sees no tick once the loop has ended, so the span from
        # Quit to the end bounds the wait, unless a longer gap was logged
        # (20 ms: none was).
        r["quit logged"] = longest_stall(t, gone)
        r["quit"] = (gone - t) * 1000
        if r["quit logged"] > 20:
            r["quit"] = max(r["quit"], r["quit logged"])
        r["read at quit"] = read / 1e6
        quiet(sound)
        return r

    prog, mpv, stalls, ctl = [], [], [], []
    order = ["p", "d", "m"]
    for i in range(RUNS):
        for who in order:
            if who == "m":
                mpv.append(attempt("mpv", mpv_run))
            elif who == "p":
                ms, stall = attempt("vorlek", program_run)
                prog.append(ms)
                stalls.append(stall)
            else:
                ctl.append(attempt("vorlek, clicks and bus", controls_run))
        order = order[1:] + order[:1]
        c = ctl[-1]
        log("play at 0 %d: vorlek %.0f ms (stall %.0f ms), mpv %.0f ms; double-click %.0f ms "
            "(wait %.0f ms), tabs wait %s ms, Pause wait %.0f ms, Resume wait %.0f ms, Stop wait %.0f ms, Quit to end %.0f ms "
            "(logged %.0f ms; %.0f MB of the book read by then)" %
            (i + 1, prog[-1], stalls[-1], mpv[-1], c["double-click"], c["double-click wait"],
             ", ".join("%s %.0f" % w for w in c["tab waits"]), c["pause"], c["resume"], c["stop"], c["quit"],
             c["quit logged"], c["read at quit"]))
    col = lambda k: [c[k] for c in ctl]
    row("Slow medium: Play to first sound at position 0, 150 MB VBR without header", prog, "ms",
        mpv, "mpv", "ratio", 1.5, digits=0)
    row("Slow medium: longest GUI-thread stall from Play to 0.5 s after the sound", stalls,
        "ms", kind="every", limit=100, digits=0)
    row("Slow medium: double-click on the book to first sound at position 0", col("double-click"),
        "ms", mpv, "mpv", "ratio", 1.5, digits=0)
    row("Slow medium: longest GUI-thread wait, double-click on the book to 0.5 s after its sound",
        col("double-click wait"), "ms", kind="every", limit=100, digits=0)
    row("Slow medium: longest GUI-thread wait, a click on each other tab and back, the book "
        "playing and walked", col("tabs"), "ms", kind="every", limit=100, digits=0)
    row("Slow medium: longest GUI-thread wait, a click on Pause until the window shows it, the "
        "book playing and walked", col("pause"), "ms", kind="every", limit=100, digits=0)
    row("Slow medium: longest GUI-thread wait, a click on Resume to 0.5 s after the sound",
        col("resume"), "ms", kind="every", limit=100, digits=0)
    row("Slow medium: longest GUI-thread wait, a click on Stop until the window shows it, the "
        "book playing and walked", col("stop"), "ms", kind="every", limit=100, digits=0)
    logged = col("quit logged")
    row("Slow medium: longest GUI-thread wait, Quit (MPRIS) until the process is gone, the book "
        "playing and walked (bound: Quit to the end)", col("quit"), "ms", kind="every", limit=100,
        digits=0, extra=("largest gap logged before the loop ended %s" %
                         ("none over 20 ms" if max(logged) <= 20 else "%.0f ms (max %.0f)" %
                          (statistics.median(logged), max(logged))), True))


def hang_rows(sound, length):
    """The book plays from 0 (auto-play, no index kept), the medium hangs 1 s
    after the first sound, and 1 s later the player is told to quit: the time
    from that to the process's end. The program: Quit over the bus; mpv: quit
    over its IPC socket."""
    def finish(p, t_quit, what):
        gone = wait_gone(p, max(0, t_quit + GONE_TIMEOUT - time.monotonic()))
        if gone is None:
            log("%s still running %d s after its quit: killed, counted as %d s" %
                (what, GONE_TIMEOUT, GONE_TIMEOUT))
            p.kill()
            p.wait()
            gone = t_quit + GONE_TIMEOUT
        medium.unplug()  # lets go of whatever still waited on it
        quiet(sound)
        return (gone - t_quit) * 1000

    def program_run():
        use_cache()
        write_ini(PART1, 0, length, True)
        open(STALLS, "w").close()
        medium.plug()
        t0 = time.monotonic()
        p = launch([VORLEK])
        try:
            s = first_sound(p, sound, t0, "vorlek")
            bus.wait_player()
            time.sleep(max(0, s + 1 - time.monotonic()))
            t_hang = time.monotonic()
            medium.command("hang")
            time.sleep(1)
            t = time.monotonic()
            try:
                bus.press("Quit", MPRIS)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                log("vorlek on a hanging medium: %s" % e)
            ms = finish(p, t, "vorlek")
            log("  vorlek: longest GUI-thread wait while hung, before Quit: %.0f ms" %
                longest_stall(t_hang, t))
            return ms
        finally:
            if p.poll() is None:
                end(p, sound)

    def mpv_run():
        if os.path.exists(MPV_IPC):
            os.remove(MPV_IPC)
        medium.plug()
        t0 = time.monotonic()
        p = launch(MPV + ["--input-ipc-server=" + MPV_IPC, PART1])
        try:
            s = first_sound(p, sound, t0, "mpv")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as ipc:
                deadline = time.monotonic() + 5
                while True:
                    try:
                        ipc.connect(MPV_IPC)
                        break
                    except OSError:
                        if time.monotonic() > deadline:
                            raise RuntimeError("no IPC socket from mpv")
                        time.sleep(0.05)
                time.sleep(max(0, s + 1 - time.monotonic()))
                medium.command("hang")
                time.sleep(1)
                t = time.monotonic()
                ipc.sendall(b'{"command": ["quit"]}\n')
                return finish(p, t, "mpv")
        finally:
            if p.poll() is None:
                end(p, sound)

    prog, mpv = [], []
    for i in range(RUNS):
        for who in (("m", "p") if i % 2 else ("p", "m")):
            if who == "m":
                mpv.append(attempt("mpv, hanging medium", mpv_run))
            else:
                prog.append(attempt("vorlek, hanging medium", program_run))
        log("hanging medium %d: vorlek %.0f ms, mpv %.0f ms from quit to the end" %
            (i + 1, prog[-1], mpv[-1]))
    row("Slow medium: close on a hanging medium, Quit (MPRIS) to the process's end, the book "
        "playing", prog, "ms", mpv, "mpv, quit over its IPC", "abs", 1000, digits=0)


def prime_index(sound, length):
    """One run that plays Part 1 from its start for as long as reading it whole
    takes, and on until the program's cache has not changed for 2 s (or the file
    could have been read twice); then Stop, which closes the file. A copy of
    that cache is what "index kept" starts from."""
    use_cache()
    write_ini(PART1, 0, length, True)
    medium.plug()
    t0 = time.monotonic()
    p = launch([VORLEK])
    whole = os.path.getsize(PART1_SOURCE) / (float(RATE) * 1e6)
    seen, since = None, t0
    while time.monotonic() < t0 + 2 * whole + 10:
        time.sleep(0.5)
        now = cache_files()
        if now != seen:
            seen, since = now, time.monotonic()
        elif seen and time.monotonic() > max(t0 + whole, since + 2):
            break
    focus(p.pid)
    key("XF86AudioStop")
    time.sleep(1)
    end(p, sound)
    shutil.rmtree(PRIMED, ignore_errors=True)
    shutil.copytree(CACHE, PRIMED)
    log("index kept: %s" % (", ".join("%s %d B" % f for f in cache_files()) or "nothing"))


def resume_rows(maps, sound, length):
    """The place at 80 %, auto-play on: a second start with the index kept
    (window to sound), a first one without (start to sound), mpv --start."""
    place = length * 8 // 10

    def mpv_run():
        medium.plug()
        t0 = time.monotonic()
        p = launch(MPV + ["--start=%.3f" % (place / 1000), PART1])
        t = first_sound(p, sound, t0, "mpv --start")
        end(p, sound)
        return (t - t0) * 1000

    def program_run(kept):
        use_cache(PRIMED if kept else None)
        write_ini(PART1, place, length, True)
        medium.plug()
        t0 = time.monotonic()
        p = launch([VORLEK])
        shown = maps.wait_after(t0)
        t = first_sound(p, sound, t0, "vorlek")
        end(p, sound)
        if shown is None:
            raise RuntimeError("no window")
        return (t - (shown if kept else t0)) * 1000

    kept, first, mpv = [], [], []
    order = ["k", "f", "m"]
    for i in range(RUNS):
        for who in order:
            if who == "m":
                mpv.append(attempt("mpv --start", mpv_run))
            elif who == "k":
                kept.append(attempt("vorlek, index kept", lambda: program_run(True)))
            else:
                first.append(attempt("vorlek, no index", lambda: program_run(False)))
        order = order[1:] + order[:1]
        log("resume at 80 %% %d: index kept %.0f ms from the window, none %.0f ms, "
            "mpv --start %.0f ms" % (i + 1, kept[-1], first[-1], mpv[-1]))
    row("Slow medium: second start at 80 %, auto-play, index kept: window to sound", kept, "ms",
        mpv, "mpv --start, start to sound", "abs", 300, digits=0)
    row("Slow medium: first resume at 80 %, no index: start to sound", first, "ms", mpv,
        "mpv --start", "ratio", 1.0, digits=0)


def advance_rows(sound, length):
    """Part 1 resumed 3 s before its end (its index kept), auto-play; the silence
    between its end and the sound of Part 2, never read before."""
    def run(cmd, what):
        medium.plug()
        t0 = time.monotonic()
        p = launch(cmd)
        gap = longest_silence(p, sound, t0, 3, what)
        end(p, sound)
        return gap

    def program_run():
        use_cache(PRIMED)
        write_ini(PART1, length - 3000, length, True)
        return run([VORLEK], "vorlek")

    prog, mpv = [], []
    for i in range(RUNS):
        for who in (("m", "p") if i % 2 else ("p", "m")):
            if who == "m":
                mpv.append(attempt("mpv", lambda: run(
                    MPV + ["--{", "--start=-3", PART1, "--}", PART2], "mpv")))
            else:
                prog.append(attempt("vorlek", program_run))
        log("advance %d: vorlek %.0f ms, mpv %.0f ms" % (i + 1, prog[-1], mpv[-1]))
    row("Slow medium: auto-advance gap to a second such file", prog, "ms", mpv, "mpv", "abs",
        300, digits=0)


def stick_rows():
    """A writable stick (the same queue at RATE, each flush of a file or a
    folder taking STICK_FLUSH_MS) holding the program, its settings and a book.
    The program plays the book from its start; then, in each round, over the
    media controls: Pause, three jumps of 2 s and Play, the longest GUI-thread
    wait from the Pause to 0.5 s after the window shows it playing; then,
    1.5 s later, Pause again, and the time from it until the settings file on
    the stick (read beside the medium, not through it) holds the place the
    window shows."""
    source = os.path.join(WORK, "stick")
    os.makedirs(source, exist_ok=True)
    # The program as it is shipped: its guide beside it.
    for name in ("vorlek", "Vorlek.html"):
        shutil.copy2(os.path.join(BIN, name), os.path.join(source, name))
    shutil.copy2(measure.BOOK, os.path.join(source, "book.mp3"))
    mount = os.path.join(WORK, "stick-medium")
    stick = Medium(source, mount, os.path.join(WORK, "stick.control"), STICK_FLUSH_MS)
    ini = os.path.join(source, "Vorlek.ini")

    def saved_place():
        try:
            with open(ini) as f:
                for line in f:
                    if line.startswith("FilePosition="):
                        return line.split("=", 1)[1].strip()
        except OSError:
            pass
        return None

    def run():
        with open(ini, "w") as f:
            f.write("[PRG]\nItsFirstExec=0\nYesWinSizeSave=0\n[MP3]\nTimerTrack_Interval=100\n"
                    "YesAutoPlayOnStart=1\nFileName=%s\nFilePosition=0\nFilePositionMax=0\n" %
                    os.path.join(mount, "book.mp3"))
        stick.plug()
        open(STALLS, "w").close()
        p = launch([os.path.join(mount, "vorlek")], state=True)
        waits, saves = [], []
        try:
            bus.wait_player(30)
            wait_state(lambda st: st.get("mode") == "playing" and
                       int(st.get("position", 0)) > 500, "playing", 30)
            for _ in range(RUNS):
                t = time.monotonic()
                bus.press("Pause")
                for _ in range(3):
                    subprocess.run(["dbus-send", "--bus=" + bus.address, "--print-reply",
                                    "--dest=" + Bus.NAME, "/org/mpris/MediaPlayer2",
                                    MPRIS + ".Player.Seek", "int64:2000000"],
                                   capture_output=True, check=True, timeout=10)
                bus.press("Play")
                seen = wait_state(lambda st: st.get("mode") == "playing", "Play", 30)
                time.sleep(0.5)
                waits.append(longest_stall(t, seen + 0.5))
                time.sleep(1.5)
                t = time.monotonic()
                bus.press("Pause")
                wait_state(lambda st: st.get("mode") == "open", "Pause", 30)
                place = read_state().get("position")
                deadline = time.monotonic() + 30
                while saved_place() != place and time.monotonic() < deadline:
                    time.sleep(0.005)
                if saved_place() != place:
                    raise RuntimeError("the place %s never reached the stick (%s there)" %
                                       (place, saved_place()))
                saves.append((time.monotonic() - t) * 1000)
                bus.press("Play")
                wait_state(lambda st: st.get("mode") == "playing", "Play", 30)
                log("stick: longest GUI wait %.0f ms, Pause to the place on the stick %.0f ms" %
                    (waits[-1], saves[-1]))
        finally:
            p.kill()
            p.wait()
            stick.unplug()
        return waits, saves

    waits, saves = attempt("vorlek on a writable stick", run)
    row("Writable stick, %d ms flushes: longest GUI-thread wait, Pause, three jumps and Play "
        "(MPRIS) to 0.5 s after the window plays" % STICK_FLUSH_MS, waits, "ms", kind="every",
        limit=100, digits=0)
    row("Writable stick, %d ms flushes: Pause (MPRIS) until the place is in the settings file on "
        "the stick" % STICK_FLUSH_MS, saves, "ms", kind="every", limit=1500, digits=0)


def main():
    global medium, bus, STATE
    # BENCH_SLOW_ONLY=resume: the two resume rows alone; =stick: the
    # writable stick's rows alone, which need no 150 MB book.
    only = os.environ.get("BENCH_SLOW_ONLY")
    if only != "stick":
        length = mp3_length_ms(PART1_SOURCE)
        log("slow medium: %s, %.0f MB, %.2f h, %s MB/s" %
            (os.path.basename(PART1), os.path.getsize(PART1_SOURCE) / 1e6, length / 3600000,
             RATE))
    medium = Medium()
    bus = Bus()
    # The program commits its state file with an fsync ten times a second: on
    # tmpfs, so that a wait for the run's disk does not pass for the GUI thread's.
    state_dir = tempfile.mkdtemp(prefix="vorlek-bench-state-",
                                 dir="/dev/shm" if os.path.isdir("/dev/shm") else WORK)
    STATE = os.path.join(state_dir, "state")
    watchers = []
    try:
        maps = measure.MapWatcher()
        watchers.append(maps)
        sound = measure.SoundWatcher()
        watchers.append(sound)
        clicker = measure.Clicker()
        if only == "stick":
            stick_rows()
        elif not only:
            play_at_zero_rows(maps, sound, clicker, length)
        if only != "stick":
            prime_index(sound, length)
            resume_rows(maps, sound, length)
        if not only:
            advance_rows(sound, length)
            hang_rows(sound, length)
            stick_rows()
    finally:
        for w in watchers:
            w.close()
        medium.unplug()
        bus.close()
        shutil.rmtree(state_dir, ignore_errors=True)
        if os.path.exists(os.path.join(BIN, "Vorlek.ini")):
            os.remove(os.path.join(BIN, "Vorlek.ini"))
    print()
    measure.print_table()
    results = os.environ.get("BENCH_RESULTS")
    if results:
        import contextlib
        with open(results, "w") as f, contextlib.redirect_stdout(f):
            measure.print_table()
    return 0 if all(r["ok"] for r in measure.rows) else 1


if __name__ == "__main__":
    sys.exit(main())
