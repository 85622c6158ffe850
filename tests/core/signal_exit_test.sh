#!/usr/bin/env bash
# The executable starts headless, logs its lifecycle lines to standard output and to the log
# file, and exits with code 0 on SIGTERM and on SIGINT.
set -u
exe=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for sig in TERM INT; do
  out="$root/stdout-$sig"
  HOME="$root/home-$sig" XDG_STATE_HOME= "$exe" --headless >"$out" 2>&1 &
  pid=$!
  # The signal must come after start-up installed its handler; a loaded machine may be slow.
  for _ in $(seq 600); do grep -q "starting" "$out" 2>/dev/null && break; sleep 0.05; done
  grep -q "starting" "$out" || { echo "SIG$sig: no start line within 30 s"; cat "$out"; kill -9 "$pid"; exit 1; }
  kill -s "$sig" "$pid"
  wait "$pid"
  code=$?
  [ "$code" -eq 0 ] || { echo "SIG$sig: exit code $code"; cat "$out"; exit 1; }
  log="$root/home-$sig/.local/state/app.talvo.desktop/logs/Talvo.log"
  for f in "$out" "$log"; do
    grep -q "Talvo 1.0.2 starting" "$f" || { echo "no start line in $f"; exit 1; }
    grep -q "exited with code 0" "$f" || { echo "no exit line in $f"; exit 1; }
  done
done
echo "signal exit: ok"
