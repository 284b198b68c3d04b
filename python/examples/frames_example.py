"""Lists the frames of a frame file with their user data, as `nebrix inspect` does.

    python3 frames_example.py FILE [KEY]

Without arguments it reads the repository's sample with its key.
"""

import sys
from pathlib import Path

import nebrix

if len(sys.argv) > 1:
    path, key = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else None)
else:
    path, key = str(Path(__file__).resolve().parents[2] / "samples" / "demo.frames"), "nebrix-demo"

stream = nebrix.frames(path, key=key)
for frame in stream:
    print(f"@{frame.offset} frame {frame.number}: {frame.length} bytes, attr {frame.attr}, "
          f"param {frame.param}, {frame.encryption}")
    if frame.encrypted:
        continue  # no key, or the wrong one: nothing to read
    records = frame.user_data()  # H.264 or H.265 containers, whichever the frame has
    if records.fragment:
        print(f"    fragment {records.fragment}")
    for r in records:
        if isinstance(r, nebrix.Time):
            print(f"    {r.container} time {r.value}")
        elif isinstance(r, nebrix.Plates):
            print(f"    {r.container} plates {', '.join(r.plates)}")
        elif isinstance(r, nebrix.Osd):
            print(f"    {r.container} osd {r.osd_kind} {r.text!r}")
        else:
            print(f"    {r.container} {r.kind} {r.as_dict()}")
for gap in stream.invalid:
    print(f"skipped {gap.length} bytes without a valid header at offset {gap.offset}")
if stream.truncated:
    print(f"the file ends inside a frame at offset {stream.truncated.offset}")
print(f"{stream.frames} frames")
