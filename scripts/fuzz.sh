#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer (ASan + UBSan) for a while.
#
#   scripts/fuzz.sh list                 the targets
#   scripts/fuzz.sh TARGET [SECONDS]     run TARGET for SECONDS (default 60)
#
# Builds the "fuzz" preset when needed. The run starts from fuzz/corpus/TARGET
# and fuzz/crashes/TARGET (read only); new inputs go to a scratch corpus under
# build/fuzz/work/TARGET/corpus (kept between runs, never the repository).
# Prints executions, coverage and, on a finding, the reproducer's path; exits
# non-zero on a finding. Extra libFuzzer flags: QOR_FUZZ_FLAGS="-max_len=4096".
set -euo pipefail

cd "$(dirname "$0")/.."
SRC=$(pwd)

targets() {
  for f in fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    n=${n#fuzz_}
    [ "$n" = common ] || echo "$n"
  done
}

if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
if [ "$1" = list ]; then
  targets
  exit 0
fi

TARGET=$1
SECONDS_TO_RUN=${2:-60}
if ! targets | grep -x "$TARGET" >/dev/null; then
  echo "fuzz.sh: no target '$TARGET' (scripts/fuzz.sh list)" >&2
  exit 2
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f build/fuzz/CMakeCache.txt ]; then
  cmake --preset fuzz >/dev/null
fi
cmake --build --preset fuzz --target "fuzz_$TARGET" -j"${QOR_FUZZ_BUILD_JOBS:-2}" >/dev/null

BIN=$SRC/build/fuzz/fuzz/fuzz_$TARGET
WORK=$SRC/build/fuzz/work/$TARGET
mkdir -p "$WORK/corpus" "$WORK/artifacts" "$WORK/tmp"
SEEDS=("$SRC/fuzz/corpus/$TARGET")
[ -d "$SRC/fuzz/crashes/$TARGET" ] && SEEDS+=("$SRC/fuzz/crashes/$TARGET")
LOG=$WORK/run.log

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each target keeps its private root here; removed after the run.
export TMPDIR=$WORK/tmp

echo "fuzz.sh: $TARGET for ${SECONDS_TO_RUN}s (log $LOG)"
set +e
# shellcheck disable=SC2086
"$BIN" -max_total_time="$SECONDS_TO_RUN" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$WORK/artifacts/" ${QOR_FUZZ_FLAGS:-} \
  "$WORK/corpus" "${SEEDS[@]}" >"$LOG" 2>&1
rc=$?
set -e
rm -rf "$WORK/tmp"

execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$LOG" | tail -1 | grep -o '[0-9]*$' || true)
last=$(grep -E '^#[0-9]+' "$LOG" | tail -1 || true)
cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || true)
ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || true)
corpus=$(echo "$last" | grep -o 'corp: [0-9]*/[0-9A-Za-z]*' | cut -d' ' -f2 || true)
echo "target=$TARGET executions=${execs:-?} cov=${cov:-?} ft=${ft:-?} corpus=${corpus:-?} exit=$rc"
if [ $rc -ne 0 ]; then
  grep -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|SUMMARY' "$LOG" | head -5 || true
  for a in $(grep -o "Test unit written to [^ ]*" "$LOG" | cut -d' ' -f5); do
    echo "reproducer: $a"
    echo "  replay:   $BIN $a"
    echo "  keep it:  cp $a fuzz/crashes/$TARGET/"
  done
  exit 1
fi
