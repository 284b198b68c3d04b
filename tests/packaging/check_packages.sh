#!/usr/bin/env bash
# Checks the Debian packages that `make package` made in BUILD/packages:
#  - the three packages of the project's version, their control fields (dpkg-deb --info):
#    names, version, maintainer, sections, dependencies (dpkg-shlibdeps' and the
#    development package's), the shlibs file and the ldconfig trigger;
#  - their contents (dpkg-deb --contents): what each must hold, no file in two of them, the
#    library's SONAME, the copyright file (machine-readable, Apache-2.0);
#  - gstreamer1.0-nebrix, the GStreamer plugin, when GStreamer's development files are
#    there: its fields, contents, and gst-inspect-1.0 of the unpacked plugin;
#  - no maintainer scripts (the ldconfig trigger does their work);
#  - lintian: no error and no warning (the pedantic and informational tags are listed);
#  - an install of the three into a scratch root with dpkg --root, then, against the
#    installed files only, a C program built with `pkg-config nebrix`, a CMake project with
#    find_package(Nebrix), the installed tool and its manual page.
# Usage: check_packages.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
src=$(realpath "$(dirname "$0")/../..")
dir=$build/packages
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Pipes end in grep >/dev/null, not grep -q, which may leave before the writer is done:
# pipefail would count the writer's SIGPIPE as a failure.
checks=0
ok() { checks=$((checks + 1)); }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
arch=$(dpkg --print-architecture)
major=${version%%.*}
runtime=libnebrix$major dev=libnebrix-dev tools=nebrix-tools
for p in $runtime $dev $tools; do
  [ -f "$dir/${p}_${version}_$arch.deb" ] || fail "no ${p}_${version}_$arch.deb in $dir"
done
# The GStreamer plugin's package, whenever GStreamer's development files were there.
gst=gstreamer1.0-nebrix
want_debs=3
if pkg-config --exists 'gstreamer-1.0 >= 1.22' gstreamer-video-1.0 cairo; then
  [ -f "$dir/${gst}_${version}_$arch.deb" ] || fail "no ${gst}_${version}_$arch.deb in $dir"
  want_debs=4
fi
debs=$(find "$dir" -maxdepth 1 -name '*.deb' | sort)
[ "$(echo "$debs" | wc -l)" -eq $want_debs ] || fail "$dir holds other packages too: $debs"
deb() { echo "$dir/${1}_${version}_$arch.deb"; }
# The tool's video module (snapshot), whenever libavcodec, libswscale and cairo were there.
video=0
if pkg-config --exists libavcodec libavutil libswscale cairo fontconfig; then video=1; fi
ok

echo "-- control fields"
field() { dpkg-deb --field "$(deb "$1")" "$2"; }
for p in $runtime $dev $tools; do
  [ "$(field $p Package)" = "$p" ] || fail "$p: Package is $(field $p Package)"
  [ "$(field $p Version)" = "$version" ] || fail "$p: Version is $(field $p Version)"
  [ "$(field $p Maintainer)" = "Nebrix developers <dev@nebrix.invalid>" ] ||
    fail "$p: Maintainer is $(field $p Maintainer)"
  [ "$(field $p Architecture)" = "$arch" ] || fail "$p: Architecture"
  field $p Description | grep 'networked video devices' >/dev/null || fail "$p: Description"
  ok
done
[ "$(field $runtime Section)" = libs ] && [ "$(field $dev Section)" = libdevel ] &&
  [ "$(field $tools Section)" = utils ] || fail "sections"
# dpkg-shlibdeps ran: the library needs the C library and OpenSSL's.
for d in libc6 libssl3 libstdc++6; do
  field $runtime Depends | grep "$d (>=" >/dev/null || fail "$runtime does not depend on $d"
done
field $tools Depends | grep "libc6 (>=" >/dev/null || fail "$tools: no dependencies computed"
# The video module's libraries, computed from the module.
if [ $video -eq 1 ]; then
  for d in libavcodec libswscale libcairo2; do
    field $tools Depends | grep "$d" >/dev/null || fail "$tools does not depend on $d"
  done
fi
field $dev Depends | grep -F "$runtime (= $version)" >/dev/null ||
  fail "$dev: no $runtime (= $version)"
field $dev Depends | grep -w "libssl-dev" >/dev/null || fail "$dev does not depend on libssl-dev"
dpkg-deb --ctrl-tarfile "$(deb $runtime)" | tar -x -C "$tmp" ./shlibs ./triggers
grep -qx "libnebrix $major $runtime (>= $version)" "$tmp/shlibs" ||
  fail "shlibs: $(cat "$tmp/shlibs")"
