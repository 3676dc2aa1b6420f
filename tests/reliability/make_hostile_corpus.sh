#!/bin/sh
# Makes the damaged and odd audio files a player meets in the wild, one folder
# per case under OUT/cases, and lists them in OUT/manifest, one line each:
#   <expect> TAB <case> TAB <path relative to OUT>
# expect: "play" (the file must open and play), "error" (it must be refused
# with a message) or "any" (either; never a crash, a hang or damaged settings).
# "play-timed" is "play" through a real-time output only: libmpv's untimed
# silent output, which tests use to decode whole files at once, stalls when the
# output format changes mid-file.
# Everything is derived from tones made here, so a run is repeatable.
# Usage: make_hostile_corpus.sh OUT        (needs sox, lame, od, awk, dd)
set -eu
export LC_ALL=C
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
src=$out/src
mkdir -p "$src" "$out/cases"
: > "$out/manifest"

# case EXPECT NAME FILE-NAME: makes the case's folder and prints the file's path.
case_file() {
  mkdir -p "$out/cases/$2"
  printf '%s\t%s\t%s\n' "$1" "$2" "cases/$2/$3" >> "$out/manifest"
  printf '%s' "$out/cases/$2/$3"
}

# Writes bytes (printf escapes) into a file at an offset, keeping its length.
poke() {
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Offsets of MPEG-1 layer III 128 kbit/s 44.1 kHz frame headers.
frame_offsets() {
  od -An -v -tu1 "$1" | tr -s ' ' '\n' | awk 'NF { b[n++] = $1 }
    END { for (i = 0; i + 2 < n; i++)
            if (b[i] == 255 && b[i+1] == 251 && (b[i+2] == 144 || b[i+2] == 146)) print i }'
}

# Offset of the first occurrence of a 4-character text.
text_offset() {
  od -An -v -tu1 "$1" | tr -s ' ' '\n' | awk -v t="$2" 'NF { b[n++] = $1 }
    END { for (i = 0; i + 3 < n; i++) {
            s = sprintf("%c%c%c%c", b[i], b[i+1], b[i+2], b[i+3])
            if (s == t) { print i; exit } } }'
}

# ID3v2.3 header announcing a body of $1 bytes (a "syncsafe" 28-bit size).
id3_header() {
  n=$1
  printf 'ID3\003\000\000'
  for shift in 21 14 7 0; do
    printf "\\$(printf %o $(( (n >> shift) & 127 )))"
  done
}

nth() { echo "$1" | sed -n "$2p"; }

# ---- sources
sox -n -r 44100 -c 1 -b 16 "$src/tone.wav" synth 3 sine 300-900
lame --quiet --noreplaygain -b 128 "$src/tone.wav" "$src/cbr.mp3"
lame --quiet --noreplaygain -V 5 "$src/tone.wav" "$src/vbr.mp3"
lame --quiet --noreplaygain -b 64 --resample 22.05 "$src/tone.wav" "$src/low.mp3"
sox -R -n -t raw -r 8000 -e signed -b 16 -c 1 "$src/noise.raw" synth 4 whitenoise
frames=$(frame_offsets "$src/cbr.mp3")
[ "$(echo "$frames" | wc -l)" -gt 100 ] || { echo "unexpected frame layout" >&2; exit 1; }
size=$(wc -c < "$src/cbr.mp3")

# ---- cut short
f=$(case_file play cut-mid-frame-cbr book.mp3)
head -c $(( $(nth "$frames" 60) + 200 )) "$src/cbr.mp3" > "$f"
f=$(case_file play cut-mid-frame-vbr book.mp3)
head -c $(( $(wc -c < "$src/vbr.mp3") / 2 + 77 )) "$src/vbr.mp3" > "$f"
f=$(case_file any cut-after-first-frame book.mp3)
head -c $(( $(nth "$frames" 2) + 100 )) "$src/cbr.mp3" > "$f"
f=$(case_file error cut-to-the-id3-tag book.mp3)
{ id3_header 1000; head -c 1000 /dev/zero; } > "$f"
f=$(case_file error cut-inside-the-first-header book.mp3)
{ id3_header 1000; head -c 1000 /dev/zero; printf '\377\373'; } > "$f"
f=$(case_file error only-an-id3v1-tag book.mp3)
{ printf 'TAG'; head -c 125 /dev/zero; } > "$f"
f=$(case_file error empty book.mp3)
: > "$f"

# ---- not audio at all
f=$(case_file any random-bytes book.mp3)
cp "$src/noise.raw" "$f"
# Random bytes with a frame header every 417 bytes, so they index as frames.
f=$(case_file any random-bytes-with-frame-headers book.mp3)
cp "$src/noise.raw" "$f"
o=0
while [ $o -lt 60000 ]; do
  poke "$f" $o '\377\373\220\144'
  o=$((o + 417))
done

# ---- tags that lie
# A 20 MB tag full of byte patterns that look like frame headers.
printf '\377\373\220\144' > "$src/pattern"
i=0
while [ $i -lt 22 ]; do
  cat "$src/pattern" "$src/pattern" > "$src/pattern2"
  mv "$src/pattern2" "$src/pattern"
  i=$((i + 1))
done
f=$(case_file play huge-id3-tag book.mp3)
{ id3_header 20000000; cat "$src/pattern"; head -c $((20000000 - 16777216)) "$src/pattern"
  cat "$src/cbr.mp3"; } > "$f"
rm "$src/pattern"
f=$(case_file any id3-size-beyond-the-end book.mp3)
{ id3_header 200000000; head -c 500 /dev/zero; cat "$src/cbr.mp3"; } > "$f"
f=$(case_file play id3-size-too-small book.mp3)
{ id3_header 16; head -c 3000 "$src/noise.raw"; cat "$src/cbr.mp3"; } > "$f"
f=$(case_file play ape-size-beyond-the-start book.mp3)
{ cat "$src/cbr.mp3"
  printf 'APETAGEX\320\007\000\000\360\377\377\177\000\000\000\000\000\000\000\200'
  head -c 8 /dev/zero; } > "$f"
f=$(case_file play xing-frame-count-too-big book.mp3)
cp "$src/vbr.mp3" "$f"
poke "$f" $(( $(text_offset "$f" Xing) + 8 )) '\000\377\377\377'
f=$(case_file play info-byte-count-too-big book.mp3)
cp "$src/cbr.mp3" "$f"
poke "$f" $(( $(text_offset "$f" Info) + 12 )) '\177\377\377\377'

# ---- frame headers damaged in the middle
f=$(case_file play bad-sync-mid-file book.mp3)
cp "$src/cbr.mp3" "$f"
for k in 40 41 42 70; do poke "$f" "$(nth "$frames" $k)" '\000'; done
f=$(case_file play bad-bitrate-mid-file book.mp3)
cp "$src/cbr.mp3" "$f"
poke "$f" $(( $(nth "$frames" 40) + 2 )) '\360' # index 15: forbidden
poke "$f" $(( $(nth "$frames" 70) + 2 )) '\000' # free format
poke "$f" $(( $(nth "$frames" 80) + 2 )) '\320' # 256 kbit/s: twice the real length
f=$(case_file play bad-sample-rate-mid-file book.mp3)
cp "$src/cbr.mp3" "$f"
poke "$f" $(( $(nth "$frames" 40) + 2 )) '\234' # reserved rate
for k in 70 71 72 73 74 75; do poke "$f" $(( $(nth "$frames" $k) + 2 )) '\224'; done # 48 kHz

# ---- other formats and mixtures
f=$(case_file play wav-named-mp3 book.mp3)
cp "$src/tone.wav" "$f"
f=$(case_file play ogg-named-mp3 book.mp3)
sox "$src/tone.wav" -t vorbis "$f"
f=$(case_file play-timed two-sample-rates-joined book.mp3)
cat "$src/cbr.mp3" "$src/low.mp3" > "$f"
f=$(case_file play garbage-after-the-audio book.mp3)
{ cat "$src/cbr.mp3" "$src/noise.raw" "$src/noise.raw"; } > "$f"

# ---- names and paths
f=$(case_file play name-not-utf8 "$(printf '\377\376')book.mp3")
cp "$src/cbr.mp3" "$f"
# Not MPEG audio: the player hands the name's bytes to libmpv itself.
f=$(case_file play name-not-utf8-wav "$(printf 'Gl\355\240\200va\377')book.mp3")
cp "$src/tone.wav" "$f"
long=$(printf '%0251d' 0 | tr 0 a)
f=$(case_file play name-of-255-bytes "$long.mp3")
cp "$src/cbr.mp3" "$f"
cyr=""
i=0
while [ $i -lt 125 ]; do cyr="$cyr$(printf '\320\226')"; i=$((i + 1)); done
f=$(case_file play name-of-255-bytes-cyrillic "${cyr}a.mp3")
cp "$src/cbr.mp3" "$f"

# A folder chain that puts the file's full path at PATH_MAX - 1 bytes.
base=$out/cases/path-of-4095-bytes
left=$((4095 - ${#base} - ${#long} - 5))
rel=""
while [ $left -gt 0 ]; do
  p=$left
  [ $p -gt 251 ] && p=251
  [ $((left - p)) -eq 1 ] && p=$((p - 1))
  rel="$rel/$(printf "%0$((p - 1))d" 0 | tr 0 d)"
  left=$((left - p))
done
mkdir -p "$base$rel"
cp "$src/cbr.mp3" "$base$rel/$long.mp3"
printf 'play\tpath-of-4095-bytes\t%s\n' "cases/path-of-4095-bytes$rel/$long.mp3" >> "$out/manifest"

# The same beyond PATH_MAX: made with relative paths from a folder inside it.
base=$out/cases/path-beyond-path-max
mkdir -p "$base$rel"
deeper=$(printf '%0200d' 0 | tr 0 e)/$(printf '%0200d' 0 | tr 0 e)
(cd "$base$rel" && mkdir -p "$deeper" && cp "$src/cbr.mp3" "$deeper/book.mp3")
printf 'error\tpath-beyond-path-max\t%s\n' "cases/path-beyond-path-max$rel/$deeper/book.mp3" \
  >> "$out/manifest"

# ---- things that are not regular files
f=$(case_file error folder-named-mp3 book.mp3)
mkdir "$f"
f=$(case_file error fifo-named-mp3 book.mp3)
mkfifo "$f"
f=$(case_file error symlink-loop book.mp3)
ln -s book.mp3 "$f"
f=$(case_file error dangling-symlink book.mp3)
ln -s gone.mp3 "$f"
