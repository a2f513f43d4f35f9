"""The re-send of the non-real-time thread against a real RabbitMQ node.

The records come from the application's own code, run one case at a time from
the unit-test binary (the NonrealtimeBroker cases): the node is stopped and
started again by the case itself through scripts/start-broker.sh. Each case
lists the record times it expects at the broker; the consumer here checks that
every one of them arrived (duplicates are allowed and only counted).
"""
import collections
import json
import os
import subprocess
import tempfile

import pytest

from amqp_consumer import Broker, Consumer
from conftest import QOR_BIN

UNIT_TESTS = os.environ.get("QOR_UNIT_TESTS") or os.path.join(os.path.dirname(QOR_BIN), "tests", "unit_tests")


@pytest.fixture(scope="module")
def broker():
    b = Broker().start()
    try:
        yield b
    finally:
        b.stop()
        b.remove()


def run_case(broker, case, result_file):
    env = dict(broker.env, QOR_TEST_BROKER_PORT=str(broker.port), QOR_TEST_BROKER_PASSWORD=broker.password,
               QOR_TEST_BROKER_DIR=broker.dir, QOR_TEST_RESULT_FILE=result_file)
    out = subprocess.run([UNIT_TESTS, f"--gtest_filter=NonrealtimeBroker.{case}"], env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-2000:]
    assert "[  PASSED  ] 1 test" in out.stdout, out.stdout[-3000:]


def expected(result_file):
    with open(result_file) as f:
        return [tuple(line.split()) for line in f if line.strip()]


def arrived(consumer):
    """(kind, record time as the device counts it) of every message, counted."""
    got = collections.Counter()
    for key, _, body in consumer.drain(quiet=2.0):
        rec = json.loads(body)
        if key == "qor.gps":
            got[("gps", str(rec["Time"] + 25200))] += 1  # GNSS bodies carry true Unix time
        else:
            got[("auth", str(rec["Time"]))] += 1
    return got


@pytest.mark.parametrize("case", ["ResendCatchesUpAfterTheBrokerReturns", "ResendPassesOverARowThatKeepsFailing"])
def test_every_record_reaches_the_broker(broker, case):
    # A durable queue survives the node's restart inside the case.
    consumer = Consumer(broker, queue=f"nrt-{case}", durable=True)
    consumer.drain(quiet=0.2)
    consumer.close()
    with tempfile.TemporaryDirectory() as d:
        result = os.path.join(d, "expected.txt")
        run_case(broker, case, result)
        want = expected(result)
        consumer = Consumer(broker, queue=f"nrt-{case}", durable=True)
        try:
            got = arrived(consumer)
        finally:
            consumer.close()
    assert want, "the case listed no records"
    missing = [w for w in want if got[w] == 0]
    assert not missing, f"missing at the broker: {missing}; got {dict(got)}"
    if case == "ResendPassesOverARowThatKeepsFailing":
        assert len(got) == len(want), f"a record given up was delivered: {dict(got)}"