grep -qx "activate-noawait ldconfig" "$tmp/triggers" || fail "no ldconfig trigger"
# The trigger updates the loader's cache; no package has maintainer scripts (a postrm would
# keep a removed package in the "config-files" state).
for p in $runtime $dev $tools; do
  dpkg-deb --ctrl-tarfile "$(deb $p)" | tar -t >"$tmp/control.list"
  if grep -E '^\./(preinst|postinst|prerm|postrm)$' "$tmp/control.list"; then
    fail "$p has maintainer scripts"
  fi
done
ok

echo "-- contents"
contents() { dpkg-deb --contents "$(deb "$1")" | awk '{ print $6 }' | sed 's|^\./|/|'; }
for p in $runtime $dev $tools; do contents $p >"$tmp/$p.files"; done
has() {  # package, path pattern (grep -x)
  grep -qx -- "$2" "$tmp/$1.files" || fail "$1 holds no $2"
}
lib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
has $runtime "$lib/libnebrix.so.$major"
has $runtime "$lib/libnebrix.so.$version"
grep -q "libnebrix.so$" "$tmp/$runtime.files" && fail "$runtime holds the link-time libnebrix.so"
has $dev "$lib/libnebrix.so"
has $dev "$lib/libnebrix.a"
has $dev "$lib/pkgconfig/nebrix.pc"
has $dev "$lib/cmake/Nebrix/NebrixConfig.cmake"
has $dev "$lib/cmake/Nebrix/NebrixConfigVersion.cmake"
has $dev "$lib/cmake/Nebrix/NebrixTargets.cmake"
for h in "$src"/include/nebrix/*.h; do has $dev "/usr/include/nebrix/$(basename "$h")"; done
has $tools /usr/bin/nebrix
[ $video -eq 0 ] || has $tools "$lib/nebrix/nebrix-video.so"
has $tools /usr/share/man/man1/nebrix.1.gz
for p in $runtime $dev $tools; do
  has $p "/usr/share/doc/$p/copyright"
  has $p "/usr/share/doc/$p/changelog.gz"
done
# The copyright file in Debian's machine-readable form, naming the licence.
for p in $runtime $dev $tools; do
  dpkg-deb --fsys-tarfile "$(deb $p)" | tar -xO "./usr/share/doc/$p/copyright" >"$tmp/copyright"
  head -1 "$tmp/copyright" |
    grep -x "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" >/dev/null ||
    fail "$p: the copyright file is not in the machine-readable form"
  grep -x "License: Apache-2.0" "$tmp/copyright" >/dev/null || fail "$p: the copyright file names no Apache-2.0"
  cmp -s "$tmp/copyright" "$src/cmake/debian/copyright" || fail "$p: another copyright file"
done
# Every file in one package only (directories may be shared).
for p in $runtime $dev $tools; do grep -v '/$' "$tmp/$p.files"; done | sort | uniq -d >"$tmp/dups"
[ ! -s "$tmp/dups" ] || fail "in two packages: $(cat "$tmp/dups")"
ok

echo "-- lintian"
if command -v lintian >/dev/null; then
  # --pedantic lists everything; only errors fail. The root warning is lintian's own.
  lintian --pedantic --tag-display-limit 0 $debs 2>&1 | grep -v '^running with root privileges' |
    tee "$tmp/lintian" || true
  if grep -q '^[EW]:' "$tmp/lintian"; then fail "lintian reports errors or warnings"; fi
  echo "lintian: $(grep -c '^E:' "$tmp/lintian" || true) errors, $(grep -c '^W:' "$tmp/lintian" || true) warnings"
  ok
else
  echo "no lintian (Debian package lintian): left out"
fi

echo "-- installed into a scratch root"
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# Installed and configured: the packages have no maintainer scripts, and nobody in the root
# is interested in the ldconfig trigger. The dependencies (libc6, ...) are the host's,
# outside the root.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(fakeroot)
rootdpkg() { "${as_root[@]}" dpkg --root="$root" --log=/dev/null --force-not-root --force-depends "$@"; }
# dpkg lists every dependency it forces past on standard error: kept for a failure only.
rootdpkg --install $debs >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --install into the root"; }
for p in $runtime $dev $tools; do
  dpkg --root="$root" -s $p | grep -x "Status: install ok installed" >/dev/null ||
    fail "$p is not installed in the root: $(dpkg --root="$root" -s $p | grep Status)"
  dpkg --root="$root" -s $p | grep -x "Version: $version" >/dev/null ||
    fail "$p is not in the root's database"
done
readelf -d "$root$lib/libnebrix.so.$version" | grep "SONAME.*\[libnebrix.so.$major\]" >/dev/null ||
  fail "libnebrix.so.$version has no SONAME libnebrix.so.$major"
ok

# A C program, with the root's pkg-config file, headers and library and nothing of the
# build tree: the compiler's dependency list and the loader say which files it took.
export PKG_CONFIG_PATH=$root$lib/pkgconfig
[ "$(pkg-config --modversion nebrix)" = "$version" ] ||
  fail "pkg-config nebrix: $(pkg-config --modversion nebrix)"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -MD -MF "$tmp/app.d" \
  "$src/examples/integrators/decrypt_recording.c" -o "$tmp/app" \
  $(pkg-config --cflags --libs nebrix) -Wl,-rpath,"$root$lib"
# The .pc file names its folders relative to itself (.../pkgconfig/../../../include), and
# nothing else.
pc=$root$lib/pkgconfig/nebrix.pc
grep -x 'prefix=${pcfiledir}/../../..' "$pc" >/dev/null || fail "nebrix.pc: $(grep ^prefix= "$pc")"
grep -x 'libdir=${prefix}/lib/'"${lib#/usr/lib/}" "$pc" >/dev/null || fail "nebrix.pc: $(grep ^libdir= "$pc")"
grep -x 'includedir=${prefix}/include' "$pc" >/dev/null || fail "nebrix.pc: $(grep ^includedir= "$pc")"
if grep -n '/usr\|/work\|//' "$pc"; then fail "nebrix.pc names absolute paths"; fi
tr ' \\' '\n\n' <"$tmp/app.d" | grep '/nebrix/[a-z_]*\.h$' | xargs -r realpath | sort -u >"$tmp/headers"
grep -qx "$root/usr/include/nebrix/stream.h" "$tmp/headers" ||
  fail "the headers were not the root's"
if grep -v "^$root/" "$tmp/headers"; then fail "the build took headers from outside the root"; fi
LD_TRACE_LOADED_OBJECTS=1 "$tmp/app" | grep -F "$root$lib/libnebrix.so.$major" >/dev/null ||
  fail "the program does not load the root's library"
cp "$src/samples/demo.frames" "$tmp/rec.frames"
"$tmp/app" "$tmp/rec.frames" nebrix-demo | grep -F "7 frames, 1 decrypted, 0 left encrypted" >/dev/null ||
  fail "the program built against the root did not decrypt the sample"
ok

# The static library from C, with the line of docs/building.md: libnebrix.a and the
# archives of what it needs, the C library shared.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$src/examples/integrators/decrypt_recording.c" -o "$tmp/app_static" \
  $(pkg-config --cflags nebrix) -Wl,-Bstatic $(pkg-config --static --libs nebrix) -Wl,-Bdynamic
grep -F -- '-Wl,-Bstatic $(pkg-config --static --libs nebrix) -Wl,-Bdynamic' "$src/docs/building.md" >/dev/null ||
  fail "docs/building.md does not give the static line the check builds with"
if readelf -d "$tmp/app_static" | grep -E 'NEEDED.*(libnebrix|libssl|libcrypto|libstdc)'; then
  fail "the static build still needs shared libraries it should hold"
fi
nm "$tmp/app_static" | grep -w 'T SA_DecryptOneFrame' >/dev/null || fail "the static build holds no SA_DecryptOneFrame"
cp "$src/samples/demo.frames" "$tmp/rec.frames"
"$tmp/app_static" "$tmp/rec.frames" nebrix-demo | grep -F "7 frames, 1 decrypted, 0 left encrypted" >/dev/null ||
  fail "the statically linked program did not decrypt the sample"
ok

# A CMake project (shared and static targets) with the root's CMake package.
"$(command -v cmake)" -S "$src/tests/consumer" -B "$tmp/cm" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$tmp/cm.log" 2>&1 ||
  { cat "$tmp/cm.log"; fail "find_package(Nebrix) against the root"; }
grep -q "$root$lib/cmake/Nebrix" "$tmp/cm/CMakeCache.txt" ||
  fail "CMake took another Nebrix package"
cmake --build "$tmp/cm" >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "building the CMake consumer"; }
LD_LIBRARY_PATH="$root$lib" "$tmp/cm/consumer" || fail "the CMake consumer failed"
"$tmp/cm/consumer_static" || fail "the static CMake consumer failed"
ok

# The tool and its manual page.
[ "$("$root/usr/bin/nebrix" --version)" = "nebrix $version" ] || fail "nebrix --version"
# The video libraries are the module's alone: the tool itself starts without them, and
# finds the module installed beside it.
ldd "$root/usr/bin/nebrix" | grep -E "libavcodec|libcairo|libfontconfig" >/dev/null &&
  fail "nebrix itself links the video libraries"
if [ $video -eq 1 ]; then
  "$root/usr/bin/nebrix" snapshot --help | grep -F "not in this build" >/dev/null &&
    fail "nebrix does not find its video module"
  # A picture of the bundled test stream, through the installed module.
  "$root/usr/bin/nebrix" forge --video "$src/samples/testsrc.h264" -o "$tmp/testsrc.frames" \
    >"$tmp/snap.log" 2>&1 || { cat "$tmp/snap.log"; fail "nebrix forge --video"; }
  "$root/usr/bin/nebrix" snapshot --no-progress -o "$tmp/snap.png" "$tmp/testsrc.frames" \
    >"$tmp/snap.log" 2>&1 || { cat "$tmp/snap.log"; fail "nebrix snapshot with the installed module"; }
  [ -s "$tmp/snap.png" ] || fail "nebrix snapshot wrote no picture"
fi
bash "$src/tests/packaging/check_manpage.sh" "$root/usr/bin/nebrix" \
  "$root/usr/share/man/man1/nebrix.1.gz" "$src/tools/nebrix/messages.h"
ok

if [ $want_debs -eq 4 ]; then
  echo "-- $gst"
  [ "$(field $gst Package)" = $gst ] && [ "$(field $gst Version)" = "$version" ] &&
    [ "$(field $gst Section)" = video ] || fail "$gst: control fields"
  field $gst Maintainer | grep -Fx "Nebrix developers <dev@nebrix.invalid>" >/dev/null || fail "$gst: Maintainer"
  field $gst Description | grep 'networked video devices' >/dev/null || fail "$gst: Description"
  field $gst Depends | grep -F "$runtime (>= $version)" >/dev/null || fail "$gst: no $runtime (>= $version)"
  field $gst Depends | grep "libgstreamer1.0-0 (>=" >/dev/null || fail "$gst: no dependencies computed"
  contents $gst >"$tmp/$gst.files"
  plugin=$lib/gstreamer-1.0/libgstnebrix.so
  has $gst "$plugin"
  has $gst "/usr/share/doc/$gst/copyright"
  has $gst "/usr/share/doc/$gst/changelog.gz"
  for p in $runtime $dev $tools $gst; do grep -v '/$' "$tmp/$p.files"; done | sort | uniq -d >"$tmp/dups"
  [ ! -s "$tmp/dups" ] || fail "in two packages: $(cat "$tmp/dups")"
  # The unpacked plugin, with the root's library: gst-inspect-1.0 loads it and lists its
  # features; the loader takes libnebrix from the root.
  if command -v gst-inspect-1.0 >/dev/null; then
    LD_LIBRARY_PATH="$root$lib" ldd "$root$plugin" | grep -F "$root$lib/libnebrix.so.$major" >/dev/null ||
      fail "the plugin does not load the root's library"
    LD_LIBRARY_PATH="$root$lib" GST_REGISTRY="$tmp/gst-registry.bin" GST_PLUGIN_PATH="$root$lib/gstreamer-1.0" \
      gst-inspect-1.0 "$root$plugin" >"$tmp/gst-inspect" 2>&1 || { cat "$tmp/gst-inspect"; fail "gst-inspect-1.0 of the plugin"; }
    for f in nebrixdemux nebrixoverlay "application/x-nebrix-frames"; do
      grep -F "$f" "$tmp/gst-inspect" >/dev/null || fail "the plugin has no $f"
    done
    grep -F "Version                  $version" "$tmp/gst-inspect" >/dev/null || fail "the plugin's version"
  fi
  ok
fi

# Removed as `apt-get remove libnebrix1` removes it (with the packages that depend on it):
# nothing is left, neither files nor a "config-files" entry in dpkg's database.
removed="$tools $dev $runtime"
[ $want_debs -eq 4 ] && removed="$gst $removed"
# shellcheck disable=SC2086
rootdpkg --remove $removed >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg --remove in the root"; }
for p in $removed; do
  if dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' $p 2>/dev/null | grep . ; then
    fail "$p is still known to dpkg after its removal: $(dpkg --root="$root" -s $p | grep Status)"
  fi
done
find "$root" -path "$root/var" -prune -o ! -type d -print >"$tmp/left"
[ ! -s "$tmp/left" ] || fail "files left after the removal: $(cat "$tmp/left")"
ok

[ $want_debs -eq 4 ] && tools="$tools, $gst"
echo "packages $runtime, $dev and $tools $version: $checks checks passed"
