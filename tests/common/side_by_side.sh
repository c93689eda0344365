#!/usr/bin/env bash
# Usage: side_by_side.sh COUNT PROGRAM [ARGS...]: starts COUNT copies of the command at once and
# fails when any of them fails.
set -u
count=$1
shift
pids=()
for i in $(seq 1 "$count"); do
  "$@" > "${TMPDIR:-/tmp}/side_by_side.$$.$i" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=$((failed + 1))
    echo "--- copy $((i + 1)) failed:"
    cat "${TMPDIR:-/tmp}/side_by_side.$$.$((i + 1))"
  fi
  rm -f "${TMPDIR:-/tmp}/side_by_side.$$.$((i + 1))"
done
echo "$((count - failed)) of $count copies passed"
[ "$failed" = 0 ]
