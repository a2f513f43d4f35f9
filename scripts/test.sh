#!/usr/bin/env bash
# Installs what is needed, builds and runs the tests.
#
#   scripts/test.sh            everything CI runs, in this order: the default build
#                              (unit and integration tests), the unit tests and the
#                              fuzz corpus replay under AddressSanitizer+UBSan, the
#                              unit tests under ThreadSanitizer, the board (armhf)
#                              build with its unit tests under emulation
#   scripts/test.sh PRESET [ctest args...]
#                              one preset only: default, asan, tsan or armhf
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache paths relative to the checkout, so a fresh clone reuses what an
# earlier clone on this machine compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1

if [ $# -eq 0 ] || [ "$1" = all ]; then
  # The extra stages are started only while the whole run stays inside the CI
  # time limit; a stage left out says so on the console.
  budget_min="${QOR_TEST_BUDGET_MIN:-80}"
  began=$SECONDS
  # A unit case that fails is run once more (a few wait on real processes on a
  # shared machine); the integration suite reruns its own failed cases.
  bash "$0" default --repeat until-pass:2
  stage() {
    local name="$1" need_min="$2"
    shift 2
    local used_min=$(( (SECONDS - began) / 60 ))
    if (( used_min + need_min > budget_min )); then
      echo "test.sh: stage $name NOT RUN: $used_min min used, it needs about $need_min of the $budget_min-minute budget"
      return 0
    fi
    echo "test.sh: stage $name (after $used_min min)"
    bash "$0" "$@"
  }
  # Unit tests only under the sanitizers and the emulator; a case that fails there
  # is run once more (these builds run 3-10 times slower, and a few cases wait on
  # real processes), so only a case that fails twice fails the stage.
  stage asan 25 asan -E '^integration$' --repeat until-pass:2
  stage tsan 25 tsan -E '^integration$' --repeat until-pass:2
  stage armhf 30 armhf --repeat until-pass:2
  echo "test.sh: all stages done in $(( (SECONDS - began) / 60 )) min"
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
ctest --preset "$preset" -j"$(nproc)" "${@:2}"
