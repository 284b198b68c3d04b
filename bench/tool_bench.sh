#!/usr/bin/env bash
# The tool's start-up and its JSON listing's throughput, each beside its reference measured
# in the same run:
#   start-up: `nebrix --version` and `nebrix inspect` of the bundled sample, median wall
#     time of 300 runs (hyperfine), against the goal of 5 ms and beside /bin/true (what
#     starting any process costs on the machine at that moment); the shared libraries the
#     tool loads, with those its video module brings for `snapshot` alone;
#   `inspect --json` frames per second on a recording of 240,000 frames (the 176x144 test
#     stream repeated, a time record on every frame), against ffprobe's packets per second
#     (`-show_packets -of json`) on the same recording's video stream, median of 5 runs each;
#     the goal is at least twice ffprobe's rate.
#   bash bench/tool_bench.sh [path/to/nebrix]   (needs hyperfine and ffprobe: Debian
#   packages hyperfine and ffmpeg)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/tools/nebrix}")
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }
command -v ffprobe >/dev/null || { echo "needs ffprobe (apt-get install ffmpeg)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() {  # hyperfine JSON file, command index -> seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}

echo "CPU: $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)"
echo "-- start-up (goal: at most 5 ms)"
hyperfine -N --style none --warmup 20 --runs 300 --export-json "$work/start.json" \
  "$tool --version" "$tool inspect --no-progress samples/demo.frames" /bin/true >/dev/null
floor=$(median "$work/start.json" 2)
for i in 0 1; do
  name=$([ $i -eq 0 ] && echo "nebrix --version" || echo "nebrix inspect demo.frames")
  awk -v n="$name" -v s="$(median "$work/start.json" $i)" -v t="$floor" 'BEGIN {
    printf "%-28s %6.2f ms median = %.2fx the 5 ms goal (/bin/true: %.2f ms)\n", n, s * 1000,
           s * 1000 / 5, t * 1000 }'
done
libs=$(ldd "$tool" | grep -c '=>' || true)
module=$(dirname "$tool")/nebrix-video.so
if [ -f "$module" ]; then
  echo "shared libraries: $libs for the tool, $(ldd "$module" | grep -c '=>' || true) for its video module (snapshot only)"
else
  echo "shared libraries: $libs for the tool"
fi

echo "-- inspect --json against ffprobe -show_packets -of json (goal: at least 2x)"
cat > "$work/d.json" <<'JSON'
{"frames": [{"every": 1, "containers": [{"type": "old", "records": [
  {"kind": "time", "value": "2024-05-01T12:00:00Z"}]}]}]}
JSON
for ((i = 0; i < 20000; i++)); do cat samples/testsrc.h264; done > "$work/rec.h264"
"$tool" forge "$work/d.json" --video "$work/rec.h264" -o "$work/rec.frames" 2>/dev/null
"$tool" extract --no-progress "$work/rec.frames" -o "$work/raw.h264"
frames=$("$tool" inspect --json --no-progress "$work/rec.frames" | grep -c '"type":"frame"' || true)
packets=$(ffprobe -v error -show_packets -of json "$work/raw.h264" | grep -c '"codec_type"' || true)
hyperfine -N --style none --warmup 1 --runs 5 --export-json "$work/rate.json" \
  --output=pipe "$tool inspect --json --no-progress $work/rec.frames" \
  "ffprobe -v error -show_packets -of json $work/raw.h264" >/dev/null
ours=$(median "$work/rate.json" 0) theirs=$(median "$work/rate.json" 1)
awk -v f="$frames" -v p="$packets" -v a="$ours" -v b="$theirs" 'BEGIN {
  printf "nebrix inspect --json   %8d frames   %6.3f s  %8.0f frames/s\n", f, a, f / a
  printf "ffprobe -show_packets   %8d packets  %6.3f s  %8.0f packets/s\n", p, b, p / b
  printf "ratio nebrix/ffprobe: %.2fx (goal >= 2x)\n", (f / a) / (p / b) }'
