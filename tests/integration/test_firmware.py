"""Firmware update through the device API of the real binary: the display
unit's "CheckNewVersion" and "Update" actions (sim/display_unit.py call) fetch
the camera unit's program from sim/ftp_server.py and push the display unit's
package to sim/display_unit_peer.py."""
import hashlib
import json
import os
import signal
import sqlite3
import subprocess

import pytest

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until
from test_device_api import wait_serving

PASSWORD = "It-Fw-pw-7731"
OLD = "/QOR_SSR_3.3.5_37"


class Peer:
    """A sim peer writing its port(s) to a file; stopped by pid."""

    def __init__(self, script, port_file, *args):
        self.port_file = port_file
        self.proc = subprocess.Popen([PYTHON, os.path.join(SOURCE_DIR, "sim", script), *args,
                                      "--port-file", str(port_file)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = wait_until(lambda: port_file.exists() and port_file.read_text().strip(), timeout=20,
                          what=f"{script} listening")
        self.ports = [int(p) for p in text.split()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def peers(tmp_path):
    started = []
    try:
        backend_port = free_port()
        backend = subprocess.Popen([PYTHON, os.path.join(SOURCE_DIR, "sim", "backend.py"), "--port",
                                    str(backend_port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(backend)
        ftp = Peer("ftp_server.py", tmp_path / "ftp.port", "--dir", str(tmp_path / "ftp"), "--populate",
                   "--port", "0", "--user", "sm6", "--password", PASSWORD, "--quiet")
        started.append(ftp.proc)
        du = Peer("display_unit_peer.py", tmp_path / "du.port", "--transfer-port", "0", "--command-port", "0",
                  "--record", str(tmp_path / "du.jsonl"))
        started.append(du.proc)
        yield {"backend": backend_port, "ftp": ftp.ports[0], "ftp_dir": tmp_path / "ftp",
               "du": du.ports, "du_record": tmp_path / "du.jsonl"}
    finally:
        for p in started:
            p.terminate()
            p.wait(timeout=10)


def call(port, endpoint, *params):
    out = subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "sim", "display_unit.py"), "--port", str(port),
                          "call", endpoint, *params], capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout)


def rows(board):
    con = sqlite3.connect(board.path("/customer/Desktop/info_device_qor.db"))
    try:
        return dict(con.execute("SELECT para, value FROM info_device").fetchall())
    finally:
        con.close()


def test_update_of_both_boards_through_the_device_api(board, app_factory, peers):
    port = free_port()
    board.provision(f"--settings=device_api.port={port}",
                    f"--settings=backend.base_url=http://127.0.0.1:{peers['backend']}/",
                    "--settings=ftp.server=127.0.0.1", f"--settings=ftp.port={peers['ftp']}",
                    "--settings=ftp.user=sm6", f"--settings=ftp.password={PASSWORD}",
                    "--settings=display.address=127.0.0.1",
                    f"--settings=display.transfer_port={peers['du'][0]}",
                    f"--settings=display.command_port={peers['du'][1]}")
    old_program = board.path("/customer/Desktop" + OLD)
    with open(old_program, "w") as f:
        f.write("#!/bin/sh\necho old\n")
    app = app_factory(board).start()
    wait_serving(port)

    # Camera unit: the backend offers SSR105, the device runs SSR33537.
    assert call(port, "Device/FirmwareUpdate?RER?CheckNewVersion") == {
        "status": 1, "message": "Có phiên bản RER mới"}
    assert call(port, "Device/FirmwareUpdate?RER?Update") == {
        "status": 1, "message": "Thực hiện cập nhật phần mềm RER"}
    # The device API keeps answering while the update runs.
    assert call(port, "GetStatus/GetDeviceStatus")
    app.wait_log(r"Tải phiên bản RER mới thành công", timeout=60)
    served = (peers["ftp_dir"] / "QOR_SSR105").read_bytes()
    program = board.path("/customer/Desktop/QOR_SSR105")
    with open(program, "rb") as f:
        assert f.read() == served
    assert os.stat(program).st_mode & 0o7777 == 0o755
    assert not os.path.exists(board.path("/customer/Desktop/.firmware.part"))
    digest = hashlib.sha256(served).hexdigest()
    assert f"hash_device/hash_server: {digest}/{digest}" in board.log()
    r = rows(board)
    assert r["firm_cam"] == "/QOR_SSR105" and r["old_firm_cam"] == OLD
    assert os.path.exists(old_program)  # still the running program

    # Display unit: SSD44 reported, SSD45 offered.
    assert call(port, "Device/FirmwareUpdate?DOD?CheckNewVersion", "VersionCode=SSD44") == {
        "status": 1, "message": "Có phiên bản DOD mới"}
    assert call(port, "Device/FirmwareUpdate?DOD?Update") == {
        "status": 1, "message": "Thực hiện cập nhật phần mềm DOD"}

    def recorded():
        p = peers["du_record"]
        return [json.loads(l) for l in p.read_text().splitlines()] if p.exists() else []
    got = wait_until(lambda: len(recorded()) >= 2 and recorded(), timeout=60, what="display unit push")
    pkg = (peers["ftp_dir"] / "QOR_SSD45.zip").read_bytes()
    assert got[0]["service"] == "transfer" and got[0]["path"] == "/customer/frontend.zip"
    assert got[0]["parts"] == [{"name": "file", "filename": "QOR_SSD45.zip", "size": len(pkg),
                                "sha256": hashlib.sha256(pkg).hexdigest()}]
    assert got[1]["service"] == "command"
    assert "cp -rf /customer/frontend/ui/* /customer/res/ui" in got[1]["json"]["cmd"]
    assert PASSWORD not in board.log() and PASSWORD not in app.stdout()

    # The success prompt asks for the restart; the next start removes the old program.
    try:
        app.wait_exit(timeout=40)
        restarted = True
    except subprocess.TimeoutExpired:
        restarted = False
        app.proc.send_signal(signal.SIGTERM)
        app.wait_exit(timeout=10)
    again = app_factory(board).start()
    wait_serving(port)
    assert not os.path.exists(old_program)
    assert os.path.exists(program)
    assert f"Remove old firm /customer/Desktop{OLD} success" in again.stdout()
    assert restarted, "no restart after the success prompt"
