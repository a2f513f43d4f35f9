"""A whole lesson played by the display-unit client (sim/display_unit.py) on the
simulated board: card logins, face status, session start, about a minute of
lesson with its GNSS records every 10 s and the first verification about 10 s
after the start, finish, logout picture and the exported report.

Peers: private broker, stand-in backend serving the student's sample photos,
modem with GNSS and card reader; camera 0 shows the student."""
import glob
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import time

import openpyxl

import pytest

from amqp_consumer import Consumer, amqp_broker  # noqa: F401 (fixture)
from conftest import PYTHON, SOURCE_DIR, free_port, wait_until
from test_face import FACES, make_scene

SIM = os.path.join(SOURCE_DIR, "sim")
TEACHER = "GV0001"
STUDENT = "HV001"
LESSON_S = 60


class Peers:
    """The serial peers and the backend of one root, stopped by pid."""

    def __init__(self, board):
        self.board = board
        self.procs = []

    def serial(self, name):
        ready = self.board.path(f"/sim/{name}.ready")
        if os.path.exists(ready):
            os.unlink(ready)
        log = open(self.board.path(f"/sim/{name}.log"), "ab")
        self.procs.append(subprocess.Popen([PYTHON, os.path.join(SIM, f"{name}.py"), "run", self.board.root],
                                           stdout=log, stderr=subprocess.STDOUT))
        log.close()
        wait_until(lambda: os.path.exists(ready), 10, what=f"{name} ready")

    def backend(self, images):
        port = free_port()
        port_file = self.board.path("/sim/backend.port")
        self.procs.append(subprocess.Popen(
            [PYTHON, os.path.join(SIM, "backend.py"), "--port", str(port), "--images", images, "--record",
             self.board.path("/sim/backend-requests.jsonl"), "--port-file", port_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: os.path.exists(port_file), 15, what="sim backend")
        return port

    def stop(self):
        for p in self.procs:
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


def sample_photos(folder):
    """The student's six samples: one photograph and five framings of it."""
    os.makedirs(folder, exist_ok=True)
    photo = os.path.join(FACES, "astronaut.jpg")
    shutil.copy(photo, os.path.join(folder, f"img-{STUDENT}-1.jpg"))
    framings = [(1.0, 0.5, 0.5), (0.8, 0.45, 0.55), (0.9, 0.55, 0.45), (1.1, 0.5, 0.52), (0.85, 0.5, 0.5)]
    for i, (f, cx, cy) in enumerate(framings, start=2):
        make_scene(photo, os.path.join(folder, f"img-{STUDENT}-{i}.jpg"), f, cx, cy)
    return folder


def rows(db, sql):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def test_a_whole_lesson_through_the_display_unit_client(board, peers, app_factory, amqp_broker, tmp_path):
    backend_port = peers.backend(sample_photos(str(tmp_path / "images")))
    peers.serial("modem")
    peers.serial("cardreader")
    scene = make_scene(os.path.join(FACES, "astronaut.jpg"), str(tmp_path / "student.jpg"))
    # HD pipeline: the simulated JPEG encoder stays quick on a busy test machine.
    os.makedirs(board.path("/customer/Desktop/feature"), exist_ok=True)
    with open(board.path("/customer/Desktop/feature/camera_resolution.txt"), "w") as f:
        f.write("0")
    api_port = free_port()
    board.provision(f"--settings=backend.base_url=http://127.0.0.1:{backend_port}/",
                    f"--settings=device_api.port={api_port}",
                    f"--settings=video.http_port={free_port()}",
                    f"--settings=rtsp.port={free_port()}",
                    f"--settings=sim.camera0={scene}",
                    "--settings=broker.host=127.0.0.1",
                    f"--settings=broker.port={amqp_broker.port}",
                    "--settings=broker.user=admin",
                    f"--settings=broker.password={amqp_broker.password}")
    consumer = Consumer(amqp_broker)
    app = app_factory(board).start()
    try:
        app.wait_log(r"fr_platform_init success", timeout=60)

        def api_up():
            r = subprocess.run([PYTHON, os.path.join(SIM, "display_unit.py"), "--port", str(api_port), "--timeout",
                                "5", "call", "GetStatus/GetDeviceStatus"], capture_output=True, text=True)
            return r.returncode == 0 and '"gnss"' in r.stdout
        wait_until(api_up, timeout=30, interval=0.5, what="device API")

        lesson = subprocess.run(
            [PYTHON, os.path.join(SIM, "display_unit.py"), "--port", str(api_port), "lesson", "--by", "card",
             "--root", board.root, "--teacher", TEACHER, "--student", STUDENT, "--duration", str(LESSON_S),
             "--poll", "5"],
            capture_output=True, text=True, timeout=LESSON_S + 300)
        out = lesson.stdout
        for step in ("teacher login by card", "student login by card", "face status", "start", "finish"):
            assert f"[{step}" in out, f"step {step!r} did not run:\n{out}\n{lesson.stderr}"
        # A start or close asked while the car is still rolling is asked again,
        # as a driver who has just stopped would; any other refusal is a fault.
        # (the logout picture likewise waits for the face engine's next frame);
        # a refusal no later answer of the same step made good is a fault.
        lines = out.splitlines()
        refused = [l for i, l in enumerate(lines)
                   if ("REFUSED" in l or "no answer" in l)
                   and not any(m.startswith(l.split("]", 1)[0] + "]") and ": ok: " in m for m in lines[i + 1:])]
        assert lesson.returncode == 0 and not refused, f"refused steps:\n{out}\n{lesson.stderr}"

        start = next(json.loads(l.split(": ok: ", 1)[1]) for l in out.splitlines()
                     if l.startswith("[start]") and ": ok: " in l)
        sid, login_date = start["sessionId"], start["currentDate"]
        y, m, d = (int(p) for p in login_date[:10].split("-"))
        folder = board.path(f"/customer/storage/qor/{y}/{m}/{d}/{STUDENT}/{sid}")

        # Broker: every 10-s GNSS record of the lesson and the first verification.
        got = consumer.drain(quiet=3.0)
        gps = [json.loads(b) for k, _, b in got if k == "qor.gps"]
        auth = [json.loads(b) for k, _, b in got if k == "qor.authen"]
        assert len(gps) >= LESSON_S // 10 - 1, f"{len(gps)} GNSS records: {got}"
        assert all(g["SessionId"] == sid and g["UserCode"] == STUDENT for g in gps)
        times = sorted(g["Time"] for g in gps)
        assert all(9 <= b - a <= 11 for a, b in zip(times, times[1:])), times
        assert len(auth) >= 1 and auth[0]["SessionId"] == sid, got

        # Session database: the same records.
        db = os.path.join(folder, "database.db")
        assert os.path.exists(db), os.listdir(os.path.dirname(folder))
        db_gps = rows(db, "SELECT * FROM gps")
        db_auth = rows(db, "SELECT * FROM auth")
        assert len(db_gps) >= len(gps), (len(db_gps), len(gps))
        assert len(db_auth) >= 1

        # Pictures and the exported report.
        assert os.path.getsize(os.path.join(folder, "login.jpg")) > 0
        assert os.path.getsize(os.path.join(folder, "logout.jpg")) > 0
        report = os.path.join(folder, f"{STUDENT}_{sid}.csv")
        # The workbook carries the name the upload expects (".csv"): opened by content.
        with open(report, "rb") as f:
            wb = openpyxl.load_workbook(f)
        cells = [str(c) for ws in wb.worksheets for r in ws.iter_rows(values_only=True) for c in r if c is not None]
        assert STUDENT in " ".join(cells) or sid in " ".join(cells), cells[:40]
        data_rows = sum(ws.max_row for ws in wb.worksheets)
        assert data_rows >= len(db_gps), (data_rows, len(db_gps))
    finally:
        consumer.close()
        app.stop()
