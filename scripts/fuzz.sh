#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with the "fuzz" preset (clang, address
# and undefined-behaviour sanitizers) and runs each for [seconds] (60), seeded
# by fuzz/seeds.py (the tests' literals and fixtures, and the findings kept in
# fuzz/findings/<target>/), with a time and memory limit per input. Leak
# detection is on: a leak is a finding. Installs clang and its fuzzer runtime
# when missing (only this script needs them). Corpora grow in
# build/fuzz/corpus/<target>; a crash, time-out or out-of-memory input is
# kept in build/fuzz/findings/<target>/ (and a unit reported slow, counted
# apart). Prints executions per target; exits non-zero when any target found
# something. A finding copied to fuzz/findings/<target>/ stays a seed here and
# is replayed by the tests (scripts/test.sh), which build every target with a
# plain replay driver in place of libFuzzer.
#   scripts/fuzz.sh [seconds] [target...]     (targets: fuzz_share_link, ...)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-60}"
shift || true

runtime() { clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null; }
if ! command -v clang++ >/dev/null 2>&1 || [ ! -f "$(runtime)" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: clang libclang-rt-14-dev"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev
fi

CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" bash scripts/build.sh fuzz

OUT=build/fuzz
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do TARGETS+=("$(basename "$source" .cpp)"); done
fi
failed=0
printf '%-28s %12s %8s %8s %s\n' target executions seconds findings slow
for target in "${TARGETS[@]}"; do
  seeds="$OUT/seeds/$target"
  corpus="$OUT/corpus/$target"
  findings="$OUT/findings/$target"
  mkdir -p "$corpus" "$findings"
  # The tests' literals and fixtures, and the findings kept in fuzz/findings/.
  python3 fuzz/seeds.py "$OUT/seeds" "$target" >/dev/null
  log="$OUT/$target.log"
  set +e
  ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  QT_QPA_PLATFORM=offscreen \
    "$OUT/fuzz/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -max_len=262144 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" >"$log" 2>&1
  status=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  # A unit reported slow (as long as the time limit, but not past it) is
  # listed apart: a busy machine makes them; it is kept for a look.
  found=$(find "$findings" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$findings" -type f -name 'slow-unit-*' | wc -l)
  printf '%-28s %12s %8s %8s %s\n' "$target" "${runs:-?}" "${time:-?}" "$found" "$slow"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "  $target: exit $status; see $log" >&2
  fi
done
exit "$failed"
