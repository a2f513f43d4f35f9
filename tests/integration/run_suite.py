#!/usr/bin/python3
"""Runs the integration suite as ctest's "integration" test, or its broker cases
(the unit-test binary's AmqpBroker, NonrealtimeBroker and TimersBroker cases,
each driven against a private RabbitMQ node) as ctest's "broker_cases".

    run_suite.py [--without-broker-cases | --broker-cases] [pytest args...]

A case that fails is run once more on its own before the suite is called
failed: the cases drive the real binary and real peers on a shared 2-core
machine, and a wait that runs out once under load should not cost a rerun
of the whole quarter-hour suite. A case that fails twice fails the suite, and
every first failure stays printed above the rerun. A case that passed only on
its rerun is named on a closing "flaky:" line, and appended to the file named
by QOR_FLAKY_FILE (the test command's summary).
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTEST = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
MAX_RERUN = 10  # more failures than this is no flake: report them as they are
BROKER_FILES = ["test_amqp.py", "test_nonrealtime_broker.py", "test_timers.py"]


def targets(args):
    if args[:1] == ["--broker-cases"]:
        return [os.path.join(HERE, f) for f in BROKER_FILES], args[1:]
    if args[:1] == ["--without-broker-cases"]:
        return [HERE] + [f"--ignore={os.path.join(HERE, f)}" for f in BROKER_FILES], args[1:]
    return [HERE], args


def note_flaky(nodeids):
    print("\nrun_suite: flaky: " + ", ".join(nodeids), flush=True)
    path = os.environ.get("QOR_FLAKY_FILE")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            for n in nodeids:
                f.write(os.path.relpath(n, HERE) + "\n")


def main():
    what, rest = targets(sys.argv[1:])
    with tempfile.TemporaryDirectory(prefix="qor-suite-") as tmp:
        failed_list = os.path.join(tmp, "failed")
        env = dict(os.environ, QOR_FAILED_LIST=failed_list)
        rc = subprocess.call(PYTEST + what + rest, env=env)
        if rc == 0:
            return 0
        try:
            with open(failed_list, encoding="utf-8") as f:
                failed = list(dict.fromkeys(l.rstrip("\n") for l in f if l.strip()))
        except FileNotFoundError:
            failed = []
        if not failed or len(failed) > MAX_RERUN:
            return rc
        print(f"\nrun_suite: {len(failed)} case(s) failed; running them once more:", flush=True)
        for nodeid in failed:
            print("  " + nodeid, flush=True)
        rerun_failed = os.path.join(tmp, "failed-again")
        rc = subprocess.call(PYTEST + failed, env=dict(os.environ, QOR_FAILED_LIST=rerun_failed))
        try:
            with open(rerun_failed, encoding="utf-8") as f:
                still = {l.rstrip("\n") for l in f if l.strip()}
        except FileNotFoundError:
            still = set()
        passed_on_rerun = [n for n in failed if n not in still]
        if passed_on_rerun:
            note_flaky(passed_on_rerun)
        return rc


if __name__ == "__main__":
    sys.exit(main())
