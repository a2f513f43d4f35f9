#!/usr/bin/env bash
# Installs what is needed, builds and runs the tests.
#
#   scripts/test.sh            everything CI runs, in this order: the default build
#                              (unit, broker and integration tests), the unit and
#                              broker tests and the fuzz corpus replay under
#                              AddressSanitizer+UBSan, the unit tests under
#                              ThreadSanitizer, the board (armhf) build with its unit
#                              tests under emulation
#   scripts/test.sh PRESET [ctest args...]
#                              one preset only: default, asan, tsan or armhf
#
# A test that fails is run once more (ctest --rerun-failed) before the stage
# fails; one that passed only then is named on the closing "flaky:" line, and so
# is an integration case that passed on the suite's own rerun.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache paths relative to the checkout, so a fresh clone reuses what an
# earlier clone on this machine compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
mkdir -p build
# Cases that needed their rerun, one per line, for the summary of the whole run.
if [ -z "${QOR_FLAKY_FILE:-}" ]; then
  export QOR_FLAKY_FILE="$PWD/build/flaky.txt"
  : >"$QOR_FLAKY_FILE"
  own_flaky_file=1
fi

summary() {
  local flaky
  flaky="$(sort -u "$QOR_FLAKY_FILE" | paste -sd, - | sed 's/,/, /g')"
  echo "test.sh: flaky: ${flaky:-none}"
}

if [ $# -eq 0 ] || [ "$1" = all ]; then
  # The extra stages are started only while the whole run stays inside the CI
  # time limit; a stage left out says so on the console and in the summary.
  budget_min="${QOR_TEST_BUDGET_MIN:-80}"
  began=$SECONDS
  trap summary EXIT
  not_run=()
  times=()
  t=$SECONDS
  bash "$0" default
  times+=("default $(( (SECONDS - t) / 60 )) min")
  stage() {
    local name="$1" need_min="$2"
    shift 2
    local used_min=$(( (SECONDS - began) / 60 ))
    if (( used_min + need_min > budget_min )); then
      echo "test.sh: stage $name NOT RUN: $used_min min used, it needs about $need_min of the $budget_min-minute budget"
      not_run+=("$name")
      return 0
    fi
    echo "test.sh: stage $name (after $used_min min)"
    local t0=$SECONDS
    bash "$0" "$@"
    times+=("$name $(( (SECONDS - t0) / 60 )) min")
  }
  # Unit tests only under the sanitizers and the emulator (these builds run 3-10
  # times slower); the broker cases run under AddressSanitizer too.
  stage asan 25 asan -E '^integration$'
  stage tsan 25 tsan -E '^(integration|broker_cases)$'
  stage armhf 30 armhf
  echo "test.sh: all stages done in $(( (SECONDS - began) / 60 )) min ($(IFS=,; echo "${times[*]}" | sed 's/,/, /g'))"
  if [ ${#not_run[@]} -gt 0 ]; then
    echo "test.sh: stages NOT RUN for time: ${not_run[*]}"
  else
    echo "test.sh: stages NOT RUN for time: none"
  fi
  exit 0
fi

preset="$1"
if [ "$preset" = armhf ]; then
  # The board build: cross-compiled, its unit tests run under qemu-user.
  bash scripts/install-deps.sh armhf
else
  bash scripts/install-deps.sh
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
rc=0
ctest --preset "$preset" -j"$(nproc)" "${@:2}" || rc=$?
if [ "$rc" -ne 0 ]; then
  failed_log="build/$preset/Testing/Temporary/LastTestsFailed.log"
  if [ ! -s "$failed_log" ]; then
    exit "$rc"
  fi
  first=$(cut -d: -f2- "$failed_log")
  echo "test.sh: $(echo "$first" | wc -l) test(s) of $preset failed; running them once more"
  rc=0
  ctest --preset "$preset" --rerun-failed "${@:2}" || rc=$?
  again=""
  [ "$rc" -eq 0 ] || again=$(cut -d: -f2- "$failed_log")
  while IFS= read -r name; do
    grep -qxF -- "$name" <<<"$again" || echo "$preset: $name" >>"$QOR_FLAKY_FILE"
  done <<<"$first"
fi
[ -z "${own_flaky_file:-}" ] || summary
exit "$rc"
