#!/usr/bin/env bash
# Runs one test program on an X display of its own: tests run side by side, and on a shared
# display they took each other's clipboard, keyboard focus and pointer.
# Usage: own_display.sh PROGRAM [ARGS...]
# The screen is 1920x1080 unless TEGU_TEST_SCREEN names another size (WIDTHxHEIGHT), which a test
# registered with SCREEN sets (tegu_add_test).
# The server picks a free display number itself (-displayfd), so tests started at the same
# moment never reach for the same one. Access needs a cookie of this run only.
set -u
dir=$(mktemp -d -t tegu-display.XXXXXX) || exit 1
auth=$dir/auth
server=
test_pid=
finish() {
  [ -n "$test_pid" ] && kill -TERM "$test_pid" 2>/dev/null
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

screen=${TEGU_TEST_SCREEN:-1920x1080}
if ! [[ $screen =~ ^[0-9]+x[0-9]+$ ]]; then
  echo "own_display.sh: TEGU_TEST_SCREEN is not WIDTHxHEIGHT: $screen" >&2
  exit 1
fi
cookie=$(mcookie)
# the server loads every cookie in its file, whatever display it is written for
xauth -q -f "$auth" add :0 . "$cookie" 2>/dev/null
Xvfb -displayfd 3 -auth "$auth" -nolisten tcp -screen 0 "${screen}x24" 3>"$dir/number" \
  >"$dir/server.log" 2>&1 &
server=$!
# the server writes its number once it takes connections; a loaded machine may take seconds
for _ in $(seq 1 1200); do
  grep -q '^[0-9]' "$dir/number" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
number=$(head -n1 "$dir/number" 2>/dev/null)
if ! [[ $number =~ ^[0-9]+$ ]]; then
  echo "own_display.sh: the virtual display did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
xauth -q -f "$auth" add ":$number" . "$cookie" 2>/dev/null

DISPLAY=:$number XAUTHORITY=$auth "$@" &
test_pid=$!
wait "$test_pid"
status=$?
test_pid=
exit "$status"
