#!/usr/bin/env bash
# Peak memory of `nebrix forge --video` and `nebrix snapshot` on two streams of about
# 200 MB made in a temporary folder (nothing is kept):
#   gop50:  1280x720 H.264 from ffmpeg's testsrc2, an IDR every 50 pictures (about 78 KB
#           per picture), ten copies of ten seconds;
#   one-idr: 320x240 noise coded losslessly (about 120 KB per picture) behind a single IDR,
#           the group of pictures a one-IDR camera recording is.
# forge cuts each into frames; snapshot decodes the last one (for one-idr: from the IDR at
# the start, across the whole file). Each line gives the stream's size, the peak resident
# memory (GNU time's %M), its ratio to the file's size, and the wall time.
#   bash bench/video_memory_bench.sh [path/to/nebrix]   (needs ffmpeg with libx264)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/tools/nebrix}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=1280x720:rate=25 -t 10 \
  -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 40M -g 50 -f h264 "$work/ten.h264"
for i in 1 2 3 4 5 6 7 8 9 10; do cat "$work/ten.h264"; done > "$work/gop50.h264"
rm "$work/ten.h264"
ffmpeg -hide_banner -loglevel error -nostdin \
  -f lavfi -i "nullsrc=s=320x240:r=25,geq=lum='random(1)*255':cb=128:cr=128" -frames:v 1700 \
  -pix_fmt yuv420p -c:v libx264 -preset ultrafast -qp 0 -x264-params keyint=infinite:scenecut=0 \
  -f h264 "$work/one-idr.h264"

measure() {  # label, bytes of the input, command...
  local label=$1 bytes=$2 start secs rss
  shift 2
  start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" "$@" 2>/dev/null
  secs=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  read -r rss < "$work/time"
  awk -v l="$label" -v b="$bytes" -v r="$rss" -v s="$secs" 'BEGIN {
    printf "%-18s %7.1f MB in  peak %7.1f MiB  (%.3f of the input)  %6.2f s\n",
           l, b / 1e6, r / 1024, r * 1024 / b, s }'
}

for name in gop50 one-idr; do
  stream=$work/$name.h264 frames=$work/$name.frames
  measure "forge $name" "$(stat -c %s "$stream")" "$tool" forge --video "$stream" -o "$frames"
  last=$("$tool" inspect --no-progress --json "$frames" | tail -n 1 |
         sed -n 's/.*"frames":\([0-9]*\).*/\1/p')
  measure "snapshot $name" "$(stat -c %s "$frames")" \
    "$tool" snapshot --no-progress "$frames" --frame "$last" -o "$work/last.png"
  rm "$frames"
done
