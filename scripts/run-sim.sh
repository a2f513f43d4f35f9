#!/usr/bin/env bash
# Installs what is needed, builds the application and runs it on the simulated
# board under a root of its own (default: ./sim-root, or $QOR_SIM_ROOT).
# Like the board's start-up scripts, it starts the application again whenever it
# exits (a restart request) or "reboots". Ctrl-C ends the run.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"

# QOR_SIM_BIN: run this already built program instead (the tests' own build);
# nothing is installed or built then.
if [ -n "${QOR_SIM_BIN:-}" ]; then
  app_bin="$(realpath "$QOR_SIM_BIN")"
else
  bash scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j"$(nproc)" --target QOR_SSR
  app_bin="$top/build/default/QOR_SSR"
fi

root="$(realpath -m "${QOR_SIM_ROOT:-$top/sim-root}")"
# Private broker on loopback with the exchange and a queue "qor.sim" bound to
# both record keys, so the records can be watched as they arrive.
broker_port="${QOR_SIM_BROKER_PORT:-5672}"
broker_dir="$root/sim/broker"
broker_settings=()
mkdir -p "$root/sim"
cat >"$root/sim/broker-definitions.json" <<'JSON'
{"exchanges": [{"name": "tracking.fleetyard", "vhost": "/", "type": "topic", "durable": true,
                "auto_delete": false, "internal": false, "arguments": {}}],
 "queues": [{"name": "qor.sim", "vhost": "/", "durable": true, "auto_delete": false,
             "arguments": {"x-max-length": 10000}}],
 "bindings": [
  {"source": "tracking.fleetyard", "vhost": "/", "destination": "qor.sim", "destination_type": "queue",
   "routing_key": "qor.gps", "arguments": {}},
  {"source": "tracking.fleetyard", "vhost": "/", "destination": "qor.sim", "destination_type": "queue",
   "routing_key": "qor.authen", "arguments": {}}]}
JSON
bash scripts/start-broker.sh stop "$broker_dir"  # a node left over from an earlier run
if QOR_BROKER_PORT="$broker_port" QOR_BROKER_DEFINITIONS="$root/sim/broker-definitions.json" \
    bash scripts/start-broker.sh start "$broker_dir" >/dev/null; then
  broker_settings=(--settings broker.host=127.0.0.1 --settings "broker.port=$broker_port")
  echo "run-sim: broker on 127.0.0.1:$broker_port; watch the records: amqp-consume --port=$broker_port -q qor.sim cat"
else
  echo "run-sim: the broker did not start (port $broker_port busy?); records are stored unsent"
fi
# Stand-in backend server; every request it receives is listed in
# $root/sim/backend-requests.jsonl.
backend_port="${QOR_SIM_BACKEND_PORT:-8000}"
/usr/bin/python3 sim/backend.py --port "$backend_port" --record "$root/sim/backend-requests.jsonl" \
  >>"$root/sim/backend.log" 2>&1 &
backend_pid=$!
broker_settings+=(--settings "backend.base_url=http://127.0.0.1:$backend_port/")
echo "run-sim: backend on 127.0.0.1:$backend_port (failure modes: /usr/bin/python3 sim/backend.py --help)"
# Firmware FTP server (the firmware set of sim/ftp_server.py in $root/sim/ftp;
# a password of its own for each run, handed over in the environment) and the
# display unit's transfer and command services (requests listed in
# $root/sim/display-unit.jsonl).
ftp_port="${QOR_SIM_FTP_PORT:-2121}"
ftp_password="$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
QOR_SIM_FTP_PASSWORD="$ftp_password" /usr/bin/python3 sim/ftp_server.py --dir "$root/sim/ftp" \
  --populate --port "$ftp_port" --user sm6 --record "$root/sim/ftp.jsonl" >>"$root/sim/ftp.log" 2>&1 &
ftp_pid=$!
du_transfer_port="${QOR_SIM_DU_TRANSFER_PORT:-8091}"
du_command_port="${QOR_SIM_DU_COMMAND_PORT:-8090}"
/usr/bin/python3 sim/display_unit_peer.py --transfer-port "$du_transfer_port" \
  --command-port "$du_command_port" --record "$root/sim/display-unit.jsonl" \
  --store "$root/sim/display-unit" >>"$root/sim/display-unit.log" 2>&1 &
du_pid=$!
broker_settings+=(--settings ftp.server=127.0.0.1 --settings "ftp.port=$ftp_port"
  --settings ftp.user=sm6 --settings "ftp.password=$ftp_password"
  --settings display.address=127.0.0.1 --settings "display.transfer_port=$du_transfer_port"
  --settings "display.command_port=$du_command_port")
