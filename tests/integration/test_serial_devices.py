"""The serial-line devices of the simulated board against the real binary:
the modem with GNSS (sim/modem.py), the card reader (sim/cardreader.py), the
file browser's service tool (sim/service_tool.py) and the GPIO tree."""
import glob
import json
import os
import signal
import subprocess
import urllib.request

import pytest

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until

SIM = os.path.join(SOURCE_DIR, "sim")


class Peers:
    """Serial peers of one root, started before the application and stopped by pid."""

    def __init__(self, board):
        self.board = board
        self.procs = {}

    def start(self, name, *args):
        mode = "serve" if name == "service_tool" else "run"
        ready = self.board.path(f"/sim/{name}.ready")
        if os.path.exists(ready):
            os.unlink(ready)
        log = open(self.board.path(f"/sim/{name}.log"), "ab")
        self.procs[name] = subprocess.Popen([PYTHON, os.path.join(SIM, f"{name}.py"), mode, self.board.root, *args],
                                            stdout=log, stderr=subprocess.STDOUT)
        log.close()
        wait_until(lambda: os.path.exists(ready), 10, what=f"{name} ready")

    def ctl(self, name, *words):
        subprocess.run([PYTHON, os.path.join(SIM, f"{name}.py"), "ctl", self.board.root, *words], check=True,
                       timeout=10)

    def tool(self, *args, timeout=3.0):
        r = subprocess.run([PYTHON, os.path.join(SIM, "service_tool.py"), args[0], self.board.root, *args[1:],
                            "--timeout", str(timeout)], capture_output=True, text=True, timeout=60)
        return json.loads(r.stdout)

    def journal(self, name):
        with open(self.board.path(f"/sim/{name}.jsonl"), encoding="utf-8") as f:
            return [json.loads(l) for l in f if l.strip()]

    def stop(self):
        for p in self.procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


@pytest.fixture
def peers(board):
    p = Peers(board)
    yield p
    p.stop()


def status_refresh_built():
    """Whether the one-second timer that copies the fix into the device status exists."""
    return bool(glob.glob(os.path.join(SOURCE_DIR, "vx_qor_app", "*", "timer_process*.cpp")))


