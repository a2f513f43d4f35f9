"""The supervision timers feeding the broker.

A private node (scripts/start-broker.sh) and a pika consumer bound to
"tracking.fleetyard" with both keys; the lesson itself runs in the unit-test
binary (the TimersBroker case): a session opened against the backend stand-in,
the housekeeping and one-second timer threads on the stepped clock, the real
storage and publisher threads. Over 30 stepped seconds after the opening the
queue must receive a GNSS record every 10 s and one verification record, the
first verdict, about 10 s after the opening.
"""
import json
import os
import subprocess

from amqp_consumer import Consumer, amqp_broker  # noqa: F401 (fixture)
from conftest import QOR_BIN

UNIT_TESTS = os.environ.get("QOR_UNIT_TESTS") or os.path.join(os.path.dirname(QOR_BIN), "tests", "unit_tests")


def test_gnss_every_ten_seconds_and_the_first_verdict(amqp_broker):
    consumer = Consumer(amqp_broker)
    env = dict(os.environ, QOR_TEST_BROKER_PORT=str(amqp_broker.port),
               QOR_TEST_BROKER_PASSWORD=amqp_broker.password)
    try:
        out = subprocess.run([UNIT_TESTS, "--gtest_filter=TimersBroker.*"], env=env, capture_output=True,
                             text=True, timeout=300)
        assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-2000:]
        assert "[  PASSED  ] 1 test" in out.stdout, out.stdout[-3000:]
        got = consumer.drain(quiet=2.0)
    finally:
        consumer.close()

    gps = [json.loads(body) for key, _, body in got if key == "qor.gps"]
    auth = [json.loads(body) for key, _, body in got if key == "qor.authen"]
    assert len(gps) == 3, got
    assert len(auth) == 1, got
    session = gps[0]["SessionId"]
    assert session and all(g["SessionId"] == session for g in gps)
    assert [g["UserCode"] for g in gps] == ["HV001"] * 3
    # One record per 10 s of the device clock (the stepped clock).
    assert [g["Time"] - gps[0]["Time"] for g in gps] == [0, 10, 20]
    keys = [key for key, _, _ in got]
    # The first verdict closes 10 s after the opening: before the 20 s record.
    assert keys.index("qor.authen") < [i for i, k in enumerate(keys) if k == "qor.gps"][1], keys
    a = auth[0]
    assert a["SessionId"] == session
    assert a["UserCode"] == "HV001" and a["TeacherCode"] == "GV001"
    assert a["Status"] == "1"  # the student was recognised before the first check
    assert a["FilePath"].startswith("Uploads/Auth/"), a
