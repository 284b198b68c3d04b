#!/usr/bin/env bash
# Line coverage of the fuzzers' corpora: builds the fuzzers with clang's source-based
# coverage, runs each once over its corpus and prints the line coverage of every library
# source file they link, then the per-function line coverage of the library functions the
# parser harnesses are meant to reach.
#
#   fuzz/coverage.sh [build dir] [corpus root] [function regex]
#
# The build dir defaults to build-fuzz-cov in the project, the corpus root to fuzz/corpus (a
# directory with one subdirectory per fuzzer, like the corpora a fuzzing run leaves). Needs clang, llvm-profdata
# and llvm-cov of the same version.
set -euo pipefail
here=$(dirname "$0")
build=$(realpath -m "${1:-$here/../build-fuzz-cov}")
corpus=$(realpath "${2:-$here/corpus}")
cd "$here/.."
pick=${3:-"^(SA_GetUserDataInfo|SA_GetUserDataInfoEx|SA_DecryptAES|SA_DecryptOneFrame|SA_GetIFrameInfo|osd_ex|lpr|apply_keystream|collect_fragments|analyse|AnalyzeUserDataInOneFrame|InnerAnalyzeOldUserData|InnerAnalyzeNewUserData)$"}

profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
cov=$(command -v llvm-cov || command -v llvm-cov-14)
flags="-fprofile-instr-generate -fcoverage-mapping"
# NO_BUILD=1 takes the fuzzers already in the build dir (say, kept from an earlier commit).
if [ -z "${NO_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNEBRIX_FUZZ=ON \
    -DNEBRIX_TESTS=OFF -DNEBRIX_TOOLS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi

profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
objects=()
for f in "$build"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  [ -d "$corpus/$name" ] || continue
  # -runs=0 executes every corpus file once and stops; crash files go to the scratch dir.
  f=$(realpath "$f")
  (cd "$profiles" && LLVM_PROFILE_FILE="$profiles/$name.profraw" \
    "$f" -runs=0 "$corpus/$name" >/dev/null 2>&1)
  objects+=(-object "$f")
done
# The harnesses' own helpers share names across targets and do not merge ("mismatched
# data"); the library's functions are the same code in every target.
"$profdata" merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata" 2>/dev/null

# One line per source file: lines, lines missed, line coverage.
"$cov" report -instr-profile="$profiles/all.profdata" "${objects[@]:1}" src/*/*.cpp 2>/dev/null |
python3 -c '
import re, sys
print("%-34s %5s %6s %7s" % ("file", "lines", "missed", "cover"))
for row in sys.stdin:
    f = row.split()
    # llvm-cov leaves out the prefix the files share (src/).
    if len(f) >= 10 and f[0].endswith(".cpp") and f[1].isdigit():
        name = f[0] if f[0].startswith("src/") else "src/" + f[0]
        print("%-34s %5s %6s %7s" % (name, f[7], f[8], f[9]))
'
echo

# One line per function of the library's sources: lines, lines missed, line coverage, as
# llvm-cov counts them.
"$cov" report -show-functions -instr-profile="$profiles/all.profdata" "${objects[@]:1}" \
  src/*/*.cpp 2>/dev/null |
python3 -c '
import re, subprocess, sys
pick = re.compile(sys.argv[1])
rows = []
for row in sys.stdin:
    f = row.split()
    if len(f) == 10 and re.fullmatch(r"[0-9.]+%", f[-1]):
        rows.append((re.sub(r"^.*\.cpp:", "", f[0]), f[4], f[5], f[6]))
names = subprocess.run(["c++filt"], input="\n".join(r[0] for r in rows), capture_output=True,
                       text=True).stdout.split("\n")
print("%-28s %5s %6s %7s" % ("function", "lines", "missed", "cover"))
for (mangled, lines, missed, cover), name in zip(rows, names):
    name = name.replace("(anonymous namespace)", "")
    if ")::" in name:  # a lambda inside a function: counted with it by name, not here
        continue
    short = re.sub(r"\(.*", "", name).split("::")[-1]
    if pick.search(short):
        print("%-28s %5s %6s %7s" % (short, lines, missed, cover))
' "$pick"
