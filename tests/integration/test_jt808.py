"""The JT808 link of the real binary against the platform peer sim/jt808_platform.py:
authentication first, location reports every time_ping, commands answered."""
import json
import os
import subprocess

import pytest

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until


class Platform:
    def __init__(self, board, port, mode="normal"):
        self.board = board
        self.journal = board.path("/sim/jt808_platform.jsonl")
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(SOURCE_DIR, "sim", "jt808_platform.py"), "run", board.root,
             "--port", str(port), "--mode", mode],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(board.path("/sim/jt808_platform.ready")), what="platform")

    def records(self):
        try:
            with open(self.journal, encoding="utf-8") as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def frames_in(self, msg_id=None):
        return [r for r in self.records() if r["event"] == "in" and (msg_id is None or r["id"] == msg_id)]

    def ctl(self, *words):
        subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "sim", "jt808_platform.py"), "ctl",
                        self.board.root, *words], check=True)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


@pytest.fixture
def platform(board):
    port = free_port()
    import sqlite3
    con = sqlite3.connect(board.path("/customer/Desktop/info_server_cam.db"))
    with con:
        con.execute("UPDATE info_server_cam SET value=? WHERE para='port_cam'", (str(port),))
        con.execute("UPDATE info_server_cam SET value='5' WHERE para='time_ping'")
    con.close()
    p = Platform(board, port)
    yield p
    p.stop()


def test_authentication_reports_and_commands(board, platform, app_factory):
    app_factory(board).start()
    wait_until(lambda: platform.frames_in("0x0200"), timeout=30, what="a location report")
    frames = platform.frames_in()
    assert frames[0]["id"] == "0x0102"
    assert frames[0]["auth_code"] == "70428"
    assert frames[0]["software"] == "QOR_SSR_3.3.5_37"
    assert frames[0]["terminal"] == "00000000730219846501"
    assert not [r for r in platform.records() if r["event"] == "bad"]
    report = platform.frames_in("0x0200")[0]
    assert report["attr"] == "0x012b" and report["alarm"] == "0x80048002"
    assert report["terminal"] == "730219846501"
    wait_until(lambda: len(platform.frames_in("0x0200")) >= 2, timeout=15, what="a second report")

    platform.ctl("send", "8104")
    wait_until(lambda: platform.frames_in("0x0104"), what="parameter answer")
    params = platform.frames_in("0x0104")[0]["params"]
    assert params == {"0x13": "127.0.0.1", "0x18": int(board_port(board)), "0x27": 5}

    platform.ctl("two", "8104", "8104")
    wait_until(lambda: len(platform.frames_in("0x0104")) >= 3, what="two answers to one segment")
    platform.ctl("split", "8104")
    wait_until(lambda: len(platform.frames_in("0x0104")) >= 4, what="answer to a split frame")

    platform.ctl("send", "9998", "$CMD,REAL_TIME_DATA")
    wait_until(lambda: platform.frames_in("0x0998"), what="summary text")
    text = platform.frames_in("0x0998")[0]["text"]
    assert "</br>" in text and "\n" not in text
    wait_until(lambda: [r for r in platform.frames_in("0x0001") if r["answer_id"] == "0x9998"],
               what="general answer")

    # a resource list of the recordings of camera 1
    os.makedirs(board.path("/customer/storage/camera_1"), exist_ok=True)
    for name in ("14080000.ts", "14090000.ts"):
        with open(board.path("/customer/storage/camera_1/" + name), "wb") as f:
            f.write(b"x" * 100)
    platform.ctl("send", "9205", "1", "000101000000", "991231235959")
    wait_until(lambda: platform.frames_in("0x1205"), what="resource list")
    assert platform.frames_in("0x1205")[0]["count"] == 2

    # hostile frames change nothing and the link stays up
    platform.ctl("bad", "9206")
    platform.ctl("badcheck", "8105")
    platform.ctl("send", "8103", "ping=7")
    wait_until(lambda: rows_value(board, "time_ping") == "7", what="time_ping stored")
    assert not [r for r in platform.frames_in("0x0001") if r["answer_id"] in ("0x8103", "0x8105")]

    platform.ctl("send", "9998", "reboot")
    wait_until(lambda: [r for r in platform.frames_in("0x0001") if r["answer_id"] == "0x9998"
                        and r["result"] == 1], what="refused text command")
    assert not [r for r in platform.records() if r["event"] == "bad"]


def rows_value(board, para):
    import sqlite3
    con = sqlite3.connect(board.path("/customer/Desktop/info_server_cam.db"))
    try:
        return con.execute("SELECT value FROM info_server_cam WHERE para=?", (para,)).fetchone()[0]
    finally:
        con.close()


def board_port(board):
    return rows_value(board, "port_cam")