echo "run-sim: firmware FTP server on 127.0.0.1:$ftp_port (files in $root/sim/ftp)"
echo "run-sim: display-unit firmware services on 127.0.0.1:$du_transfer_port and :$du_command_port"
# The device's own services. It prints its RTSP addresses with the machine's
# first network address: besides loopback and the display unit's network, its
# peer filter lets in this machine's own addresses, so they open as printed.
api_port="${QOR_SIM_API_PORT:-8080}"
video_port="${QOR_SIM_VIDEO_PORT:-8081}"
rtsp_port="${QOR_SIM_RTSP_PORT:-554}"
allowed="127.0.0.0/8,192.168.113.0/24"
for a in $(ip -4 -o addr show up 2>/dev/null | awk '{split($4, p, "/"); print p[1]}'); do
  case "$a" in 127.*) ;; *) allowed="$allowed,$a/32" ;; esac
done
broker_settings+=(--settings "device_api.port=$api_port" --settings "device_api.allowed_peers=$allowed"
  --settings "video.http_port=$video_port" --settings "rtsp.port=$rtsp_port")
# JT808 monitoring platform on the address and port provision writes for the
# device (127.0.0.1:6808); every frame is journalled in $root/sim/jt808_platform.jsonl.
jt808_port="${QOR_SIM_JT808_PORT:-6808}"
/usr/bin/python3 sim/provision.py "$root" --jt808-port "$jt808_port" ${broker_settings[@]+"${broker_settings[@]}"}
rm -f "$root/sim/jt808_platform.ready"
/usr/bin/python3 sim/jt808_platform.py run "$root" --port "$jt808_port" \
  >>"$root/sim/jt808_platform.log" 2>&1 &
jt808_pid=$!
echo "run-sim: JT808 platform on 127.0.0.1:$jt808_port; journal $root/sim/jt808_platform.jsonl"
# The browser console (sim/console): the lesson, the peers' controls, the
# records, prompts and live pictures on one page, on loopback only.
console_port="${QOR_SIM_CONSOLE_PORT:-8800}"
rm -f "$root/sim/console.port"
/usr/bin/python3 sim/console/console.py --root "$root" --port "$console_port" \
  --port-file "$root/sim/console.port" --api-port "$api_port" --video-port "$video_port" \
  --rtsp-port "$rtsp_port" --backend-port "$backend_port" --broker-port "$broker_port" \
  --broker-dir "$broker_dir" --broker-definitions "$root/sim/broker-definitions.json" \
  >>"$root/sim/console.log" 2>&1 &
console_pid=$!
export QOR_ROOT="$root"
export PATH="$top/sim/bin:$PATH"
export QOR_SIM_REBOOT_KILLS=1

child=0
stop() {
  trap - INT TERM
  [ "$child" -gt 0 ] && kill "$child" 2>/dev/null || true
  for p in ${serial_peers[@]+"${serial_peers[@]}"}; do kill "$p" 2>/dev/null || true; done
  kill "$backend_pid" "$ftp_pid" "$du_pid" "$jt808_pid" "$console_pid" 2>/dev/null || true
  # The stand-in Wi-Fi daemons the application started ("name pid" lines).
  if [ -f "$root/sim/running" ]; then
    while read -r _ pid; do
      [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done <"$root/sim/running"
  fi
  bash scripts/start-broker.sh stop "$broker_dir" || true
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

for _ in $(seq 100); do [ -e "$root/sim/console.port" ] && break; sleep 0.1; done
if [ -e "$root/sim/console.port" ]; then
  echo "run-sim: console: http://127.0.0.1:$(cat "$root/sim/console.port")/  (open it in a browser)"
else
  echo "run-sim: the console did not start (port $console_port busy?); see $root/sim/console.log"
fi
echo "run-sim: device API on port $api_port; live video: rtsp://127.0.0.1:$rtsp_port/video0 and /video1," \
  "http://127.0.0.1:$video_port/api/Camera/GetVideoRealTime"
echo "run-sim: play a lesson:  /usr/bin/python3 sim/display_unit.py --port $api_port lesson --root $root"
echo "run-sim: root $root"
echo "run-sim: event log on this console; on the sim card every 5 s: $root/customer/storage/log/day<d>/log_main.txt"
echo "run-sim: pull the card: rm $root/dev/mmcblk0 $root/dev/mmcblk0p1"
while true; do
  "$app_bin" &
  child=$!
  set +e
  wait "$child"
  rc=$?
  set -e
  child=0
  echo "run-sim: application exited with status $rc, starting it again"
  sleep 1
done
