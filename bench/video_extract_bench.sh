#!/usr/bin/env bash
# How long `nebrix extract` takes per MiB of frame file, on two large forged files:
#   big pictures: 1280x720 H.264 from ffmpeg's testsrc2 (about 75 KB per frame), and
#   small pictures: the 176x144 sample repeated (samples/testsrc.h264, about 900 bytes per frame).
# Both carry old and new user-data containers on every frame, and every third frame is
# encrypted; extract decrypts those on a copy and removes the containers, writing to a file
# in the same temporary folder. Each run is timed three times (wall clock) and the best one
# printed, with the maximum resident memory of that run.
#   bash bench/video_extract_bench.sh [path/to/nebrix]   (needs ffmpeg with libx264)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/tools/nebrix}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/d.json" <<'JSON'
{"key": "bench-key", "frames": [
  {"every": 1, "containers": [
    {"type": "old", "records": [{"kind": "time", "value": "2024-05-01T12:00:00Z"},
      {"kind": "regions", "regions": [[20, 30, 100, 90]]}, {"kind": "plates", "plates": ["NB-1234"]}]},
    {"type": "new", "records": [{"kind": "scaled_regions", "regions": [[5000, 1000, 9000, 9000]]}]}]},
  {"every": 3, "encrypt": true}]}
JSON

# A stream repeated: each copy starts with its parameter sets and an IDR picture.
repeat() {  # file, copies, out
  local i
  : > "$3"
  for ((i = 0; i < $2; i++)); do cat "$1" >> "$3"; done
}

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 -t 10 \
  -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 40M -g 50 -f h264 "$work/ten.h264"
repeat "$work/ten.h264" 10 "$work/big.h264"
repeat samples/testsrc.h264 20000 "$work/small.h264"

for name in big small; do
  "$tool" forge "$work/d.json" --video "$work/$name.h264" -o "$work/$name.frames" 2>/dev/null
  bytes=$(stat -c %s "$work/$name.frames")
  frames=$("$tool" inspect --no-progress "$work/$name.frames" --key bench-key | grep -c ' frame ' || true)
  best=""
  for run in 1 2 3; do
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o "$work/time" \
      "$tool" extract --no-progress --key bench-key "$work/$name.frames" -o "$work/out.h264" 2>/dev/null
    secs=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
    read -r rss < "$work/time"
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$secs best_rss=$rss
    fi
  done
  cmp -s "$work/out.h264" "$work/$name.h264" || { echo "extract did not give $name.h264 back" >&2; exit 1; }
  awk -v n="$name" -v b="$bytes" -v f="$frames" -v s="$best" -v r="$best_rss" 'BEGIN {
    mib = b / 1048576
    printf "%-6s %8.1f MiB %8d frames  %6.3f s  %7.3f ms/MiB  %7.1f MiB/s  max RSS %d KiB\n",
           n, mib, f, s, s * 1000 / mib, (s > 0 ? mib / s : 0), r }'
done
