#!/usr/bin/env bash
# Replays the committed regression inputs of every fuzz target, then fuzzes
# each target for a bounded time with a fixed seed, in parallel as far as
# the cores allow. Any crash, leak, hang or sanitizer report fails the run.
#
#   fuzz/run_fuzzers.sh <build folder of the fuzz preset> [seconds per target]
#
# Per target: the fresh corpus, crash artifacts and the full log go to
# <build>/fuzz/run/<target>/; one summary line per target goes to stdout.
set -euo pipefail

build=$(realpath "$1")
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
list=$build/fuzz/targets.txt
[ -f "$list" ] || { echo "fuzz: no $list; build the fuzz preset first" >&2; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp:print_suppressions=0}
# The targets write their scratch files here; tmpfs when there is one.
scratch_root=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
export TMPDIR=$(mktemp -d "$scratch_root/gme-fuzz-XXXXXX")
trap 'rm -rf "$TMPDIR"' EXIT

# Replays every committed reproducer once; they must all pass now.
replay() {
  local name=$1 bin=$2 dir=$here/regressions/$1
  local inputs=()
  [ -d "$dir" ] && mapfile -t inputs < <(find "$dir" -type f ! -name '*.md' | sort)
  if [ ${#inputs[@]} -eq 0 ]; then
    echo "fuzz $name: regressions: none"
    return 0
  fi
  if "$bin" "${inputs[@]}" >"$build/fuzz/run/$name/regressions.log" 2>&1; then
    echo "fuzz $name: regressions: ${#inputs[@]} replayed, all pass"
  else
    echo "fuzz $name: regressions: FAILED (see $build/fuzz/run/$name/regressions.log)"
    tail -n 40 "$build/fuzz/run/$name/regressions.log" >&2
    return 1
  fi
}

# Fuzzes one target from its generated seeds into a fresh corpus.
fuzz_one() {
  local name=$1 bin=$2 seeds=$3 max_len=$4 out=$build/fuzz/run/$1
  rm -rf "$out/corpus" "$out/artifacts"
  mkdir -p "$out/corpus" "$out/artifacts"
  local status=0
  "$bin" -seed=1 -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
    "$out/corpus" "$seeds" >"$out/fuzz.log" 2>&1 || status=$?
  echo "$status" >"$out/status"
}

summary() {
  local name=$1 out=$build/fuzz/run/$1
  local status runs corpus artifacts
  status=$(cat "$out/status")
  runs=$(grep -oE '^Done [0-9]+ runs in [0-9]+' "$out/fuzz.log" | tail -n 1 || true)
  corpus=$(find "$out/corpus" -type f | wc -l)
  artifacts=$(find "$out/artifacts" -type f | wc -l)
  if [ "$status" -eq 0 ] && [ "$artifacts" -eq 0 ] && [ -n "$runs" ]; then
    runs=${runs#Done }
    echo "fuzz $name: ok, ${runs% runs in *} runs in ${runs#* runs in } s, corpus $corpus inputs, 0 crashes"
    return 0
  fi
  echo "fuzz $name: FAILED (exit $status, $artifacts artifacts in $out/artifacts, log $out/fuzz.log)"
  grep -E 'ERROR|SUMMARY|property violated|runtime error|Test unit written' "$out/fuzz.log" | head -n 20 >&2 || true
  return 1
}

mapfile -t targets <"$list"
failed=0
for line in "${targets[@]}"; do
  read -r name bin seeds max_len <<<"$line"
  mkdir -p "$build/fuzz/run/$name"
  replay "$name" "$bin" || failed=1
done

# Each target is one process; run as many at once as there are cores.
slots=$(nproc)
running=0
for line in "${targets[@]}"; do
  read -r name bin seeds max_len <<<"$line"
  if [ "$running" -ge "$slots" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" "$bin" "$seeds" "$max_len" &
  running=$((running + 1))
done
wait

for line in "${targets[@]}"; do
  read -r name _ <<<"$line"
  summary "$name" || failed=1
done
exit "$failed"
