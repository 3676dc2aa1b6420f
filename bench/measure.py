#!/usr/bin/env python3
"""Runs the whole-process rows and the in-process rows, prints the table.

Called by bench/run, which builds the programs, makes the fixtures and starts
Xvfb and a PulseAudio null sink; see bench/README.md."""
import ctypes
import json
import os
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ["BENCH_BIN"]          # build-bench/bin
FIX = os.environ["BENCH_FIXTURES"]
WORK = os.environ["BENCH_WORK"]
SINK = os.environ["BENCH_SINK"]
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
PLAY_SECONDS = float(os.environ.get("BENCH_PLAY_SECONDS", "30"))
BOOK = os.path.join(FIX, "start1000", "Book 0500.mp3")
VORLEK = os.path.join(BIN, "vorlek")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ---- outside observers -----------------------------------------------------


class _Watcher:
    """Times (monotonic) at which a watched event was seen, from a reader thread."""

    def wait_after(self, t0, timeout=20):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                hit = [t for t in self.times if t >= t0]
                if hit:
                    return hit[0]
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def close(self):
        self.proc.terminate()


class MapWatcher(_Watcher):
    """Time at which a top-level window is mapped, from X events. (xdotool's
    search --sync looks every 500 ms, too coarse for a 30 ms start; it is used
    afterwards to check whose window it was.)"""

    def __init__(self):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.cond = threading.Condition()
        self.times = []
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.5)

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("MapNotify event"):
                t = time.monotonic()
                with self.cond:
                    self.times.append(t)
                    self.cond.notify_all()

class SoundWatcher(_Watcher):
    """Time of the first non-silent sample on the null sink's monitor."""

    RATE = 8000

    def __init__(self):
        self.proc = subprocess.Popen(
            ["parec", "-d", SINK + ".monitor", "--raw", "--format=s16le", "--channels=1",
             "--rate=%d" % self.RATE, "--latency-msec=5"], stdout=subprocess.PIPE)
        self.cond = threading.Condition()
        self.times = []
        threading.Thread(target=self._read, daemon=True).start()
        time.sleep(0.5)

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                return
            t = time.monotonic()
            loud = any(abs(int.from_bytes(chunk[i:i + 2], "little", signed=True)) > 64
                       for i in range(0, len(chunk) - 1, 2))
            if loud:
                with self.cond:
                    self.times.append(t)
                    self.cond.notify_all()

class IniOpenWatcher(_Watcher):
    """Times at which the program opens its settings file (inotify on its folder).
    Every settings read opens the file, so the first clock tick shows as the
    first open after the burst of reads that builds the window."""

    IN_OPEN = 0x20

    def __init__(self, folder, name):
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + folder)
        self.name = name.encode()
        self.cond = threading.Condition()
        self.times = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return
            t = time.monotonic()
            i = 0
            while i + 16 <= len(data):
                _, _, _, n = struct.unpack_from("iIII", data, i)
                if data[i + 16:i + 16 + n].rstrip(b"\0") == self.name:
                    with self.cond:
                        self.times.append(t)
                        self.cond.notify_all()
                i += 16 + n

    def first_after_gap(self, t0, t1, gap=0.05):
        """The first open in [t0, t1] that follows the previous one by ≥ gap s."""
        with self.cond:
            seen = [t for t in self.times if t0 <= t <= t1]
        for a, b in zip(seen, seen[1:]):
            if b - a >= gap:
                return b
        return None

    def close(self):
        os.close(self.fd)


