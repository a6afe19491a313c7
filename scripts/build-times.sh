#!/usr/bin/env bash
# Prints the ten slowest steps of the last build in a build folder (default
# build/ci), read from Ninja's log, with the number of steps and their total time.
set -euo pipefail
cd "$(dirname "$0")/.."
DIR="${1:-build/ci}"
LOG="$DIR/.ninja_log"
if [ ! -f "$LOG" ]; then
  echo "no $LOG: build first" >&2
  exit 1
fi

# Log lines: start ms, end ms, output mtime, output, command hash. Ninja's clock
# starts at 0 for each build, so the last build is what follows the last line
# that ends before the line above it. A step with several outputs has one line
# per output with the same times and hash.
awk -F'\t' '
  /^#/ { next }
  {
    if ($2 + 0 < lastEnd) { delete outputs; delete time; n = 0 }
    lastEnd = $2 + 0
    key = $1 SUBSEP $2 SUBSEP $5
    if (key in outputs) {
      outputs[key] = outputs[key] " " $4
    } else {
      outputs[key] = $4
      time[key] = ($2 - $1) / 1000
      n++
    }
  }
  END {
    total = 0
    for (key in time) {
      total += time[key]
      printf "%9.1f s  %s\n", time[key], outputs[key] | "sort -rn | head -10"
    }
    close("sort -rn | head -10")
    printf "%d steps, %.0f s of step time, %.0f s from first start to last end\n", n, total, lastEnd / 1000
  }
' "$LOG"
