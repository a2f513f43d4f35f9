#!/usr/bin/env bash
# Installs what is needed, builds and runs every test (unit and integration).
# Usage: scripts/test.sh [preset]   (default, asan, tsan or armhf)
# armhf: the board build, cross-compiled; its unit tests run under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

if [ "$preset" = armhf ]; then
  bash scripts/install-deps.sh armhf
else
  bash scripts/install-deps.sh
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j"$(nproc)" "${@:2}"
