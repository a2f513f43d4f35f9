#!/usr/bin/env bash
# A private RabbitMQ node on loopback only, for the tests and the sim run.
#
#   scripts/start-broker.sh start DIR   boot a node whose whole state lives in DIR;
#                                       prints the broker pid once it accepts AMQP
#                                       logins (the admin user and vhost exist)
#   scripts/start-broker.sh stop DIR    stop the node and its epmd, by pid
#   scripts/start-broker.sh ctl DIR ... rabbitmqctl against that node (same ports)
#
# Settings (environment):
#   QOR_BROKER_PORT        AMQP port (5672)
#   QOR_BROKER_DIST_PORT   Erlang distribution port; rabbitmqctl uses the ten
#                          ports above it (unset: a free range picked at start)
#   QOR_BROKER_EPMD_PORT   port of the node's own epmd (unset: a free port picked
#                          at start)
#   QOR_BROKER_USER        user created with full rights on the vhost (admin)
#   QOR_BROKER_PASSWORD    its password (795318q!); handed to rabbitmqctl on stdin
#   QOR_BROKER_VHOST       vhost created for that user ("/")
#   QOR_BROKER_DEFINITIONS optional definitions file (exchanges, queues, bindings)
#                          imported after the start
#   QOR_BROKER_START_TIMEOUT seconds to wait for the node (120)
#
# The node never touches the system's broker: its own node name, cookie (HOME),
# config, plugins, database and log folders are in DIR, and it listens on
# 127.0.0.1 only (AMQP, distribution and epmd). DIR can be reused to restart the
# same node with its data (queues and stored messages survive).
set -Eeuo pipefail

RMQ_BIN=/usr/lib/rabbitmq/bin

usage() {
  echo "usage: $0 start|stop DIR | ctl DIR ARGS..." >&2
  exit 2
}