def cpu_seconds(pid):
    """CPU time of all threads, to the nanosecond (schedstat; utime and stime
    count whole clock ticks, 10 ms, too coarse for 1 % over 30 s)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


# ---- the program's settings, as a listener leaves them ----------------------

def write_ini(autoplay, speed=100):
    with open(os.path.join(BIN, "Vorlek.ini"), "w") as f:
        f.write("[PRG]\nItsFirstExec=0\nYesWinSizeSave=0\nPlaybackSpeed=%d\n"
                "[MP3]\nTimerTrack_Interval=100\nYesAutoPlayOnStart=%d\n"
                "FileName=%s\nFilePosition=0\nFilePositionMax=90000\n"
                % (speed, int(autoplay), BOOK))


def launch(cmd, stdout=subprocess.DEVNULL):
    env = None
    if cmd[0] in ("mpv", "audacious"):
        # A peer runs with its own default settings: a fresh home for each start.
        env = dict(os.environ, HOME=tempfile.mkdtemp(prefix="home-", dir=WORK))
    return subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, env=env)


def start_run(cmd, maps):
    """(ms to the window, MB resident 3 s after start)."""
    t0 = time.monotonic()
    p = launch(cmd)
    t = maps.wait_after(t0)
    time.sleep(max(0, t0 + 3 - time.monotonic()))
    rss = status_kb(p.pid, "VmRSS") / 1024
    # The map that was timed must have been this program's window.
    mine = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid)],
                          capture_output=True, text=True).stdout.split()
    stop(p)
    if t is None or not mine:
        raise RuntimeError("no window from %s" % cmd)
    return (t - t0) * 1000, rss


def play_run(cmd, sound, inis=None):
    """ms to first sound, CPU % over PLAY_SECONDS of playing, MB peak resident, and
    ms from the load of the file (floor: its loadfile; program: its first clock
    tick) to that sound, when known."""
    t0 = time.monotonic()
    p = launch(cmd, stdout=subprocess.PIPE if cmd[0].endswith("floor_player") else
               subprocess.DEVNULL)
    t = sound.wait_after(t0)
    if t is None:
        stop(p)
        raise RuntimeError("no sound from %s" % cmd)
    c0 = cpu_seconds(p.pid)
    w0 = time.monotonic()
    load = None
    if p.stdout:
        load = float(p.stdout.readline().split()[1])
    elif inis:
        load = inis.first_after_gap(t0, t)
    time.sleep(PLAY_SECONDS)
    cpu = (cpu_seconds(p.pid) - c0) / (time.monotonic() - w0) * 100
    hwm = status_kb(p.pid, "VmHWM") / 1024
    stop(p)
    return {"sound": (t - t0) * 1000, "cpu": cpu, "peak": hwm,
            "load": None if load is None else (t - load) * 1000}


# ---- statistics and the table ----------------------------------------------

def fmt(values, unit, digits=1):
    return "%.*f %s (%.*f–%.*f)" % (digits, statistics.median(values), unit, digits, min(values),
                                    digits, max(values))


rows = []
peer_rows = []


def row(name, prog, unit, floor=None, floor_name="", kind=None, limit=None, extra=None,
        digits=1, peers=None, peer_limit=None):
    """kind: 'ratio' (prog/floor ≤ limit, pair by pair), 'medians' (median prog /
    median floor ≤ limit, for values not taken in pairs), 'plus' (prog − floor ≤
    limit), 'abs' (prog ≤ limit), 'every' (each round's prog ≤ limit). peers: {name: values taken in the same rounds};
    the best (lowest median) is compared pair by pair, ≤ peer_limit when given."""
    r = {"row": name, "prog": fmt(prog, unit, digits), "floor": "", "cmp": "", "target": "",
         "peer": "", "peer_cmp": "", "ok": True}
    if floor:
        r["floor"] = floor_name + " " + fmt(floor, unit, digits)
    checks = []
    if kind == "ratio":
        ratios = [a / b for a, b in zip(prog, floor)]
        r["cmp"] = "× %s" % fmt(ratios, "", 2).replace("  ", " ")
        r["target"] = "≤ %.2f × floor" % limit
        checks.append(statistics.median(ratios) <= limit)
    elif kind == "medians":
        ratio = statistics.median(prog) / statistics.median(floor)
        r["cmp"] = "× %.2f (medians)" % ratio
        r["target"] = "≤ %.2f × floor" % limit
        checks.append(ratio <= limit)
    elif kind == "plus":
        diffs = [a - b for a, b in zip(prog, floor)]
        r["cmp"] = "+ %s" % fmt(diffs, unit, digits)
        r["target"] = "≤ floor + %g %s" % (limit, unit)
        checks.append(statistics.median(diffs) <= limit)
    elif kind == "abs":
        r["target"] = "≤ %g %s" % (limit, unit)
        checks.append(statistics.median(prog) <= limit)
    elif kind == "every":
        r["target"] = "≤ %g %s in every round" % (limit, unit)
        checks.append(max(prog) <= limit)
    if peers:
        best = min(peers, key=lambda k: statistics.median(peers[k]))
        ratios = [a / b for a, b in zip(prog, peers[best])]
        r["peer"] = best + " " + fmt(peers[best], unit, digits)
        r["peer_cmp"] = "× %s" % fmt(ratios, "", 2).replace("  ", " ")
        if peer_limit is not None:
            r["target"] += (" and " if r["target"] else "") + "≤ %.2f × best peer" % peer_limit
            checks.append(statistics.median(ratios) <= peer_limit)
    if extra:
        text, ok = extra
        r["target"] += (" and " if r["target"] else "") + text
        checks.append(ok)
    r["ok"] = all(checks)
    rows.append(r)


def print_table():
    heads = ["Row", "Vorlek: median (min–max)", "Floor: median (min–max)",
             "Pairwise: median (min–max)", "Best peer: median (min–max)",
             "Vorlek / best peer, pairwise", "Target", ""]
    body = [[r["row"], r["prog"], r["floor"], r["cmp"], r["peer"], r["peer_cmp"], r["target"],
             "PASS" if r["ok"] else "MISS"] for r in rows]
    print("| " + " | ".join(heads) + " |")
    print("|" + "---|" * len(heads))
    for b in body:
        print("| " + " | ".join(b) + " |")
    if peer_rows:
        print()
        print("| Program | " + " | ".join(h for h, _ in peer_rows[0][1]) + " |")
        print("|" + "---|" * (len(peer_rows[0][1]) + 1))
        for name, cells in peer_rows:
            print("| %s | %s |" % (name, " | ".join(c for _, c in cells)))


# ---- the rows ----------------------------------------------------------------

PEERS = {"mpv": ["mpv", BOOK], "Audacious": ["audacious", BOOK]}


def rounds(programs, run, label):
    """Runs every program once per round, in an order that turns each round, so
    that drifting load hurts all alike. {name: [result per round]}."""
    names = list(programs)
    out = {n: [] for n in names}
    for i in range(RUNS):
        order = names[i % len(names):] + names[:i % len(names)]
        if i % 2:
            order.reverse()
        for n in order:
            out[n].append(run(n, programs[n]))
            time.sleep(0.3)
        shown = lambda v: ("{%s}" % ", ".join("%s %.1f" % (k, x) for k, x in v.items()
                                              if x is not None) if isinstance(v, dict) else v)
        log("%s %d: %s" % (label, i + 1, "; ".join("%s %s" % (n, shown(out[n][-1]))
                                                   for n in names)))
    return out


HUNG = "Vorlek, a hung medium mounted"


def start_rows(maps):
    # A medium that does not answer, mounted elsewhere than the books (a share
    # whose server went away): hung only while that start runs.
    import slow_medium
    hung = slow_medium.Medium()
    hung.plug()

    def start(name, cmd):
        if name.startswith("Vorlek"):
            write_ini(False)
        # Every start follows a word to the medium's daemon, so that the two
        # starts of the program differ only in whether it answers, and the
        # floor and the peer start as they do.
        hung.command("hang" if name == HUNG else "stats")
        try:
            ms, rss = start_run(cmd, maps)
        finally:
            if name == HUNG:
                hung.command("release")
        return (round(ms), round(rss, 1))
    try:
        st = rounds({"bare window": [os.path.join(BIN, "floor_window")], "Vorlek": [VORLEK],
                     HUNG: [VORLEK], "Audacious": PEERS["Audacious"]}, start, "start")
    finally:
        hung.unplug()
    col = lambda d, n, i: [v[i] for v in d[n]]
    row("Start to visible window (restores a file in a folder of 1 000 MP3s)",
        col(st, "Vorlek", 0), "ms", col(st, "bare window", 0), "bare window", "ratio", 1.5,
        digits=0, peers={"Audacious": col(st, "Audacious", 0)}, peer_limit=1.0)
    row("Start to visible window with a medium that does not answer mounted elsewhere",
        col(st, HUNG, 0), "ms", col(st, "Vorlek", 0), "the same start without it", "ratio", 1.15,
        digits=0)
    row("Memory (RSS) 3 s after start, idle (Audacious: playing)", col(st, "Vorlek", 1), "MB",
        col(st, "bare window", 1), "bare window", "plus", 15,
        peers={"Audacious": col(st, "Audacious", 1)})
    return st


def outside_rows():
    maps = MapWatcher()
    sound = SoundWatcher()
    inis = IniOpenWatcher(BIN, "Vorlek.ini")
    try:
        st = start_rows(maps)

        def play(name, cmd):
            if name == "Vorlek":
                write_ini(True)
            r = play_run(cmd, sound, inis if name == "Vorlek" else None)
            return r
        pl = rounds({"Qt + libmpv": [os.path.join(BIN, "floor_player"), BOOK], "Vorlek": [VORLEK],
                     "mpv": PEERS["mpv"], "Audacious": PEERS["Audacious"]}, play, "play")
        get = lambda n, k: [r[k] for r in pl[n]]
        peers = lambda k: {n: get(n, k) for n in PEERS}
        # The program waits for its first clock tick, 100 ms after the window is
        # created, by design; the row below times what comes after that tick.
        row("Start to first sound, auto-play on (100 ms of it the designed wait)",
            get("Vorlek", "sound"), "ms", get("Qt + libmpv", "sound"), "Qt + libmpv", "plus", 100,
            digits=0, peers=peers("sound"))
        ticks = get("Vorlek", "load")
        if None in ticks:
            raise RuntimeError("first clock tick not seen in %s" % ticks)
        row("First clock tick to sound (floor: its loadfile to sound)", ticks, "ms",
            get("Qt + libmpv", "load"), "Qt + libmpv", "ratio", 1.0, digits=0)
        floor_load.extend(get("Qt + libmpv", "load"))
        row("CPU while playing a 128 kbps MP3, %g s, 100 ms tracking" % PLAY_SECONDS,
            get("Vorlek", "cpu"), "%", get("Qt + libmpv", "cpu"), "Qt + libmpv", "ratio", 1.15,
            digits=2, peers=peers("cpu"), peer_limit=1.0)
        row("Peak RSS while playing", get("Vorlek", "peak"), "MB", get("Qt + libmpv", "peak"),
            "Qt + libmpv", "ratio", 1.0, peers=peers("peak"))

        med = lambda v: statistics.median(v) if v else None
        for name in ("bare window", "Qt + libmpv", "mpv", "Audacious", "Vorlek"):
            cells = []
            for head, data, i, unit in (("Start to window", st, 0, "ms"),
                                        ("Memory 3 s after start", st, 1, "MB")):
                m = med([v[i] for v in data.get(name, [])])
                cells.append((head, "" if m is None else "%.1f %s" % (m, unit)))
            for head, k, fmt_ in (("First sound", "sound", "%.0f ms"), ("CPU playing", "cpu",
                                  "%.2f %%"), ("Peak RSS playing", "peak", "%.1f MB")):
                m = med([r[k] for r in pl.get(name, [])])
                cells.append((head, "" if m is None else fmt_ % m))
            peer_rows.append((name, cells))
    finally:
        maps.close()
        sound.close()
        inis.close()


floor_load = []


SPEEDS = (100, 150, 200)


def filter_rows():
    """The two pitch-keeping filters of libmpv at 1.5x: scaletempo2 (what the
    speed property inserts by itself, and so what the program plays through)
    beside scaletempo (af=scaletempo). CPU: mpv decoding twelve minutes of
    synthetic Russian speech (espeak-ng) untimed to the null output, children's
    CPU seconds. Cleanliness: a 440 Hz tone has nothing above 11.5 kHz; what a
    filter puts there is the noise of its splices (RMS, sox)."""
    work = tempfile.mkdtemp(prefix="filters-", dir=WORK)
    speech, tone = os.path.join(work, "speech.mp3"), os.path.join(work, "tone.mp3")
    text = ("Глава первая. В одном старом доме на краю города жил часовщик. Каждое утро он "
            "открывал ставни, заводил часы и садился за свой стол у окна. Соседи говорили, "
            "что его часы никогда не ошибаются, и сверяли по ним свою жизнь.")
    wav = os.path.join(work, "speech.wav")
    subprocess.run(["espeak-ng", "-v", "ru", "-s", "150", "-w", wav, text], check=True)
    subprocess.run(["sox", wav, "-r", "44100", os.path.join(work, "s44.wav")], check=True)
    subprocess.run(["sox"] + [os.path.join(work, "s44.wav")] * 20 + [os.path.join(work, "s.wav")],
                   check=True)
    subprocess.run(["lame", "--quiet", "-b", "64", os.path.join(work, "s.wav"), speech], check=True)
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", os.path.join(work, "t.wav"), "synth",
                    "20", "sine", "440"], check=True)
    subprocess.run(["lame", "--quiet", "-b", "128", os.path.join(work, "t.wav"), tone], check=True)
    filters = {"scaletempo2": [], "scaletempo": ["--af=scaletempo"]}
    minutes = float(subprocess.run(["soxi", "-D", os.path.join(work, "s.wav")],
                                   capture_output=True, text=True).stdout) / 60

    def cpu(name, extra):
        before = os.times()
        subprocess.run(["mpv", "--no-config", "--really-quiet", "--ao=null", "--ao-null-untimed",
                        "--speed=1.5"] + extra + [speech], check=True)
        after = os.times()
        return (after.children_user - before.children_user +
                after.children_system - before.children_system)

    def noise(name, extra):
        out = os.path.join(work, name + ".wav")
        subprocess.run(["mpv", "--no-config", "--really-quiet", "--ao=pcm",
                        "--ao-pcm-file=" + out, "--audio-format=s16", "--audio-channels=mono",
                        "--speed=1.5"] + extra + [tone], check=True)
        stat = subprocess.run(["sox", out, "-n", "sinc", "11500", "stat"], capture_output=True,
                              text=True).stderr
        rms = [l.split()[-1] for l in stat.splitlines() if l.startswith("RMS     amplitude")]
        return float(rms[0]) * 1e6
    c = rounds(filters, cpu, "filter cpu")
    n = rounds(filters, noise, "filter noise")
    row("Pitch filter at 1.5×: CPU for %.1f min of speech, untimed (scaletempo2)" % minutes,
        c["scaletempo2"], "s", c["scaletempo"], "scaletempo", "ratio", 2.0, digits=2)
    row("Pitch filter at 1.5×: splice noise above 11.5 kHz on a 440 Hz tone, RMS × 10⁻⁶ "
        "(scaletempo2)", n["scaletempo2"], "", n["scaletempo"], "scaletempo", "ratio", 1.0,
        digits=0)


def speed_rows():
    """CPU while playing at 1.0x, 1.5x and 2x (the speed stored in the settings
    file), beside mpv's command line at the same speeds: what keeping the
    voice's pitch costs."""
    sound = SoundWatcher()
    try:
        def play(name, cmd):
            if name.startswith("Vorlek"):
                write_ini(True, int(name.split()[-1]))
            return play_run(cmd, sound)["cpu"]
        programs = {}
        for speed in SPEEDS:
            programs["Vorlek %d" % speed] = [VORLEK]
            programs["mpv %d" % speed] = ["mpv", "--speed=%g" % (speed / 100), BOOK]
        cpu = rounds(programs, play, "speed")
        for speed in SPEEDS:
            name = "CPU while playing at %g×, %g s" % (speed / 100, PLAY_SECONDS)
            mpv = {"mpv --speed=%g" % (speed / 100): cpu["mpv %d" % speed]}
            # Faster means more to decode and the filter besides; never dearer than
            # a general player at the same speed.
            row(name, cpu["Vorlek %d" % speed], "%",
                cpu["Vorlek 100"] if speed != 100 else None, "Vorlek at 1×", digits=2,
                peers=mpv, peer_limit=1.0)
    finally:
        sound.close()


class Clicker:
    """Presses the mouse through XTest, as a listener's hand would."""

    def __init__(self):
        from Xlib import X, display
        from Xlib.ext import xtest
        self.X, self.xtest, self.d = X, xtest, display.Display()

    def click(self, x, y, count=1):
        """Moves there, then clicks; the time just before the first press."""
        self.xtest.fake_input(self.d, self.X.MotionNotify, x=x, y=y)
        self.d.sync()
        time.sleep(0.05)
        t0 = time.monotonic()
        for _ in range(count):
            self.xtest.fake_input(self.d, self.X.ButtonPress, 1)
            self.xtest.fake_input(self.d, self.X.ButtonRelease, 1)
        self.d.sync()
        return t0


def play_click_rows():
    """Play to sound on the running window: a click on Play, a double-click on
    the file in the list, each after Stop, the file and engine already warm."""
    where = {}
    for _ in range(3):
        write_ini(False)
        probe = subprocess.run([os.path.join(BIN, "layout_probe"), BIN], capture_output=True,
                               text=True)
        where = {w[0]: (int(w[1]), int(w[2])) for w in (l.split() for l in probe.stdout.split("\n"))
                 if len(w) == 3 and w[1].lstrip("-").isdigit()}
        if {"play", "stop", "item"} <= where.keys():
            break
        log("layout_probe (rc %d) gave %r, %r" % (probe.returncode, probe.stdout, probe.stderr))
    else:
        raise RuntimeError("layout_probe found no places to click")
    write_ini(False)
    maps = MapWatcher()
    sound = SoundWatcher()
    clicker = Clicker()
    p = launch([VORLEK])
    try:
        t0 = time.monotonic()
        if maps.wait_after(t0) is None:
            raise RuntimeError("no window")
        time.sleep(0.5)
        wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid)],
                             capture_output=True, text=True).stdout.split()[0]
        geo = dict(l.split("=") for l in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True,
            text=True).stdout.split())
        ox, oy = int(geo["X"]), int(geo["Y"])
        at = lambda k: (ox + where[k][0], oy + where[k][1])

        def once(what):
            t = clicker.click(*at("play")) if what == "play" else clicker.click(*at("item"), 2)
            s = sound.wait_after(t, timeout=10)
            if s is None:
                raise RuntimeError("no sound after %s" % what)
            time.sleep(0.7)
            clicker.click(*at("stop"))
            time.sleep(0.7)
            return (s - t) * 1000
        once("play")  # the engine's first start is not this row's
        once("item")
        clicks, doubles = [], []
        for i in range(RUNS):
            clicks.append(once("play"))
            doubles.append(once("item"))
            log("play to sound %d: click %.0f ms, double-click %.0f ms" %
                (i + 1, clicks[-1], doubles[-1]))
        floor = floor_load or None
        row("Play to sound: click on Play, after Stop", clicks, "ms", floor,
            "Qt + libmpv loadfile to sound" if floor else "", "medians" if floor else None,
            1.0, digits=0)
        row("Play to sound: double-click on the file, after Stop", doubles, "ms", floor,
            "Qt + libmpv loadfile to sound" if floor else "", "medians" if floor else None,
            1.0, digits=0)
    finally:
        stop(p)
        maps.close()
        sound.close()


