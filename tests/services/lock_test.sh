#!/usr/bin/env bash
# The stand-ins' lock of their ports, on ports of this test's own: a second run names the first
# (its pid and executable) and stops, or with --lock-wait waits and starts once the first ends;
# a port held by some other program is reported, or waited for, the same way.
# usage: lock_test.sh <talvo-stand-ins>
set -euo pipefail
bin=$(realpath "$1")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset TALVO_STAND_INS_LOCK
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "== $f" >&2; cat "$f" >&2; done; exit 1; }

read -r p1 p2 p3 < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
args=(--product-api "http://127.0.0.1:$p1" --identity "http://127.0.0.1:$p2" --updates "http://127.0.0.1:$p3/latest.json")

# start <name> [option...]: one run in the background, its output in <name>.log.
start() {
  local name=$1
  shift
  "$bin" "${args[@]}" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  last=$!
}
waits_for() { # <log> <text>
  for _ in $(seq 300); do grep -qF -- "$2" "$work/$1.log" && return 0; sleep 0.05; done
  fail "$1: no \"$2\""
}

start first
first=$last
waits_for first "stand-ins ready"
lock="/tmp/talvo-stand-ins-$(id -u)/ports-$p1-$p2-$p3.lock"
[ -f "$lock" ] || fail "no lock file $lock"
[ "$(head -n1 "$lock")" = "$first" ] || fail "the lock names $(head -n1 "$lock"), not $first"

# Without waiting: says who holds the ports and how to go on.
set +e
"$bin" "${args[@]}" >"$work/second.log" 2>&1
status=$?
set -e
[ $status -eq 1 ] || fail "second run: exit $status"
grep -qF "127.0.0.1:$p1, 127.0.0.1:$p2, 127.0.0.1:$p3 are held by other stand-ins (pid $first, $bin)" "$work/second.log" ||
  fail "second run does not name the first"
grep -qF -- "--lock-wait" "$work/second.log" || fail "second run does not say how to wait"

# Waiting: starts once the first has stopped.
start third --lock-wait 60
third=$last
waits_for third "waiting for the other stand-ins on 127.0.0.1:$p1, 127.0.0.1:$p2, 127.0.0.1:$p3 (pid $first, $bin)"
grep -q "stand-ins ready" "$work/third.log" && fail "third run started beside the first"
# A waiting run ends at once when it is told to (Ctrl+C, or its scripts/run ending).
start waiting --lock-wait 60
waiting=$last
waits_for waiting "waiting for the other stand-ins"
kill -TERM "$waiting"
for _ in $(seq 40); do kill -0 "$waiting" 2>/dev/null || break; sleep 0.05; done
kill -0 "$waiting" 2>/dev/null && fail "a waiting run did not end on SIGTERM"
kill "$first"
waits_for third "stand-ins ready"
kill "$third"
wait "$third" 2>/dev/null || true

# A port held by another program (not under the lock): reported, or waited for.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("listening", flush=True); time.sleep(600)' "$p2" >"$work/other.log" &
other=$!
pids+=($other)
waits_for other listening
set +e
"$bin" "${args[@]}" >"$work/fourth.log" 2>&1
status=$?
set -e
[ $status -eq 1 ] || fail "fourth run: exit $status"
grep -qF "127.0.0.1:$p2 is taken: another process listens there" "$work/fourth.log" || fail "fourth run does not name the port"
start fifth --lock-wait 60
waits_for fifth "waiting for 127.0.0.1:$p2: another process listens there"
kill "$other"
waits_for fifth "stand-ins ready"
echo "ok"
