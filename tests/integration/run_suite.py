#!/usr/bin/python3
"""Runs the integration suite as ctest's "integration" test.

A case that fails is run once more on its own before the suite is called
failed: the cases drive the real binary and real peers on a shared 2-core
machine, and a wait that runs out once under load should not cost a rerun
of the whole quarter-hour suite. A case that fails twice fails the suite, and
every first failure stays printed above the rerun.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTEST = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
MAX_RERUN = 10  # more failures than this is no flake: report them as they are


def main():
    with tempfile.TemporaryDirectory(prefix="qor-suite-") as tmp:
        failed_list = os.path.join(tmp, "failed")
        env = dict(os.environ, QOR_FAILED_LIST=failed_list)
        rc = subprocess.call(PYTEST + [HERE] + sys.argv[1:], env=env)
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
        return subprocess.call(PYTEST + failed, env=dict(os.environ))


if __name__ == "__main__":
    sys.exit(main())
