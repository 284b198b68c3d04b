#!/usr/bin/env bash
# The integrators' examples, built as an integrator builds them: against the installed
# files only (cmake --install into a temporary prefix, `pkg-config nebrix`, an rpath to the
# installed library), then run on the bundled sample and on loopback:
#   examples/userdata.c                       a recording's analytics (time and plates)
#   examples/tcp_echo.c                       an echo server that frees each client when
#                                             its connection ends
#   examples/integrators/decrypt_recording.c  a recording decrypted in place
#   examples/integrators/link_client.c        a command to `nebrix link echo` and its
#                                             replies, plain and over TLS
# Usage: check_integrator_examples.sh BUILD_DIR SOURCE_DIR CMAKE
set -euo pipefail
build=$1 src=$2 cmake=$3
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a command with its output in $tmp/out, its exit status in $status.
run() { status=0; "$@" >"$tmp/out" 2>&1 || status=$?; }
expect() {  # status, text the output must hold...
  local want=$1; shift
  [ "$status" -eq "$want" ] || { cat "$tmp/out" >&2; fail "exit status $status, not $want"; }
  local t
  for t in "$@"; do
    grep -qF -- "$t" "$tmp/out" || { cat "$tmp/out" >&2; fail "no \"$t\" in the output"; }
  done
}

"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
pc=$(find "$tmp/prefix" -name nebrix.pc -print -quit)
[ -n "$pc" ] || fail "no nebrix.pc installed"
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
tool=$tmp/prefix/bin/nebrix
[ -x "$tool" ] || fail "no nebrix tool installed"

build_example() {  # source, program
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror "$1" -o "$2" $(pkg-config --cflags --libs nebrix) \
    -Wl,-rpath,"$libdir"
  # The installed library, not the build tree's. (grep reads all its input here: with
  # pipefail, a writer cut off by grep -q leaving early would count as a failure.)
  readelf -d "$2" | grep "NEEDED.*libnebrix.so.1" >/dev/null ||
    fail "$2 does not need libnebrix.so.1"
  LD_TRACE_LOADED_OBJECTS=1 "$2" | grep -F "$libdir/libnebrix.so.1" >/dev/null ||
    fail "$2 does not load $libdir/libnebrix.so.1"
}
for e in userdata tcp_echo; do build_example "$src/examples/$e.c" "$tmp/$e"; done
for e in decrypt_recording link_client; do
  build_example "$src/examples/integrators/$e.c" "$tmp/$e"
done

echo "-- a recording's analytics"
run "$tmp/userdata" "$src/samples/demo.frames"
expect 0 'frame 1: time 2024-05-01 12:00:00 UTC' 'frame 1: plate "NB-1234"' \
  '5 times, 5 plates, 2 fragments stored'

echo "-- echo server"
run "$tmp/tcp_echo"
expect 0 '"ping" came back' '1 connection served and ended'

echo "-- decrypting a recording in place"
rec=$tmp/recording.frames
cp "$src/samples/demo.frames" "$rec"
run "$tmp/decrypt_recording" "$rec" wrong-key
expect 1 'frame 2 at offset 394: left encrypted (the key does not decrypt it)' \
  '7 frames, 0 decrypted, 1 left encrypted'
cmp -s "$rec" "$src/samples/demo.frames" || fail "a wrong key changed the recording"
run "$tmp/decrypt_recording" "$rec" nebrix-demo
expect 0 'frame 2 at offset 394: decrypted' '7 frames, 1 decrypted, 0 left encrypted'
# The file now reads, without a key, as the original does with it: the same frames with
# the same records, and none of them encrypted.
frames() {
  grep '"type":"frame"' |
    sed -e 's/"file":"[^"]*"//' -e 's/"flags":[0-9]*//' -e 's/"encryption":"[a-z]*"//'
}
"$tool" inspect --json --no-progress --key nebrix-demo "$src/samples/demo.frames" |
  frames >"$tmp/want.json"
run "$tool" inspect --json --no-progress "$rec"
expect 0 '"frames":7,' '"encrypted":0,'
frames <"$tmp/out" | cmp -s - "$tmp/want.json" || fail "the decrypted file reads otherwise"
cp "$rec" "$tmp/once.frames"
run "$tmp/decrypt_recording" "$rec" nebrix-demo
expect 0 '7 frames, 0 decrypted, 0 left encrypted'
cmp -s "$rec" "$tmp/once.frames" || fail "decrypting a clear recording changed it"
printf 'not a frame' >>"$rec"
run "$tmp/decrypt_recording" "$rec" nebrix-demo
expect 1 'offset 1293: no frame header; the rest is left as it is'

