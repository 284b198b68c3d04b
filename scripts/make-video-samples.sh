#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the two small video streams in samples/ that the tool's video tests read: 12 pictures
# of ffmpeg's test pattern at 176x144, an I-frame (IDR) every four pictures, two slices per
# picture; H.264 by libx264 with two B-frames between the P-frames, H.265 by libx265 without
# B-frames. Run once; the streams are committed, and the tests compare decoded pictures, so
# a rerun with another encoder version may give other bytes without breaking anything.
# Needs ffmpeg (Debian package ffmpeg) with libx264 and libx265; the committed streams were
# made by Debian 12's ffmpeg 5.1.9, x264 core 164 r3095 and x265 3.5.
set -euo pipefail
cd "$(dirname "$0")/.."
common=(-hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12
        -pix_fmt yuv420p -fflags +bitexact -flags +bitexact)
set -x
ffmpeg "${common[@]}" -c:v libx264 -preset medium \
  -x264-params keyint=4:min-keyint=4:scenecut=0:bframes=2:b-adapt=0:b-pyramid=none:open-gop=0:slices=2 \
  -f h264 samples/testsrc.h264
ffmpeg "${common[@]}" -c:v libx265 \
  -x265-params keyint=4:min-keyint=4:scenecut=0:bframes=0:open-gop=0:slices=2:log-level=error \
  -f hevc samples/testsrc.h265