[ $# -ge 2 ] || usage
action="$1"
dir="$2"
shift 2

port="${QOR_BROKER_PORT:-5672}"
dist_port="${QOR_BROKER_DIST_PORT:-}"
epmd_port="${QOR_BROKER_EPMD_PORT:-}"
user="${QOR_BROKER_USER:-admin}"
password="${QOR_BROKER_PASSWORD:-795318q!}"
vhost="${QOR_BROKER_VHOST:-/}"
start_timeout="${QOR_BROKER_START_TIMEOUT:-120}"

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
pid_of() { [ -f "$1" ] && cat "$1" || true; }

# The node environment, shared by the server and rabbitmqctl. The node name is
# kept in DIR so a restart (and ctl/stop) address the same node.
node_env() {
  dir="$(realpath -m "$dir")"
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  if [ ! -f "$dir/nodename" ]; then
    echo "qor$$r$RANDOM@localhost" >"$dir/nodename"
  fi
  if [ ! -f "$dir/home/.erlang.cookie" ]; then
    (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/home/.erlang.cookie")
  fi
  : >"$dir/rabbitmq-env.conf"
  [ -f "$dir/enabled_plugins" ] || echo "[]." >"$dir/enabled_plugins"
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.1 = 127.0.0.1:$port
EOF
  export HOME="$dir/home"
  export RABBITMQ_NODENAME="$(cat "$dir/nodename")"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$port"
  export RABBITMQ_DIST_PORT="$dist_port"
  export RABBITMQ_CTL_DIST_PORT_MIN="$((dist_port + 1))"
  export RABBITMQ_CTL_DIST_PORT_MAX="$((dist_port + 10))"
  export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_MNESIA_BASE="$dir/mnesia"
  export RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_PID_FILE="$dir/beam.pid"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export ERL_EPMD_ADDRESS=127.0.0.1
  export ERL_EPMD_PORT="$epmd_port"
  unset RABBITMQ_ALLOW_INPUT RUNNING_UNDER_SYSTEMD
}

ctl() { "$RMQ_BIN/rabbitmqctl" -q "$@"; }

# 0 when something accepts connections on 127.0.0.1:$1.
port_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# 0 when every port from $1 to $1+$2-1 can be bound on loopback right now by a
# listener as epmd and the node open theirs (SO_REUSEADDR): another listener
# fails it, the closing connections a stopped node leaves behind do not, so a
# node restarts on the ports it had.
ports_free() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import socket, sys
base, n = int(sys.argv[1]), int(sys.argv[2])
held = []
try:
    for p in range(base, base + n):
        if not 0 < p < 65536:
            sys.exit(1)
        s = socket.socket()
        held.append(s)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", p))
        s.listen(1)
except OSError:
    sys.exit(1)
PY
}

# The first port of a range of $1 consecutive free loopback ports, none of
# them equal to the AMQP port; the kernel proposes where to look.
pick_ports() {
  /usr/bin/python3 - "$1" "$port" <<'PY'
import socket, sys
n, amqp = int(sys.argv[1]), int(sys.argv[2])
for _ in range(200):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    base = probe.getsockname()[1]
    probe.close()
    if base + n > 65536 or base <= amqp < base + n:
        continue
    held = []
    try:
        for p in range(base, base + n):
            s = socket.socket()
            held.append(s)
            s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(base)
    sys.exit(0)
sys.exit(1)
PY
}

# The Erlang ports: the ones given are checked, the others picked free, so two
# nodes never derive colliding ports from their AMQP ports.
choose_erlang_ports() {
  if [ -n "$dist_port" ]; then
    if ! ports_free "$dist_port" 11; then
      echo "start-broker: Erlang distribution port $dist_port (or one of the ten above it, used by rabbitmqctl) is already in use" >&2
      exit 1
    fi
  elif ! dist_port="$(pick_ports 11)"; then
    echo "start-broker: no free range of ports for the Erlang distribution" >&2
    exit 1
  fi
  if [ -n "$epmd_port" ]; then
    # An epmd already listening there is shared; anything else holding it is not.
    if ! port_accepts "$epmd_port" && ! ports_free "$epmd_port" 1; then
      echo "start-broker: epmd port $epmd_port is already in use" >&2
      exit 1
    fi
    if [ "$epmd_port" -ge "$dist_port" ] && [ "$epmd_port" -le $((dist_port + 10)) ]; then
      echo "start-broker: epmd port $epmd_port lies in the distribution range $dist_port-$((dist_port + 10))" >&2
      exit 1
    fi
  else
    while :; do
      epmd_port="$(pick_ports 1)" || {
        echo "start-broker: no free port for epmd" >&2
        exit 1
      }
      [ "$epmd_port" -ge "$dist_port" ] && [ "$epmd_port" -le $((dist_port + 10)) ] || break
    done
  fi
}

# Stops `pid` (TERM, then KILL after `secs`), only if its command line still
# names `what`: a stale pid file never hits an unrelated process.
stop_pid() {
  local pid="$1" secs="$2" what="$3"
  alive "$pid" || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$what" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq $((secs * 10))); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
}

do_stop() {
  dir="$(realpath -m "$dir")"
  local server beam epmd
  server="$(pid_of "$dir/server.pid")"
  beam="$(pid_of "$dir/beam.pid")"
  epmd="$(pid_of "$dir/epmd.pid")"
  # The wrapper stops the VM on SIGTERM; the VM itself also shuts down cleanly
  # on SIGTERM if the wrapper is already gone.
  stop_pid "$server" 30 rabbitmq-server
  stop_pid "$beam" 30 beam
  stop_pid "$epmd" 5 epmd
  rm -f "$dir/server.pid" "$dir/beam.pid" "$dir/epmd.pid"
}

do_start() {
  if alive "$(pid_of "$(realpath -m "$dir")/server.pid")"; then
    echo "start-broker: a node already runs in $dir" >&2
    exit 1
  fi
  if port_accepts "$port"; then
    echo "start-broker: port $port is already in use" >&2
    exit 1
  fi
  choose_erlang_ports
  node_env

  # Our own epmd on loopback, started here (not as a daemon) so its pid is known
  # (the node would otherwise start a daemon we could not stop by pid).
  if ! port_accepts "$epmd_port"; then
    epmd -address 127.0.0.1 -port "$epmd_port" </dev/null >"$dir/log/epmd.out" 2>&1 &
    echo $! >"$dir/epmd.pid"
  else
    rm -f "$dir/epmd.pid"  # someone else's epmd: not ours to stop
  fi

  "$RMQ_BIN/rabbitmq-server" </dev/null >"$dir/log/server.out" 2>&1 &
  local server=$!
  echo "$server" >"$dir/server.pid"

  # Any failure from here on leaves nothing running.
  trap 'echo "start-broker: start failed, see $dir/log" >&2; do_stop; exit 1' ERR

  echo "$port $dist_port $epmd_port" >"$dir/ports"

  local deadline=$((SECONDS + start_timeout))
  until port_accepts "$port"; do
    if ! alive "$server" || [ "$SECONDS" -ge "$deadline" ]; then false; fi
    sleep 0.2
  done
  ctl await_startup --timeout "$start_timeout" >/dev/null

  # Password on stdin, never on a command line.
  if ! ctl list_users 2>/dev/null | awk '{print $1}' | grep -qxF -- "$user"; then
    printf '%s\n' "$password" | ctl add_user "$user" >/dev/null
  else
    printf '%s\n' "$password" | ctl change_password "$user" >/dev/null
  fi
  if ! ctl list_vhosts 2>/dev/null | grep -qxF -- "$vhost"; then
    ctl add_vhost "$vhost" >/dev/null
  fi
  ctl set_permissions -p "$vhost" "$user" ".*" ".*" ".*" >/dev/null
  ctl set_user_tags "$user" administrator >/dev/null
  if [ -n "${QOR_BROKER_DEFINITIONS:-}" ]; then
    ctl import_definitions "$(realpath "$QOR_BROKER_DEFINITIONS")" >/dev/null
  fi
  trap - ERR
  echo "$server"
}

case "$action" in
  start) do_start ;;
  stop) do_stop ;;
  ctl)
    # The ports the node was started with.
    if [ -f "$dir/ports" ]; then
      read -r port dist_port epmd_port <"$dir/ports"
    fi
    node_env
    ctl "$@"
    ;;
  *) usage ;;
esac
