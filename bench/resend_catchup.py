#!/usr/bin/python3
"""Time from the broker coming back to the last missing record delivered.

A private RabbitMQ node is started; the NonrealtimeBroker.CatchUpAfterAnOutage
case of the unit-test binary stops it, files the records a session makes during
an outage of --outage seconds (a GNSS record every 10 s, a verification record
every 300 s, all unsent), runs the non-real-time thread on the real clock with
the backend reachable (only the broker is out), starts the node again and waits
until every record is marked delivered; the time counts from the node's start
command (the start script's own time until a login succeeds is printed beside
it), so the thread's own finding of the broker is in it. Any outage
length works (below 300 s there is no verification record).

    bench/resend_catchup.py --unit-tests build/default/tests/unit_tests --outage 600
"""
import argparse
import os
import sys
import tempfile
import subprocess

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from amqp_consumer import Broker, Consumer  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--unit-tests", default="build/default/tests/unit_tests")
    ap.add_argument("--outage", type=int, default=600, help="outage length in seconds (default 600)")
    a = ap.parse_args()
    broker = Broker()
    try:
        # A start that fails or times out may still have left a node: stopped below.
        broker.start()
        # The exchange and a durable queue bound to it, as the operator's broker has.
        Consumer(broker, queue="catchup", durable=True).close()
        with tempfile.TemporaryDirectory() as d:
            result = os.path.join(d, "result.txt")
            env = dict(broker.env, QOR_TEST_BROKER_PORT=str(broker.port), QOR_TEST_BROKER_PASSWORD=broker.password,
                       QOR_TEST_BROKER_DIR=broker.dir, QOR_TEST_RESULT_FILE=result,
                       QOR_BENCH_OUTAGE_S=str(a.outage))
            out = subprocess.run([a.unit_tests, "--gtest_filter=NonrealtimeBroker.CatchUpAfterAnOutage"], env=env,
                                 capture_output=True, text=True, timeout=7200)
            if out.returncode != 0 or not os.path.exists(result):
                sys.stderr.write(out.stdout[-4000:] + out.stderr[-2000:])
                return 1
            records, secs, boot = open(result).read().split()
            print(f"outage {a.outage} s: {records} records delivered {float(secs):.1f} s after the node's start "
                  f"command (its start script took {float(boot):.1f} s, until a login succeeded; the node takes "
                  f"connections somewhat earlier); the application found the broker back by itself")
    finally:
        broker.stop()
        broker.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
