#!/usr/bin/env bash
# Installs what is needed, builds the application and runs it on the simulated
# board under a root of its own (default: ./sim-root, or $QOR_SIM_ROOT).
# Like the board's start-up scripts, it starts the application again whenever it
# exits (a restart request) or "reboots". Ctrl-C ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target QOR_SSR

root="$(realpath -m "${QOR_SIM_ROOT:-$top/sim-root}")"
/usr/bin/python3 sim/provision.py "$root"
export QOR_ROOT="$root"
export PATH="$top/sim/bin:$PATH"
export QOR_SIM_REBOOT_KILLS=1

child=0
stop() {
  trap - INT TERM
  [ "$child" -gt 0 ] && kill "$child" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "run-sim: stopped"
  exit 0
}
trap stop INT TERM

echo "run-sim: root $root"
echo "run-sim: event log $root/var/log_main.txt"
while true; do
  "$top/build/default/QOR_SSR" &
  child=$!
  set +e
  wait "$child"
  rc=$?
  set -e
  child=0
  echo "run-sim: application exited with status $rc, starting it again"
  sleep 1
done
