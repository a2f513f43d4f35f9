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
  for p in ${serial_peers[@]+"${serial_peers[@]}"}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "run-sim: stopped"
  exit 0
}
trap stop INT TERM

# Serial-line peers (modem with GNSS, card reader, file-browser service tool):
# each links its pseudo-terminal under the root before the application opens it.
serial_peers=()
for peer in modem cardreader service_tool; do
  rm -f "$root/sim/$peer.ready"
  mode=run; [ "$peer" = service_tool ] && mode=serve
  /usr/bin/python3 "sim/$peer.py" "$mode" "$root" >>"$root/sim/$peer.log" 2>&1 &
  serial_peers+=($!)
done
for peer in modem cardreader service_tool; do
  for _ in $(seq 50); do [ -e "$root/sim/$peer.ready" ] && break; sleep 0.1; done
done
echo "run-sim: swipe a card:  /usr/bin/python3 sim/cardreader.py ctl $root swipe GV0001"
echo "run-sim: send an SMS:   /usr/bin/python3 sim/modem.py ctl $root sms +84901234567 Xin chao"
echo "run-sim: browse files:  /usr/bin/python3 sim/service_tool.py init $root"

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
