#!/usr/bin/env python3
"""Runs the whole-process rows and the in-process rows, prints the table.

Called by bench/run, which builds the programs, makes the fixtures and starts
Xvfb and a PulseAudio null sink; see bench/README.md."""
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

BIN = os.environ["BENCH_BIN"]          # build-bench/bin
FIX = os.environ["BENCH_FIXTURES"]
WORK = os.environ["BENCH_WORK"]
SINK = os.environ["BENCH_SINK"]
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
PLAY_SECONDS = float(os.environ.get("BENCH_PLAY_SECONDS", "30"))
TICK = os.sysconf("SC_CLK_TCK")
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

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime, all threads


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

def write_ini(autoplay):
    with open(os.path.join(BIN, "Vorlek.ini"), "w") as f:
        f.write("[PRG]\nItsFirstExec=0\nYesWinSizeSave=0\n"
                "[MP3]\nTimerTrack_Interval=100\nYesAutoPlayOnStart=%d\n"
                "FileName=%s\nFilePosition=0\nFilePositionMax=90000\n" % (int(autoplay), BOOK))


def launch(cmd):
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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


def play_run(cmd, sound):
    """(ms to first sound, CPU % over PLAY_SECONDS of playing, MB peak resident)."""
    t0 = time.monotonic()
    p = launch(cmd)
    t = sound.wait_after(t0)
    if t is None:
        stop(p)
        raise RuntimeError("no sound from %s" % cmd)
    c0 = cpu_seconds(p.pid)
    w0 = time.monotonic()
    time.sleep(PLAY_SECONDS)
    cpu = (cpu_seconds(p.pid) - c0) / (time.monotonic() - w0) * 100
    hwm = status_kb(p.pid, "VmHWM") / 1024
    stop(p)
    return (t - t0) * 1000, cpu, hwm


# ---- statistics and the table ----------------------------------------------

def fmt(values, unit, digits=1):
    return "%.*f %s (%.*f–%.*f)" % (digits, statistics.median(values), unit, digits, min(values),
                                    digits, max(values))


rows = []


def row(name, prog, unit, floor=None, floor_name="", kind=None, limit=None, extra=None,
        digits=1):
    """kind: 'ratio' (prog/floor ≤ limit), 'plus' (prog − floor ≤ limit), 'abs' (prog ≤ limit)."""
    r = {"row": name, "prog": fmt(prog, unit, digits), "floor": "", "cmp": "", "target": "",
         "ok": True}
    if floor:
        r["floor"] = floor_name + " " + fmt(floor, unit, digits)
    checks = []
    if kind == "ratio":
        ratios = [a / b for a, b in zip(prog, floor)]
        r["cmp"] = "× %s" % fmt(ratios, "", 2).replace("  ", " ")
        r["target"] = "≤ %.2f × floor" % limit
        checks.append(statistics.median(ratios) <= limit)
    elif kind == "plus":
        diffs = [a - b for a, b in zip(prog, floor)]
        r["cmp"] = "+ %s" % fmt(diffs, unit, digits)
        r["target"] = "≤ floor + %g %s" % (limit, unit)
        checks.append(statistics.median(diffs) <= limit)
    elif kind == "abs":
        r["target"] = "≤ %g %s" % (limit, unit)
        checks.append(statistics.median(prog) <= limit)
    if extra:
        text, ok = extra
        r["target"] += (" and " if r["target"] else "") + text
        checks.append(ok)
    r["ok"] = all(checks)
    rows.append(r)


def print_table():
    heads = ["Row", "Vorlek: median (min–max)", "Floor: median (min–max)",
             "Pairwise: median (min–max)", "Target", ""]
    body = [[r["row"], r["prog"], r["floor"], r["cmp"], r["target"], "PASS" if r["ok"] else "MISS"]
            for r in rows]
    print("| " + " | ".join(heads) + " |")
    print("|" + "---|" * len(heads))
    for b in body:
        print("| " + " | ".join(b) + " |")


# ---- the rows ----------------------------------------------------------------

def outside_rows():
    maps = MapWatcher()
    sound = SoundWatcher()
    floor_window = [os.path.join(BIN, "floor_window")]
    floor_player = [os.path.join(BIN, "floor_player"), BOOK]
    try:
        st_p, st_f, rss_p, rss_f = [], [], [], []
        write_ini(False)
        launch_program = [VORLEK]
        for i in range(RUNS):
            # Alternate who goes first so that drifting load hurts both alike.
            pair = [("f", floor_window), ("p", launch_program)]
            if i % 2:
                pair.reverse()
            for who, cmd in pair:
                if who == "p":
                    write_ini(False)
                ms, rss = start_run(cmd, maps)
                (st_p if who == "p" else st_f).append(ms)
                (rss_p if who == "p" else rss_f).append(rss)
            log("start %d: vorlek %.0f ms %.1f MB, floor %.0f ms %.1f MB" %
                (i + 1, st_p[-1], rss_p[-1], st_f[-1], rss_f[-1]))
        row("Start to visible window (restores a file in a folder of 1 000 MP3s)", st_p, "ms",
            st_f, "bare window", "ratio", 1.5, digits=0)
        row("Memory (RSS) 3 s after start, idle", rss_p, "MB", rss_f, "bare window", "plus", 15)

        fs_p, fs_f, cpu_p, cpu_f, pk_p, pk_f = [], [], [], [], [], []
        for i in range(RUNS):
            pair = [("f", floor_player), ("p", launch_program)]
            if i % 2:
                pair.reverse()
            for who, cmd in pair:
                if who == "p":
                    write_ini(True)
                ms, cpu, peak = play_run(cmd, sound)
                if who == "p":
                    fs_p.append(ms), cpu_p.append(cpu), pk_p.append(peak)
                else:
                    fs_f.append(ms), cpu_f.append(cpu), pk_f.append(peak)
                time.sleep(0.3)
            log("play %d: vorlek %.0f ms %.2f %% %.1f MB, floor %.0f ms %.2f %% %.1f MB" %
                (i + 1, fs_p[-1], cpu_p[-1], pk_p[-1], fs_f[-1], cpu_f[-1], pk_f[-1]))
        row("Start to first sound, auto-play on", fs_p, "ms", fs_f, "Qt + libmpv", "ratio", 1.2,
            digits=0)
        row("CPU while playing a 128 kbps MP3, %g s, 100 ms tracking" % PLAY_SECONDS, cpu_p, "%",
            cpu_f, "Qt + libmpv", "ratio", 1.15, digits=2)
        row("Peak RSS while playing", pk_p, "MB", pk_f, "Qt + libmpv", "ratio", 1.1)
    finally:
        maps.close()
        sound.close()


def inside_rows():
    out = os.path.join(WORK, "gbench.json")
    env = dict(os.environ)
    env.update({"VORLEK_BENCH_CBR": os.path.join(FIX, "cbr32-10h.mp3"),
                "VORLEK_BENCH_VBR": os.path.join(FIX, "vbr-noxing-10h.mp3"),
                "VORLEK_BENCH_LIST": os.path.join(FIX, "list10000"),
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
    row("Playback-state triple write", col("BM_PlayStateWrite"), "ms", kind="abs", limit=3,
        digits=2)


def main():
    which = sys.argv[1:] or ["outside", "inside"]
    if "outside" in which:
        outside_rows()
    if "inside" in which:
        inside_rows()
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
