"""A private RabbitMQ node for the tests (scripts/start-broker.sh) and a small
AMQP consumer on it, written with python3-pika from the AMQP 0-9-1 model:
exchange "tracking.fleetyard", routing keys "qor.gps" and "qor.authen"."""
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time

import pika
import pytest

from conftest import SOURCE_DIR, free_port

EXCHANGE = "tracking.fleetyard"
KEYS = ("qor.gps", "qor.authen")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "start-broker.sh")


def _free_ports(n):
    """n distinct free loopback ports, none of them directly above another
    (the node's command-line tool uses a few ports above the distribution port)."""
    ports = set()
    while len(ports) < n:
        p = free_port()
        if p < 60000 and all(abs(p - q) > 12 for q in ports):
            ports.add(p)
    return sorted(ports)


class Broker:
    """One private node: its state folder, ports and admin password are fresh."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qor-broker-")
        self.port, self.dist_port, self.epmd_port = _free_ports(3)
        self.password = "pw-" + secrets.token_hex(8)
        self.env = dict(os.environ, QOR_BROKER_PORT=str(self.port), QOR_BROKER_DIST_PORT=str(self.dist_port),
                        QOR_BROKER_EPMD_PORT=str(self.epmd_port), QOR_BROKER_PASSWORD=self.password,
                        QOR_BROKER_USER="admin", QOR_BROKER_VHOST="/")
        self.pid = None

    def start(self):
        out = subprocess.run(["bash", SCRIPT, "start", self.dir], env=self.env, capture_output=True, text=True,
                             timeout=180)
        if out.returncode != 0:
            raise RuntimeError(f"broker did not start: {out.stderr}\n{self._logs()}")
        self.pid = int(out.stdout.strip().splitlines()[-1])
        return self

    def stop(self):
        subprocess.run(["bash", SCRIPT, "stop", self.dir], env=self.env, capture_output=True, timeout=120)
        self.pid = None

    def restart(self):
        self.stop()
        self.start()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def _logs(self):
        text = []
        for root, _, files in os.walk(os.path.join(self.dir, "log")):
            for f in files:
                with open(os.path.join(root, f), errors="replace") as fh:
                    text.append(f"--- {f}\n{fh.read()[-3000:]}")
        return "\n".join(text)

    def connection(self):
        creds = pika.PlainCredentials("admin", self.password)
        return pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", self.port, "/", creds,
                                                                 heartbeat=0, blocked_connection_timeout=30))


class Consumer:
    """A queue bound to the exchange with both keys; collects what arrives."""

    def __init__(self, broker, queue=None, arguments=None, durable=False):
        self.conn = broker.connection()
        self.ch = self.conn.channel()
        self.ch.exchange_declare(EXCHANGE, exchange_type="topic", durable=True)
        self.queue = queue or f"test-{secrets.token_hex(4)}"
        self.ch.queue_declare(self.queue, durable=durable, exclusive=queue is None, arguments=arguments)
        for key in KEYS:
            self.ch.queue_bind(self.queue, EXCHANGE, routing_key=key)

    def take(self, count, timeout=10.0):
        """At least `count` messages (or all that came before the deadline) as
        (routing_key, properties, body text) tuples, in arrival order."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            method, props, body = self.ch.basic_get(self.queue, auto_ack=True)
            if method is None:
                self.conn.sleep(0.05)
                continue
            got.append((method.routing_key, props, body.decode("utf-8")))
        return got

    def drain(self, quiet=1.0):
        """Everything in the queue until it stays empty for `quiet` seconds."""
        got = []
        last = time.monotonic()
        while time.monotonic() - last < quiet:
            method, props, body = self.ch.basic_get(self.queue, auto_ack=True)
            if method is None:
                self.conn.sleep(0.05)
                continue
            got.append((method.routing_key, props, body.decode("utf-8")))
            last = time.monotonic()
        return got

    def close(self):
        try:
            self.conn.close()
        except Exception:
            pass


def port_closed(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) != 0


@pytest.fixture(scope="session")
def amqp_broker():
    """One private broker for the whole test session, stopped by pid at the end."""
    b = Broker().start()
    try:
        yield b
    finally:
        b.stop()
        b.remove()
