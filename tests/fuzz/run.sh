#!/usr/bin/env bash
# Builds the fuzz build (clang, ASan, UBSan, libFuzzer) in build-fuzz and
# runs every fuzz target for FUZZ_SECONDS (default 60), all at once, each on
# its committed corpus plus a scratch corpus. Crash, leak and timeout inputs
# go to a temporary directory that is kept and named when anything failed;
# then the script fails. Executions per target are printed at the end.
#
#   tests/fuzz/run.sh [target...]     FUZZ_SECONDS=60 JOBS=6 FUZZ_BUILD=build-fuzz
#
# To keep an input the fuzzer found as a regression test, copy it into
# tests/fuzz/corpus/<target>/ (fix the fault first).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-6}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(sed -n 's/^set(QUODLE_FUZZ_TARGETS \(.*\))$/\1/p' tests/fuzz/fuzz.cmake))
fi

cmake -S . -B "$build" -DQUODLE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

out=$(mktemp -d "${TMPDIR:-/tmp}/quodle-fuzz-run-XXXXXX")
# The targets' own scratch directories (a fresh disk per input) go to memory
# where there is some: it doubles the executions of the file targets.
scratch=${FUZZ_TMPDIR:-/dev/shm}
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch=${TMPDIR:-/tmp}
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/$t/artifacts" "$out/$t/corpus"
  extra=()
  [ -f "tests/fuzz/$t.dict" ] && extra+=("-dict=tests/fuzz/$t.dict")
  # -timeout: an input that runs this long is a hang; -rss_limit_mb: a leak.
  TMPDIR="$scratch" "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$out/$t/artifacts/" "${extra[@]}" "$out/$t/corpus" "tests/fuzz/corpus/$t" \
    >"$out/$t/log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]}"); fi
done

printf '%-10s %12s %10s\n' target executions exec/s
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t/log")
  printf '%-10s %12s %10s\n' "$t" "${runs:-?}" "${rate:-?}"
done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== fuzz_$t failed; log and inputs in $out/$t" >&2
    grep -E -A30 'ERROR|fuzz check failed|runtime error' "$out/$t/log" | head -60 >&2 || tail -30 "$out/$t/log" >&2
    ls "$out/$t/artifacts" >&2
  done
  exit 1
fi
rm -rf "$out"
