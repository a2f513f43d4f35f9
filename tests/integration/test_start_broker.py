"""scripts/start-broker.sh chooses its Erlang ports: two private nodes whose AMQP
ports differ by 10000 or 20000 do not collide, and a port given explicitly but
already taken is named in the refusal."""
import os
import shutil
import socket
import subprocess
import tempfile

import pika
import pytest

from conftest import SOURCE_DIR, free_port

SCRIPT = os.path.join(SOURCE_DIR, "scripts", "start-broker.sh")


def _hold(port):
    """A listening socket on loopback:port, or None when it cannot be had."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return s
    except OSError:
        s.close()
        return None


def _env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QOR_BROKER_")}
    env.update(QOR_BROKER_PASSWORD="pw-start-broker", QOR_BROKER_USER="admin", QOR_BROKER_VHOST="/")
    env.update({k: str(v) for k, v in extra.items()})
    return env


@pytest.fixture
def node_dir():
    d = tempfile.mkdtemp(prefix="qor-broker-ports-")
    yield d
    subprocess.run(["bash", SCRIPT, "stop", d], env=_env(), capture_output=True, timeout=120)
    shutil.rmtree(d, ignore_errors=True)


def test_ports_above_the_amqp_port_taken_by_another_node(node_dir):
    # What another node with AMQP port P-10000 or P-20000 would hold: P+10000, P+20000.
    held = []
    for _ in range(50):
        p = free_port()
        if p + 20000 >= 65536:
            continue
        held = [s for s in (_hold(p + 10000), _hold(p + 20000)) if s is not None]
        if len(held) == 2:
            break
        for s in held:
            s.close()
        held = []
    assert held, "no port pair to occupy"
    try:
        out = subprocess.run(["bash", SCRIPT, "start", node_dir], env=_env(QOR_BROKER_PORT=p),
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        amqp, dist, epmd = (int(x) for x in open(os.path.join(node_dir, "ports")).read().split())
        assert amqp == p
        assert dist not in (p + 10000, p + 20000) and epmd not in (p + 10000, p + 20000)
        creds = pika.PlainCredentials("admin", "pw-start-broker")
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", p, "/", creds))
        conn.close()
        # rabbitmqctl finds the node through the ports it was started with.
        ctl = subprocess.run(["bash", SCRIPT, "ctl", node_dir, "list_vhosts"], env=_env(),
                             capture_output=True, text=True, timeout=120)
        assert ctl.returncode == 0, ctl.stderr
    finally:
        for s in held:
            s.close()


@pytest.mark.parametrize("which", ["QOR_BROKER_DIST_PORT", "QOR_BROKER_EPMD_PORT"])
def test_a_given_erlang_port_that_is_taken_is_named(node_dir, which):
    taken = None
    while taken is None:
        p = free_port()
        taken = _hold(p) if p < 60000 else None
    try:
        # A plain socket that is not an epmd: the node could never use it.
        taken.close()
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", p))  # bound, not listening: not an epmd either
        out = subprocess.run(["bash", SCRIPT, "start", node_dir],
                             env=_env(QOR_BROKER_PORT=free_port(), **{which: p}),
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 1
        assert f"port {p}" in out.stderr and "already in use" in out.stderr, out.stderr
        assert not os.path.exists(os.path.join(node_dir, "server.pid"))
    finally:
        blocker.close()
