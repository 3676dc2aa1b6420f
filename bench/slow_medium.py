#!/usr/bin/env python3
"""The slow-medium rows: a 150 MB MP3 without any header on a medium that reads
BENCH_SLOW_RATE MB/s (default 10), out of the page cache, side by side with the
mpv command line on the same medium. Called by bench/run ("bench/run slow" for
these rows alone); see bench/README.md, "Slow medium"."""
import os
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (the shared observers, statistics and table)
from measure import BIN, FIX, RUNS, VORLEK, WORK, log, row, stop  # noqa: E402

RATE = os.environ.get("BENCH_SLOW_RATE", "10")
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
SOUND_TIMEOUT = 90
MPV = ["mpv", "--no-config", "--no-video", "--no-terminal", "--ao=pulse", "--idle=no"]


class Medium:
    """The slow medium, vorlek_slowfs serving SOURCE at MEDIUM through one queue
    at RATE. Plugged in anew before every start of a player, so that each
    process finds it cold, as a stick just plugged in."""

    def __init__(self):
        missing = [why for ok, why in (
            (os.access(SLOWFS, os.X_OK), "%s (built with fuse3)" % SLOWFS),
            (os.access("/dev/fuse", os.R_OK | os.W_OK), "a usable /dev/fuse"),
            (shutil.which("fusermount3"), "fusermount3 (package fuse3)")) if not ok]
        if missing:
            raise SystemExit("the slow medium needs " + ", ".join(missing) +
                             "; scripts/deps installs fuse3 and libfuse3-dev")
        os.makedirs(MEDIUM, exist_ok=True)
        self.proc = None

    def mounted(self):
        escaped = MEDIUM.replace("\\", "\\134").replace(" ", "\\040")
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == escaped for line in f)

    def plug(self):
        self.unplug()
        self.proc = subprocess.Popen(
            [SLOWFS, "--rate", "%.0f" % (float(RATE) * 1e6), "--control", CONTROL, SOURCE, MEDIUM],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        out = b""
        while b"ready\n" not in out and time.monotonic() < deadline and self.proc.poll() is None:
            if select.select([self.proc.stdout], [], [], 0.1)[0]:
                out += os.read(self.proc.stdout.fileno(), 64)
        if b"ready\n" not in out:
            self.unplug()
            raise SystemExit("the slow medium did not mount at %s within 10 s" % MEDIUM)

    def unplug(self):
        # Lazily, then the server goes: a reader still waiting cannot hold the mount.
        if self.mounted():
            subprocess.run(["fusermount3", "-u", "-z", MEDIUM], check=False)
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None


medium = None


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


def slow_env():
    env = dict(os.environ)
    env.update({"XDG_CACHE_HOME": CACHE, "VORLEK_STALL_LOG": STALLS,
                "VORLEK_MESSAGE_LOG": MESSAGES})
    return env


def launch(cmd):
    """Starts a player; its caller plugs the medium in anew first, before its
    clock starts."""
    with open(ERRORS, "w") as err:
        return subprocess.Popen(cmd, env=slow_env(), stdout=subprocess.DEVNULL, stderr=err)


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
    worst = 20.0
    with open(STALLS) as f:
        for line in f:
            at, gap = (float(x) / 1000 for x in line.split())
            if at > t_from and at - gap < t_to:
                worst = max(worst, gap * 1000)
    return worst


def end(p, sound):
    """Stops a player and waits until its last sound has left the monitor."""
    stop(p)
    while True:
        with sound.cond:
            last = sound.times[-1] if sound.times else 0
        if time.monotonic() - last >= 0.3:
            return
        time.sleep(0.05)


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


def play_at_zero_rows(maps, sound, length):
    """Play pressed at position 0 in a running window, against mpv started on the
    file; the GUI thread's longest stall from the press to 0.5 s after the sound."""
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

    prog, mpv, stalls = [], [], []
    for i in range(RUNS):
        for who in (("m", "p") if i % 2 else ("p", "m")):
            if who == "m":
                mpv.append(attempt("mpv", mpv_run))
            else:
                ms, stall = attempt("vorlek", program_run)
                prog.append(ms)
                stalls.append(stall)
        log("play at 0 %d: vorlek %.0f ms (stall %.0f ms), mpv %.0f ms" %
            (i + 1, prog[-1], stalls[-1], mpv[-1]))
    row("Slow medium: Play to first sound at position 0, 150 MB VBR without header", prog, "ms",
        mpv, "mpv", "ratio", 1.5, digits=0)
    row("Slow medium: longest GUI-thread stall from Play to 0.5 s after the sound", stalls,
        "ms", kind="abs", limit=100, digits=0)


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


def main():
    global medium
    length = mp3_length_ms(PART1_SOURCE)
    log("slow medium: %s, %.0f MB, %.2f h, %s MB/s" %
        (os.path.basename(PART1), os.path.getsize(PART1_SOURCE) / 1e6, length / 3600000, RATE))
    medium = Medium()
    maps = measure.MapWatcher()
    sound = measure.SoundWatcher()
    try:
        play_at_zero_rows(maps, sound, length)
        prime_index(sound, length)
        resume_rows(maps, sound, length)
        advance_rows(sound, length)
    finally:
        maps.close()
        sound.close()
        medium.unplug()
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
