#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The plugin module as integrators use it: gst-inspect-1.0 of each element (the key is never
# shown), gst-typefind-1.0, gst-discoverer-1.0 (the duration) and gst-play-1.0 on a frame
# file, and the README's recording pipeline to MP4 without re-encoding, checked with
# ffprobe's frame count and the pictures' presentation times.
# Usage: check_plugin_tools.sh PLUGIN_DIR NEBRIX_TOOL SAMPLES_DIR
set -euo pipefail
plugin_dir=$1 nebrix=$2 samples=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export GST_PLUGIN_PATH=$plugin_dir
export GST_REGISTRY=${GST_REGISTRY:-$tmp/registry.bin}

for e in nebrixdemux nebrixoverlay; do
  gst-inspect-1.0 "$e" >"$tmp/$e.txt" 2>&1 || { cat "$tmp/$e.txt"; fail "gst-inspect-1.0 $e"; }
done
gst-inspect-1.0 nebrix >"$tmp/plugin.txt" 2>&1 || fail "gst-inspect-1.0 nebrix"
grep -F "application/x-nebrix-frames: frames" "$tmp/plugin.txt" >/dev/null || fail "no typefinder in the plugin"
# The key is write-only: gst-inspect-1.0 shows no value for it, whatever was set.
awk '/^  key /,/Write only/' "$tmp/nebrixdemux.txt" >"$tmp/key.txt"
grep -F "Write only" "$tmp/key.txt" >/dev/null || fail "the key property is readable: $(cat "$tmp/key.txt")"

# Frame files from the sample streams: H.264 plain (decodebin and gst-play need no key)
# and H.265 encrypted.
"$nebrix" forge --video "$samples/testsrc.h264" -o "$tmp/rec.frames" 2>/dev/null
frames=$("$nebrix" inspect --json --no-progress "$tmp/rec.frames" | grep -c '"type":"frame"')
"$nebrix" forge "$samples/testsrc.json" --video "$samples/testsrc.h265" -o "$tmp/h265.frames" 2>/dev/null

# gst-launch-1.0 -v prints every property that changes; the key is not among them.
# (gst-launch-1.0 itself can hang after an element's error during preroll, with any
# element, so every pipeline here is one that plays, under a time limit.)
timeout 60 gst-launch-1.0 filesrc location="$tmp/rec.frames" ! nebrixdemux key=secret-key ! fakesink -v \
  >"$tmp/verbose.txt" 2>&1 || { cat "$tmp/verbose.txt"; fail "gst-launch-1.0 -v"; }
if grep -F "secret-key" "$tmp/verbose.txt"; then fail "gst-launch-1.0 -v shows the key"; fi

gst-typefind-1.0 "$tmp/rec.frames" | grep -F "application/x-nebrix-frames" >/dev/null || fail "typefind"
gst-typefind-1.0 "$samples/testsrc.h264" | grep -F "video/x-h264" >/dev/null || fail "typefind of raw H.264"
timeout 60 gst-play-1.0 --no-interactive --videosink=fakesink --audiosink=fakesink "$tmp/rec.frames" \
  >"$tmp/play.txt" 2>&1 || { cat "$tmp/play.txt"; fail "gst-play-1.0"; }
grep -i "error" "$tmp/play.txt" && fail "gst-play-1.0 reports an error"

# gst-discoverer-1.0 asks for the duration: where the pictures end, the frame rate's 40 ms
# a frame, the demuxer's presentation two frames behind the decoding.
dur=$(timeout 60 gst-discoverer-1.0 "$tmp/rec.frames" | sed -n 's/^ *Duration: //p')
want_ms=$(( (frames + 2) * 40 ))
[ "$dur" = "$(printf '0:00:%02d.%03d000000' $((want_ms / 1000)) $((want_ms % 1000)))" ] ||
  fail "gst-discoverer-1.0: duration $dur, want $want_ms ms"

# Recording to MP4 without re-encoding.
for c in h264 h265; do
  in=$tmp/rec.frames key=()
  if [ $c = h265 ]; then in=$tmp/h265.frames key=(key=nebrix-demo); fi
  n=$("$nebrix" inspect --json --no-progress --key nebrix-demo "$in" | grep -c '"type":"frame"')
  timeout 60 gst-launch-1.0 -q filesrc location="$in" ! nebrixdemux "${key[@]}" ! ${c}parse ! mp4mux ! \
    filesink location="$tmp/$c.mp4" || fail "the $c recording pipeline"
  got=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,codec_name \
        -of csv=p=0 "$tmp/$c.mp4")
  want=$([ $c = h264 ] && echo "h264,$n" || echo "hevc,$n")
  [ "$got" = "$want" ] || fail "$c.mp4: ffprobe says $got, want $want"
  # Each picture at its presentation time (the H.264 sample has B-frames): in the order the
  # decoder puts them out, their times rise.
  ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 "$tmp/$c.mp4" | cut -d, -f1 | grep . >"$tmp/$c.pts"
  sort -n -c "$tmp/$c.pts" 2>/dev/null && [ "$(sort -u "$tmp/$c.pts" | wc -l)" -eq "$n" ] ||
    fail "$c.mp4: pictures not in presentation order: $(tr '\n' ' ' <"$tmp/$c.pts")"
done
[ "$frames" -gt 5 ] || fail "only $frames frames forged"
echo "gst-nebrix: gst-inspect-1.0, gst-typefind-1.0, gst-discoverer-1.0, gst-play-1.0 and MP4 recordings pass"