def get_device_status(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/GetStatus/GetDeviceStatus", timeout=3) as r:
        return json.loads(r.read())


def test_modem_card_reader_and_file_browser(board, peers, app_factory):
    api_port = free_port()
    board.provision("--settings", f"device_api.port={api_port}")
    for name in ("modem", "cardreader", "service_tool"):
        peers.start(name)
    app = app_factory(board).start()

    # GNSS power-up, start-up commands, first fix and the clock from GNSS time.
    app.wait_log(r"GNSS đã bật và sẵn sàng", 30)
    app.wait_log(r"Có kết nối GPS trở lại", 15)
    app.wait_log(r"Vị trí GPS: 21\.0\d{6}, 105\.8\d{6}\n", 5)  # in the sim's driving-school yard
    app.wait_log(r"Cập nhật thời gian theo thời gian của GPS", 5)
    cmds = [e["command"] for e in peers.journal("modem") if e["event"] == "command"]
    assert cmds[:8] == ["AT", "AT+CGNSSPWR?", "AT+CGNSSPWR=1", "AT+CGPSHOT", "AT+CAGPS", "AT+CMGF=1",
                        "AT+CMGD=1,4", "AT+CGNSSINFO"]
    if status_refresh_built():
        wait_until(lambda: get_device_status(api_port).get("gnss") == 1, 20, what="gnss flag in the device status")

    # Board outputs: every line exported, the cameras powered again.
    assert board.read("/sys/class/gpio/export").split() == ["5", "140", "139", "12", "109", "144", "4"]
    assert board.read("/sys/class/gpio/gpio140/value") == "1\n"
    assert board.read("/sys/class/gpio/gpio139/value") == "1\n"
    log = board.log()
    assert log.index("Turn off camera") < log.index("Turn on camera")

    # Card reader: a swipe is read; corrupt and partial frames are not.
    peers.ctl("cardreader", "corrupt", "BAD001")
    peers.ctl("cardreader", "partial", "BAD002")
    peers.ctl("cardreader", "noise", "300")
    peers.ctl("cardreader", "swipe", "GV0001")
    app.wait_log(r"Rfid userCode: GV0001\n", 10)
    assert "BAD00" not in board.log()

    # File browser: info, a listing without databases, a checked transfer, a refusal.
    ans = peers.tool("info")
    assert ans["ok"] and ans["answer"] == {"action": "info", "serial": "QOR2-SIM-000000000001"}
    session = board.path("/customer/storage/qor/2025_01_01/HV0042_s1")
    os.makedirs(os.path.join(session, "image"))
    with open(os.path.join(session, "database.db"), "wb") as f:
        f.write(b"SQLite")
    payload = bytes(range(256)) * 40 + b"end"
    with open(os.path.join(session, "image", "083015.jpg"), "wb") as f:
        f.write(payload)
    ans = peers.tool("list", "/customer/storage/qor/2025_01_01/HV0042_s1")
    assert ans["answer"]["items"] == [{"type": "dir", "name": "image"}]
    out = board.path("/sim/fetched.jpg")
    ans = peers.tool("get", "/customer/storage/qor/2025_01_01/HV0042_s1/image/083015.jpg", "-o", out)
    assert ans["ok"] and ans["answer"] == {"action": "file", "size": len(payload)}
    with open(out, "rb") as f:
        assert f.read() == payload
    ans = peers.tool("get", "/customer/Desktop/info_device_qor.db", timeout=1.5)
    assert not ans["ok"] and "time-out" in ans["error"]
    app.wait_log(r"/customer/Desktop/info_device_qor.db refused, outside the storage tree", 5)

    # An SMS arrives; with the 16th pass the modem identity, network and the SMS are read.
    peers.ctl("modem", "sms", "+84901234567", "Xin chào thầy")
    app.wait_log(r"867584030123456", 60)
    app.wait_log(r"\+ICCID: 89840480000123456789", 15)
    app.wait_log(r"\+CPSI: LTE,Online", 15)
    app.wait_log(r"Nhận sms: \+CMGR: .*\+84901234567", 15)
    assert "Xin chào thầy" in board.log()
    cmds = [e["command"] for e in peers.journal("modem") if e["event"] == "command"]
    assert "AT+CMGD=1" in cmds
    assert not [e for e in peers.journal("modem") if e["event"] == "sms-sent"]  # a received SMS is never sent


@pytest.mark.parametrize("fault", ["gnss-never-ready", "silent", "garbage"])
def test_faulty_modem_keeps_the_thread_asking(board, peers, app_factory, fault):
    board.provision("--settings", f"device_api.port={free_port()}")
    peers.start("modem", "--fault", fault)
    app = app_factory(board).start()
    wait_until(lambda: board.log().count("GNSS chưa sẵn sàng, chờ 1 giây...") >= 2, 20, what="two retries")
    assert "GNSS đã bật và sẵn sàng" not in board.log()
    assert app.proc.poll() is None
    # Once the modem recovers, the receiver is switched on and the fix arrives.
    peers.ctl("modem", "fault", "none")
    app.wait_log(r"GNSS đã bật và sẵn sàng", 20)
    app.wait_log(r"Có kết nối GPS trở lại", 15)


def test_missing_ports_end_only_their_threads(board, app_factory):
    board.provision("--settings", f"device_api.port={free_port()}")
    app = app_factory(board).start()
    app.wait_log(r"ttyUSB1: No such file or directory", 15)
    app.wait_log(r"Open Uart for rfid error", 5)
    app.wait_log(r"Open Uart for uart browser error", 5)
    assert app.proc.poll() is None


def test_devices_that_went_away_and_came_back_are_reopened(board, peers, app_factory):
    api_port = free_port()
    board.provision("--settings", f"device_api.port={api_port}")
    for name in ("modem", "cardreader"):
        peers.start(name)
    app = app_factory(board).start()
    app.wait_log(r"Có kết nối GPS trở lại", 45)
    peers.ctl("cardreader", "swipe", "GV0001")
    app.wait_log(r"Rfid userCode: GV0001\n", 10)

    # Both peers go away: the stale fix is no longer valid.
    for name in ("modem", "cardreader"):
        p = peers.procs.pop(name)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
    app.wait_log(r"Modem không trả lời, vị trí GPS không còn hợp lệ", 60)

    # They come back under the same paths: the ports are opened again.
    for name in ("modem", "cardreader"):
        peers.start(name)
    wait_until(lambda: board.log().count("Có kết nối GPS trở lại") >= 2, 90, what="fix regained after reopen")
    wait_until(lambda: board.log().count("Open Uart for rfid success") >= 2, 30, what="card reader reopened")
    peers.ctl("cardreader", "swipe", "GV0002")
    app.wait_log(r"Rfid userCode: GV0002\n", 10)
