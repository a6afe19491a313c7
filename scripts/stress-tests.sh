#!/usr/bin/env bash
# Runs the whole test suite of an existing build several times in a row, many
# tests at once, to show tests that depend on how busy the machine is.
#   bash scripts/stress-tests.sh [--load N] [runs] [jobs]
# runs defaults to 5, jobs (ctest --parallel) to twice the core count. With
# --load N, N busy processes run beside the suite for the whole of it, as other
# builds would: three in four spin on the CPU, every fourth churns a hash table
# of some 150 MB as a compiler does; they end with the script, however it ends.
# Builds nothing: build/ci must be built (BUILD_DIR names another build folder).
# Lists each failed test with its first failing line; exits non-zero on any
# failure.
set -uo pipefail
cd "$(dirname "$0")/.."
LOAD=0
if [ "${1:-}" = "--load" ]; then
  LOAD="${2:-}"
  shift 2 || true
  if ! [[ "$LOAD" =~ ^[0-9]+$ ]]; then
    echo "--load takes a number of busy processes" >&2
    exit 2
  fi
fi
RUNS="${1:-5}"
JOBS="${2:-$(( $(nproc) * 2 ))}"
BUILD="${BUILD_DIR:-build/ci}"
if [ ! -f "$BUILD/CTestTestfile.cmake" ]; then
  echo "no test build in $BUILD: run scripts/build.sh ci first" >&2
  exit 2
fi
export QT_QPA_PLATFORM=offscreen
LOG="$BUILD/Testing/Temporary/LastTest.log"

# Prints the first line of a failed test's output that says what went wrong,
# else the last line it wrote.
first_failing_line() {
  awk -v name="$1" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " name "$" { inside = 1; next }
    inside && /^<end of output>/ { exit }
    inside && /FAIL!|QFATAL|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|Segmentation fault|Aborted/ {
      print; found = 1; exit
    }
    inside && NF { last = $0 }
    END { if (!found) print "(no failing line; its last line: " last ")" }
  ' "$LOG" | cut -c1-400
}

# Busy processes beside the suite. Each also watches this script and stops
# within a second or two of it, should it end without its traps (SIGKILL).
LOAD_PIDS=()
cpu_worker() {
  while kill -0 "$1" 2>/dev/null; do
    for ((i = 0; i < 200000; i++)); do :; done
  done
}
memory_worker() {
  local child=""
  trap 'kill "$child" 2>/dev/null; exit 0' TERM
  while kill -0 "$1" 2>/dev/null; do
    awk 'BEGIN { for (i = 0; i < 400000; i++) a[(i * 7919) % 400009] = i "x"; delete a
                 for (i = 0; i < 1600000; i++) b[(i * 7919) % 1600033] = i "y" }' &
    child=$!
    wait "$child"
  done
}
stop_load() {
  [ "${#LOAD_PIDS[@]}" -eq 0 ] && return
  kill "${LOAD_PIDS[@]}" 2>/dev/null
  wait "${LOAD_PIDS[@]}" 2>/dev/null
  LOAD_PIDS=()
}
trap stop_load EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if [ "$LOAD" -gt 0 ]; then
  for n in $(seq 1 "$LOAD"); do
    if (( n % 4 == 0 )); then
      memory_worker $$ &
    else
      cpu_worker $$ &
    fi
    LOAD_PIDS+=($!)
  done
  echo "load: $LOAD busy processes ($(( LOAD / 4 )) memory-bound) beside the suite"
fi

total_failures=0
failed_runs=0
for run in $(seq 1 "$RUNS"); do
  started=$(date +%s)
  output="$(cd "$BUILD" && ctest --parallel "$JOBS" --timeout 300 2>&1)"
  status=$?
  elapsed=$(( $(date +%s) - started ))
  summary="$(grep -E 'tests passed|tests failed' <<<"$output" | tail -n 1)"
  echo "run $run/$RUNS (--parallel $JOBS, load $LOAD): ${summary:-no summary}, ${elapsed} s"
  failed="$(sed -n 's/^[[:space:]]*[0-9]\+ - \(tst_[A-Za-z0-9_]*\) (.*/\1/p' <<<"$output")"
  if [ "$status" -ne 0 ] && [ -z "$failed" ]; then
    echo "  ctest failed without naming a test:"
    tail -n 20 <<<"$output" | sed 's/^/    /'
    total_failures=$(( total_failures + 1 ))
  fi
  if [ -n "$failed" ]; then
    failed_runs=$(( failed_runs + 1 ))
    cp "$LOG" "$BUILD/Testing/Temporary/stress-run-$run.log"
    while read -r name; do
      total_failures=$(( total_failures + 1 ))
      status_text="$(sed -n "s/^[[:space:]]*[0-9]\+ - $name (\(.*\))\$/\1/p" <<<"$output")"
      echo "  FAILED $name ($status_text): $(first_failing_line "$name")"
    done <<<"$failed"
    echo "  the whole output: $BUILD/Testing/Temporary/stress-run-$run.log"
  fi
done
echo "$total_failures failure(s) in $RUNS run(s) at --parallel $JOBS with a load of $LOAD"
[ "$total_failures" -eq 0 ]