# Waits (bounded) until a TCP port listens on 127.0.0.1, or the process that should open
# it has ended.
listening() {  # port, pid
  local hex i
  hex=$(printf '0100007F:%04X' "$1")
  for ((i = 0; i < 400; i++)); do
    grep -q " $hex 00000000:0000 0A " /proc/net/tcp && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# Starts `nebrix link echo` on a free port ($port), ending after $1 packets (or 60 s).
start_echo() {
  local i
  for ((i = 0; i < 20; i++)); do
    port=$((20000 + RANDOM % 40000))
    "$tool" link echo "$port" --bind 127.0.0.1 --count "$1" --timeout 60 \
      >"$tmp/echo.out" 2>"$tmp/echo.err" &
    echo_pid=$!
    pids+=("$echo_pid")
    listening "$port" "$echo_pid" && return 0
    kill "$echo_pid" 2>/dev/null || true
    wait "$echo_pid" 2>/dev/null || true
  done
  fail "no free port for nebrix link echo"
}
# Waits (bounded) for a process of ours to end; its status in $status.
finish() {  # pid
  local i
  for ((i = 0; i < 400; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  status=0
  wait "$1" || status=$?
}

echo "-- link client"
start_echo 1
run "$tmp/link_client" 127.0.0.1 "$port" hello
expect 0 'reply 1: command, 25 bytes, seq 0, payload "hello"' '1 reply'
finish "$echo_pid"
[ "$status" -eq 0 ] || fail "nebrix link echo exited $status"
grep -qF 'summary: 1 packet echoed (cmd 1' "$tmp/echo.out" || fail "the echo saw no command"

# The echo ends after one packet: the client sees the connection close before its second
# reply.
start_echo 1
run "$tmp/link_client" 127.0.0.1 "$port" hello 2
expect 1 'reply 1: command' 'the device closed the connection after 1 of 2 replies'
finish "$echo_pid"
# Nobody listens on the port now.
run "$tmp/link_client" 127.0.0.1 "$port" hello
expect 1 "cannot connect to 127.0.0.1 port $port"

echo "-- link client over TLS"
if ! command -v openssl >/dev/null; then
  echo "no openssl program: the TLS case is left out"
  echo "integrator examples built against the installed files and ran"
  exit 0
fi
pass="pass-$RANDOM-$RANDOM"
NBX_TLS_PASS=$pass "$src/tests/packaging/make_tls_files.sh" "$tmp/tls"
# openssl s_server takes TLS connections (client certificates required) and is wired to
# the echo through bash's /dev/tcp: what the client sends goes to the echo, what the echo
# sends back goes to the client.
start_tls_echo() {
  local i
  start_echo 1
  for ((i = 0; i < 20; i++)); do
    tls_port=$((20000 + RANDOM % 40000))
    [ "$tls_port" -ne "$port" ] || continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port" && exec openssl s_server -quiet -naccept 1 \
      -accept "127.0.0.1:$tls_port" -cert "$tmp/tls/server/server-cert.pem" \
      -key "$tmp/tls/server/server-key.pem" -Verify 1 -CAfile "$tmp/tls/ca/ca-cert.pem" \
      <&3 >&3 2>"$tmp/s_server.err") &
    tls_pid=$!
    pids+=("$tls_pid")
    listening "$tls_port" "$tls_pid" && return 0
    kill "$tls_pid" 2>/dev/null || true
    wait "$tls_pid" 2>/dev/null || true
    # The echo took the bridge's connection: it has to start again.
    kill "$echo_pid" 2>/dev/null || true
    wait "$echo_pid" 2>/dev/null || true
    start_echo 1
  done
  fail "no free port for openssl s_server"
}
start_tls_echo
NEBRIX_TLS_PASSPHRASE=$pass run "$tmp/link_client" --tls "$tmp/tls/client" 127.0.0.1 \
  "$tls_port" hello
expect 0 'reply 1: command, 25 bytes, seq 0, payload "hello"' '1 reply'
grep -qF -- "$pass" "$tmp/out" && fail "the pass phrase was shown"
finish "$echo_pid"
grep -qF 'summary: 1 packet echoed (cmd 1' "$tmp/echo.out" || fail "the echo saw no command"
finish "$tls_pid"

# A wrong pass phrase: the key does not load, nothing connects, the phrase is not shown.
NEBRIX_TLS_PASSPHRASE=not-$pass run "$tmp/link_client" --tls "$tmp/tls/client" 127.0.0.1 \
  "$tls_port" hello
expect 1 'cannot connect to 127.0.0.1 port'
grep -qF -- "$pass" "$tmp/out" && fail "the pass phrase was shown"
echo "integrator examples built against the installed files and ran"
