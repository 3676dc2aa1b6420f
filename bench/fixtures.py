#!/usr/bin/env python3
"""Makes the benchmark's MP3 files in the folder given as argument, once.

Ten hours are not encoded: a ten-minute piece is encoded once and copies are
joined end to end. The CBR piece is MPEG-1 at 32 kHz and 32 kbps, so every frame
is exactly 144 bytes and the joined file is one consistent CBR stream behind one
Info header that counts the whole file. The VBR file has no header at all."""
import os
import shutil
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
PIECE_SECONDS = 600
COPIES = 60  # 10 hours


def run(*args):
    subprocess.run(args, check=True)


def path(name):
    return os.path.join(out, name)


def have(name):
    return os.path.exists(path(name))


def noise_wav(name, seconds, rate, channels):
    # Pink noise with a slow swell: steady enough for CBR, varied enough for VBR.
    run("sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path(name),
        "synth", str(seconds), "pinknoise", "tremolo", "0.3", "60", "vol", "0.5")


def join(target, first, rest, copies):
    tmp = target + ".part"
    with open(tmp, "wb") as f:
        with open(first, "rb") as a:
            f.write(a.read())
        with open(rest, "rb") as b:
            body = b.read()
        for _ in range(copies - 1):
            f.write(body)
    os.replace(tmp, target)


if not have("cbr32-10h.mp3"):
    # A 32 kbps frame is too small for lame's Info header, so lame leaves it out.
    # The header frame is taken from a 128 kbps run over the same samples (same
    # encoder delay and padding) and set to count the whole joined stream, the
    # way a tagging tool fixes up a merged book.
    if not have("piece32k.wav"):
        noise_wav("piece32k.wav", PIECE_SECONDS, 32000, 1)
    lame = ("lame", "--quiet", "--cbr", "-m", "m", "--resample", "32")
    run(*lame, "-b", "32", "-t", path("piece32k.wav"), path("cbr-body.mp3"))
    run(*lame, "-b", "128", path("piece32k.wav"), path("cbr-tag.mp3"))
    with open(path("cbr-tag.mp3"), "rb") as f:
        tag_frame = f.read(576)
    if tag_frame[:3] != b"\xff\xfb\x98" or b"Info" not in tag_frame:
        sys.exit("unexpected 128 kbps Info frame")
    with open(path("cbr-body.mp3"), "rb") as f:
        body = f.read()
    if body[:3] != b"\xff\xfb\x18" or len(body) % 144:
        sys.exit("unexpected 32 kbps frame layout")
    tmp = path("cbr32-10h.mp3.tmp")
    with open(tmp, "wb") as f:
        f.write(tag_frame)
        for _ in range(COPIES):
            f.write(body)
    size = os.path.getsize(tmp)
    with open(tmp, "r+b") as f:
        i = tag_frame.find(b"Info")
        if int.from_bytes(tag_frame[i + 4:i + 8], "big") & 3 != 3:
            sys.exit("Info header without frame and byte counts")
        f.seek(i + 8)
        f.write(((size - 576) // 144).to_bytes(4, "big"))
        f.write(size.to_bytes(4, "big"))
    os.replace(tmp, path("cbr32-10h.mp3"))

if not have("vbr-noxing-10h.mp3"):
    if not have("piece32k.wav"):
        noise_wav("piece32k.wav", PIECE_SECONDS, 32000, 1)
    run("lame", "--quiet", "-t", "-V", "5", "-m", "m", "--resample", "32", path("piece32k.wav"),
        path("vbr-body.mp3"))
    with open(path("vbr-body.mp3"), "rb") as f:
        if b"Xing" in f.read(4096):
            sys.exit("VBR piece has a header")
    join(path("vbr-noxing-10h.mp3"), path("vbr-body.mp3"), path("vbr-body.mp3"), COPIES)

# A short file to fill folders, and the book that is played.
if not have("tiny.mp3"):
    noise_wav("tiny.wav", 1, 22050, 1)
    run("lame", "--quiet", "-b", "32", path("tiny.wav"), path("tiny.mp3"))
if not have("book128.mp3"):
    noise_wav("book.wav", 90, 44100, 2)
    run("lame", "--quiet", "-b", "128", "--cbr", path("book.wav"), path("book128.mp3"))

# Folder of 1 000 files the start restores a book in.
start = path("start1000")
if not os.path.isdir(start):
    os.makedirs(start + ".tmp", exist_ok=True)
    for i in range(1000):
        name = "Book %04d.mp3" % i
        src = path("book128.mp3") if i == 500 else path("tiny.mp3")
        shutil.copyfile(src, os.path.join(start + ".tmp", name))
    os.rename(start + ".tmp", start)

# Folder of 10 000 files with names in mixed case.
lst = path("list10000")
if not os.path.isdir(lst):
    os.makedirs(lst + ".tmp", exist_ok=True)
    forms = ["Chapter %05d.mp3", "chapter %05d.MP3", "CHAPTER %05d.Mp3", "Part %05d.mP3"]
    for i in range(10000):
        shutil.copyfile(path("tiny.mp3"), os.path.join(lst + ".tmp", forms[i % 4] % i))
    os.rename(lst + ".tmp", lst)

# Folder of 5 000 files numbered without padding, as chapters often are, in
# the forms books name them: the file list orders them by their numbers.
numbered = path("numbered5000")
if not os.path.isdir(numbered):
    os.makedirs(numbered + ".tmp", exist_ok=True)
    forms = ["%d.mp3", "Глава %d.mp3", "глава %d (часть 2).MP3", "Chapter %d.mp3",
             "Part %d-1.mp3"]
    for i in range(5000):
        shutil.copyfile(path("tiny.mp3"),
                        os.path.join(numbered + ".tmp", forms[i % 5] % (i // 5 + 1)))
    os.rename(numbered + ".tmp", numbered)

# Two 150 MB books as merged audiobooks are: VBR pieces joined end to end with
# no Xing/Info header anywhere, so their exact length takes reading them whole.
# Two files, so that auto-advance meets a second file never read before.
slow = path("slow150")
if not os.path.isdir(slow):
    tmp_dir = "%s.%d.tmp" % (slow, os.getpid())
    os.makedirs(tmp_dir)
    wav, body = os.path.join(tmp_dir, "piece.wav"), os.path.join(tmp_dir, "piece.mp3")
    run("sox", "-n", "-r", "44100", "-c", "1", "-b", "16", wav, "synth", str(PIECE_SECONDS),
        "pinknoise", "tremolo", "0.3", "60", "vol", "0.5")
    run("lame", "--quiet", "-t", "-V", "6", "-m", "m", wav, body)
    with open(body, "rb") as f:
        head = f.read(8192)
    if any(tag in head for tag in (b"Xing", b"Info", b"VBRI")):
        sys.exit("VBR piece has a header")
    copies = -(-150 * 1000 * 1000 // os.path.getsize(body))
    join(os.path.join(tmp_dir, "Part 1.mp3"), body, body, copies)
    shutil.copyfile(os.path.join(tmp_dir, "Part 1.mp3"), os.path.join(tmp_dir, "Part 2.mp3"))
    os.remove(wav)
    os.remove(body)
    os.rename(tmp_dir, slow)

for tmp in ("piece32k.wav", "cbr-tag.mp3", "cbr-body.mp3", "vbr-body.mp3", "tiny.wav", "book.wav"):
    if have(tmp):
        os.remove(path(tmp))
print("fixtures ready in", out)
