"""The simulated board as a person starts it: `bash scripts/run-sim.sh` on a
root of its own, every port free, the program of this build (QOR_SIM_BIN);
stopped by its pid (its own trap ends the peers it started)."""
import os
import re
import signal
import subprocess
import time

from conftest import QOR_BIN, SOURCE_DIR, free_port, wait_until

PORT_VARS = ("BROKER", "BACKEND", "FTP", "DU_TRANSFER", "DU_COMMAND", "JT808", "API", "VIDEO", "RTSP", "CONSOLE")


class SimRun:
    def __init__(self, root, out_path):
        self.root = str(root)
        self.out_path = str(out_path)
        self.ports = {k.lower(): free_port() for k in PORT_VARS}
        self.env = dict(os.environ, QOR_SIM_BIN=QOR_BIN, QOR_SIM_ROOT=self.root, TZ="UTC")
        for k in PORT_VARS:
            self.env[f"QOR_SIM_{k}_PORT"] = str(self.ports[k.lower()])
        self.env.pop("QOR_SIM_REBOOT_KILLS", None)
        self.proc = None

    def start(self):
        self._out = open(self.out_path, "ab")
        self.proc = subprocess.Popen(["bash", os.path.join(SOURCE_DIR, "scripts", "run-sim.sh")], env=self.env,
                                     cwd=SOURCE_DIR, stdout=self._out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        return self

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return re.sub(r"\x1b\[[0-9;]*m", "", f.read())

    def wait_output(self, pattern, timeout=120):
        rx = re.compile(pattern)

        def found():
            assert self.proc.poll() is None, f"run-sim.sh ended:\n{self.output()[-3000:]}"
            return rx.search(self.output())
        return wait_until(found, timeout, interval=0.2, what=f"run-sim output {pattern!r}")

    def settings(self):
        with open(os.path.join(self.root, "customer/Desktop/settings.ini"), encoding="utf-8") as f:
            return f.read()

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=90)
            except subprocess.TimeoutExpired:
                # The run's own process group: what it started and did not end.
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._out.close()
        time.sleep(0.2)