def inside_rows():
    out = os.path.join(WORK, "gbench.json")
    env = dict(os.environ)
    env.update({"VORLEK_BENCH_CBR": os.path.join(FIX, "cbr32-10h.mp3"),
                "VORLEK_BENCH_VBR": os.path.join(FIX, "vbr-noxing-10h.mp3"),
                "VORLEK_BENCH_LIST": os.path.join(FIX, "list10000"),
                "VORLEK_BENCH_NUMBERED": os.path.join(FIX, "numbered5000"),
                "VORLEK_BENCH_TMP": WORK})
    subprocess.run([os.path.join(BIN, "vorlek_bench"), "--benchmark_out=" + out,
                    "--benchmark_out_format=json"], env=env, check=True,
                   stdout=sys.stderr)
    with open(out) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"].split("/")[0], []).append(b)

    def col(name, key="real_time"):
        return [b[key] for b in runs[name]]

    cbr_len = col("BM_OpenLengthCbr", "length_ms")[0] / 3600000
    row("Open + Length, 10-hour CBR file (%.2f h)" % cbr_len, col("BM_OpenLengthCbr"), "ms",
        kind="abs", limit=50, digits=2)
    vbr_len = col("BM_OpenLengthVbr", "length_ms")[0] / 3600000
    row("Open + Length, 10-hour VBR file without header (%.2f h, exact)" % vbr_len,
        col("BM_OpenLengthVbr"), "ms", col("BM_OpenLengthVbr", "floor_ms"), "cat file > /dev/null",
        "ratio", 1.5, digits=1)
    for name, label in (("BM_SeekCbr", "CBR"), ("BM_SeekVbr", "VBR")):
        inexact = int(sum(col(name, "inexact")))
        firsts = col(name, "first_ms")
        row("Seek while paused, 10-hour %s file: mean of 10 per Open" % label, col(name), "ms",
            kind="abs", limit=20, digits=2,
            extra=("%d inexact; first seek median %.2f ms, max %.2f" %
                   (inexact, statistics.median(firsts), max(firsts)), inexact == 0))
    files = int(col("BM_ListFolder", "files")[0])
    lst = col("BM_ListFolder")
    row("Listing %d files in the file list, sorted" % files, lst, "ms",
        col("BM_ListFolder", "floor_ms"), "ls -f", "ratio", 5.0,
        extra=("≤ 150 ms", statistics.median(lst) <= 150), digits=1)
    files = int(col("BM_ListNumbered", "files")[0])
    lst = col("BM_ListNumbered")
    row("Listing %d files numbered without padding, in number order" % files, lst, "ms",
        col("BM_ListNumbered", "floor_ms"), "ls -v", "ratio", 5.0,
        extra=("≤ 150 ms", statistics.median(lst) <= 150), digits=1)
    row("Playback-state triple write", col("BM_PlayStateWrite"), "ms", kind="abs", limit=3,
        digits=2)
    saves = col("BM_BookPlace", "save_ms")
    row("Opening a book's place among %d remembered ones (read + look-up)" % 500,
        col("BM_BookPlace"), "ms", kind="abs", limit=10, digits=2,
        extra=("each save adds median %.2f ms, max %.2f" %
               (statistics.median(saves), max(saves)), all(col("BM_BookPlace", "found"))))



def main():
    which = sys.argv[1:] or ["outside", "inside"]
    try:
        if "outside" in which:
            outside_rows()
            play_click_rows()
        if "outside" in which or "speed" in which:
            speed_rows()
            filter_rows()
        if "start" in which:
            maps = MapWatcher()
            try:
                start_rows(maps)
            finally:
                maps.close()
        if "inside" in which:
            inside_rows()
    finally:
        # The rows measured so far are shown even when a later one fails.
        print()
        print_table()
    results = os.environ.get("BENCH_RESULTS")
    if results:
        import contextlib
        with open(results, "w") as f, contextlib.redirect_stdout(f):
            print_table()
    return 0 if all(r["ok"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
