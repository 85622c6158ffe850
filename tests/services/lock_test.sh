#!/usr/bin/env bash
# The stand-ins' lock of their ports, on ports of this test's own: a second run names the first
# (its pid and executable) and stops, or with --lock-wait waits and starts once the first ends;
# a port held by some other program is reported, or waited for, the same way. The lock lives in
# the user's runtime folder, so another user's squatting of its /tmp name does not stop them; a
# restart right after a run that closed connections (TIME-WAIT on its ports) starts at once.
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
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "== $f" >&2; cat "$f" >&2; done; exit 1; }

# Three free ports below the kernel's ephemeral range: a port the kernel handed out (bind to 0,
# an outgoing connection of a test running beside this one) could be given again to someone else
# between this pick and the stand-ins' bind; these are handed to no one.
read -r p1 p2 p3 < <(python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
ports = []
while len(ports) < 3:
    port = random.randrange(max(1024, low - 12000), low)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    if port not in ports:
        ports.append(port)
print(*ports)')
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
lock="$XDG_RUNTIME_DIR/talvo-stand-ins/ports-$p1-$p2-$p3.lock"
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

# A connection the server closed (its keep-alive ran out) lingers in TIME-WAIT on the port: a run
# started right after this one stops takes the ports at once.
python3 -c '
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.sendall(b"GET /healthz HTTP/1.1\r\nHost: stand-in\r\n\r\n")
while c.recv(4096): pass  # until the server closes it
' "$p1"
kill "$third"
wait "$third" 2>/dev/null || true
python3 -c '
import sys  # /proc/net/tcp: local address "0100007F:<port in hex>", state 06 is TIME-WAIT
rows = [l.split() for l in open("/proc/net/tcp").readlines()[1:]]
sys.exit(0 if any(r[1].endswith(":%04X" % int(sys.argv[1])) and r[3] == "06" for r in rows) else 1)
' "$p1" || fail "no TIME-WAIT connection on $p1"
set +e
timeout 20 "$bin" "${args[@]}" >"$work/restart.log" 2>&1 &
restart=$!
pids+=($restart)
set -e
waits_for restart "stand-ins ready"
kill "$restart"
wait "$restart" 2>/dev/null || true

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
fifth=$last
waits_for fifth "waiting for 127.0.0.1:$p2: another process listens there"
kill "$other"
waits_for fifth "stand-ins ready"
kill "$fifth"
wait "$fifth" 2>/dev/null || true

# Another user's symbolic link in the place of a user's /tmp folder of the lock: with a runtime
# folder the user's stand-ins start all the same; without one they say what is in the way. (As
# root: the user is a uid of its own, whose /tmp name no other run uses.)
if [ "$(id -u)" -eq 0 ]; then
  uid=$((20000 + RANDOM % 20000))
  while getent passwd "$uid" >/dev/null || [ -e "/tmp/talvo-stand-ins-$uid" ]; do uid=$((uid + 1)); done
  squat="/tmp/talvo-stand-ins-$uid"
  ln -s "$work" "$squat"
  trap 'cleanup; rm -f "$squat"' EXIT
  chmod 0711 "$work"
  mkdir -m 0700 "$work/runtime-$uid"
  chown "$uid:$uid" "$work/runtime-$uid"
  as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups)
  XDG_RUNTIME_DIR="$work/runtime-$uid" "${as_user[@]}" "$bin" "${args[@]}" >"$work/squatted.log" 2>&1 &
  pids+=($!)
  squatted=$!
  waits_for squatted "stand-ins ready"
  [ -f "$work/runtime-$uid/talvo-stand-ins/ports-$p1-$p2-$p3.lock" ] || fail "no lock in the runtime folder"
  kill "$squatted"
  wait "$squatted" 2>/dev/null || true
  set +e
  env -u XDG_RUNTIME_DIR "${as_user[@]}" "$bin" "${args[@]}" >"$work/no-runtime.log" 2>&1
  status=$?
  set -e
  [ $status -eq 1 ] || fail "a run without a runtime folder beside a squatted /tmp name: exit $status"
  grep -qF "$squat is not a folder of this user's" "$work/no-runtime.log" || fail "the squatted name is not named"
fi
echo "ok"
