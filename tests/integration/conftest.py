"""Shared fixtures of the integration tests: the real QOR_SSR binary on a fresh
root of the simulated board, with sim/bin first on PATH."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

SOURCE_DIR = os.path.abspath(os.environ.get("QOR_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
QOR_BIN = os.path.abspath(os.environ.get("QOR_BIN") or os.path.join(SOURCE_DIR, "build", "default", "QOR_SSR"))
PYTHON = "/usr/bin/python3"
# Where App keeps the application's console output (under the board's root).
CONSOLE_CAPTURE = "/sim/app-stdout.txt"
COLOUR_RX = re.compile(r"\x1b\[[0-9;]*m")


def free_port():
    """A TCP port that is free on loopback right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Board:
    """A fresh root laid out by sim/provision.py."""

    def __init__(self, root):
        self.root = str(root)

    def path(self, fixed):
        return os.path.join(self.root, fixed.lstrip("/"))

    def provision(self, *args):
        subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "sim", "provision.py"), self.root, *args], check=True)

    def read(self, fixed, default=""):
        try:
            with open(self.path(fixed), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def log(self):
        """The event log as the application printed it on its console, colours
        removed (every run on this root, in order). The RAM log file itself is
        moved to the card every 5 s, so it never holds the whole run."""
        return COLOUR_RX.sub("", self.read(CONSOLE_CAPTURE))

    def day_log(self, day):
        """What reached the sim card's day folder of that day of the month."""
        return self.read(f"/customer/storage/log/day{day}/log_main.txt")

    def commands(self):
        """Argument vectors the application ran through the sim/bin stand-ins."""
        return [json.loads(l)["argv"] for l in self.read("/sim/commands.jsonl").splitlines() if l.strip()]


class App:
    """The application process; always stopped (by pid) at the end of the test."""

    def __init__(self, board, env=None):
        self.board = board
        e = dict(os.environ)
        e["QOR_ROOT"] = board.root
        e["PATH"] = os.path.join(SOURCE_DIR, "sim", "bin") + os.pathsep + e.get("PATH", "")
        e["TZ"] = "UTC"
        e.pop("QOR_SIM_REBOOT_KILLS", None)
        if env:
            e.update(env)
        self.env = e
        self.proc = None
        self.stdout_path = board.path(CONSOLE_CAPTURE)

    def start(self):
        os.makedirs(os.path.dirname(self.stdout_path), exist_ok=True)
        self._out = open(self.stdout_path, "ab")
        self.proc = subprocess.Popen([QOR_BIN], env=self.env, stdout=self._out, stderr=subprocess.STDOUT,
                                     cwd=self.board.root)
        return self

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout=15.0):
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.board.log()), timeout, what=f"log line {pattern!r}")

    def wait_exit(self, timeout=15.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._out.close()


@pytest.fixture
def board(tmp_path):
    b = Board(tmp_path / "root")
    b.provision()
    return b


@pytest.fixture
def app_factory():
    apps = []

    def make(board, env=None):
        a = App(board, env)
        apps.append(a)
        return a

    yield make
    for a in apps:
        a.stop()


_rootpath = None


def pytest_configure(config):
    global _rootpath
    _rootpath = str(config.rootpath)


def pytest_runtest_logreport(report):
    # run_suite.py runs the cases named here once more.
    path = os.environ.get("QOR_FAILED_LIST")
    if path and report.failed:
        with open(path, "a", encoding="utf-8") as f:
            f.write(os.path.join(_rootpath, report.nodeid) + "\n")


# The cases that cannot run on this machine, by file and case name, each with
# the reason the machine gives. Any other skip fails the run: a case that skips
# because a feature looks absent would hide that feature breaking.
MACHINE_SKIPS = {
}


def _case_key(nodeid):
    return nodeid.rsplit("/", 1)[-1].split("[", 1)[0]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.skipped and not hasattr(report, "wasxfail") and _case_key(item.nodeid) not in MACHINE_SKIPS:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = (f"skipped, and not a listed machine reason (MACHINE_SKIPS in conftest.py): "
                           f"{reason}")


def pytest_terminal_summary(terminalreporter):
    if MACHINE_SKIPS:
        terminalreporter.write_line("cases this machine cannot run:")
        for key, reason in sorted(MACHINE_SKIPS.items()):
            terminalreporter.write_line(f"  {key}: {reason}")
    else:
        terminalreporter.write_line("cases this machine cannot run: none")
