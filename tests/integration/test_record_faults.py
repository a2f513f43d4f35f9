"""No lesson record lost, whatever the broker, the process or the backend does.

The real binary runs a lesson on the simulated board with the private broker,
the stand-in backend, the modem and the card reader; the session is opened
through the device API by typed codes. Each test counts records: the session
database is the evidence, the broker's queue (a quorum queue, so it survives a
restart of the node) is what was delivered.

1. Broker outage: the node stops for a minute during the lesson and comes back;
   the re-send catches up and every row is at the broker and marked sent.
2. Crash: kill -9 right after the start and in mid-lesson, start again on the
   same root; the databases are sound, the session resumes and nothing stored
   before the kill is missing at the broker.
3. Backend outage during the finish: refused while the backend is down, done
   once when it is back, then the missing-data check.
"""
import collections
import glob
import json
import os
import sqlite3
import subprocess
import sys
import time
import urllib.request

import pytest

from amqp_consumer import Consumer, amqp_broker  # noqa: F401 (fixture)
from conftest import PYTHON, SOURCE_DIR, free_port, wait_until
from test_face import FACES, make_scene
from test_lesson import STUDENT, TEACHER, peers, sample_photos  # noqa: F401 (fixture)

SIM = os.path.join(SOURCE_DIR, "sim")
sys.path.insert(0, SIM)
from display_unit import Device  # noqa: E402

# GNSS bodies carry true Unix time; the device files them by its local (UTC+7) count.
GPS_BODY_OFFSET = 25200
FINISH_PATH = "api/Session/v2024/v335/finish-rider-session"
MISSDATA_PATH = "api/Session/check-missdata-session"


def db_rows(db, table):
    """(Time, Sent) of every row of `table`, or [] when the file or table is not there yet."""
    if not os.path.exists(db):
        return []
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
    try:
        return con.execute(f"SELECT Time, Sent FROM {table}").fetchall()
    except sqlite3.OperationalError as e:
        if "no such table" in str(e):
            return []
        raise
    finally:
        con.close()


def stored(db):
    """Every record of the session database as (kind, device time) -> Sent."""
    out = {}
    for table in ("gps", "auth"):
        for t, sent in db_rows(db, table):
            out[(table, int(t))] = sent
    return out


def integrity_problems(root):
    """Every database under the root that fails PRAGMA integrity_check (the
    process is dead: a hot journal is rolled back here as the next start would)."""
    bad = {}
    for path in glob.glob(os.path.join(root, "**", "*.db"), recursive=True):
        con = sqlite3.connect(path, timeout=5)
        try:
            res = [r[0] for r in con.execute("PRAGMA integrity_check").fetchall()]
        except sqlite3.DatabaseError as e:
            res = [str(e)]
        finally:
            con.close()
        if res != ["ok"]:
            bad[path] = res
    return bad


class Rig:
    """One lesson setup: peers, settings, the queue, and the application."""

    def __init__(self, board, peers, app_factory, broker, tmp_path, queue):
        self.board, self.app_factory, self.broker = board, app_factory, broker
        self.backend_port = peers.backend(sample_photos(str(tmp_path / "images")))
        peers.serial("modem")
        peers.serial("cardreader")
        scene = make_scene(os.path.join(FACES, "astronaut.jpg"), str(tmp_path / "student.jpg"))
        os.makedirs(board.path("/customer/Desktop/feature"), exist_ok=True)
        with open(board.path("/customer/Desktop/feature/camera_resolution.txt"), "w") as f:
            f.write("0")
        self.api_port = free_port()
        board.provision(f"--settings=backend.base_url=http://127.0.0.1:{self.backend_port}/",
                        f"--settings=device_api.port={self.api_port}",
                        f"--settings=video.http_port={free_port()}",
                        f"--settings=rtsp.port={free_port()}",
                        f"--settings=sim.camera0={scene}",
                        "--settings=broker.host=127.0.0.1",
                        f"--settings=broker.port={broker.port}",
                        "--settings=broker.user=admin",
                        f"--settings=broker.password={broker.password}")
        self.queue = queue
        self.queue_args = {"x-queue-type": "quorum"}
        c = self.consumer()
        c.ch.queue_purge(queue)
        c.close()
        self.dev = Device("127.0.0.1", self.api_port, 30)
        self.app = None
        self.sid = None
        self.folder = None
        self.received = collections.Counter()

    # ---- the application ----

    def start_app(self):
        self.app = self.app_factory(self.board).start()
        self.app.wait_log(r"fr_platform_init success", timeout=90)
        wait_until(self._api_up, timeout=60, interval=0.5, what="device API")
        return self.app

    def _api_up(self):
        try:
            ans = self.dev.request("GetStatus/GetDeviceStatus", timeout=5)
        except OSError:
            return False
        return ans.code == 200 and b'"gnss"' in ans.body

    def kill9(self):
        self.app.proc.kill()
        self.app.proc.wait(timeout=10)

    def call(self, path, params=None, timeout=30):
        return self.dev.request(path, params, timeout=timeout)

    def drive(self, scenario):
        subprocess.run([PYTHON, os.path.join(SIM, "modem.py"), "ctl", self.board.root, "scenario", scenario],
                       check=True, capture_output=True, timeout=10)

    def open_session(self):
        for who, code in (("Teacher", TEACHER), ("Student", STUDENT)):
            ans = self.call(f"Login/{who}/LogInByManualEntry", {"ID": code})
            assert ans.status == 1, f"{who} login: {ans.short()}"
            # As the display unit does: the check and the avatar load the user's samples.
            self.call(f"Login/{who}/CheckLogin")
            self.call(f"Login/{who}/GetAvatar", {"width": 320, "height": 240})
        self.call("Session/CheckUserInSession")
        self.call("faceRecognition/GetStatus")
        self.drive("stopped")
        last = None

        def started():
            nonlocal last
            last = self.call("Session/StartRiderSession", timeout=60)
            if last.status == 1:
                return last
            time.sleep(2)
            return None
        try:
            ans = wait_until(started, timeout=60, interval=0.1, what="StartRiderSession")
        except AssertionError:
            raise AssertionError(f"the session did not start: {last.short() if last else None}")
        self.sid = ans.json["sessionId"]
        y, m, d = (int(p) for p in ans.json["currentDate"][:10].split("-"))
        self.folder = self.board.path(f"/customer/storage/qor/{y}/{m}/{d}/{STUDENT}/{self.sid}")
        return ans

    def finish(self):
        """FinishRiderSession, asked again while the device is still waiting for
        the student's face (the logout picture) or for the car to stop, as the
        display unit would; any other answer is returned."""
        def answered():
            self.call("faceRecognition/GetStatus")
            ans = self.call("Session/FinishRiderSession", {"mode": "normal"}, timeout=90)
            msg = (ans.json or {}).get("message", "")
            if ans.status == 1 or not any(m in msg for m in ("Chưa có khuôn mặt", "Xe chưa dừng đỗ")):
                return ans
            time.sleep(2)
            return None
        return wait_until(answered, timeout=90, interval=0.1, what="an answer to the finish")

    @property
    def db(self):
        return os.path.join(self.folder, "database.db")

    def session_on_device(self):
        ans = self.call("SummaryData/NonRealTimeData", timeout=10)
        return (ans.json or {}).get("session", {}).get("id", "")

    # ---- the broker side ----

    def consumer(self):
        return Consumer(self.broker, queue=self.queue, durable=True, arguments=self.queue_args)

    def collect(self, quiet=2.0):
        """Everything now in the queue, counted as (kind, device time) of this session."""
        c = self.consumer()
        try:
            for key, _, body in c.drain(quiet=quiet):
                rec = json.loads(body)
                if rec.get("SessionId") != self.sid:
                    continue
                if key == "qor.gps":
                    self.received[("gps", int(rec["Time"]) + GPS_BODY_OFFSET)] += 1
                else:
                    self.received[("auth", int(rec["Time"]))] += 1
        finally:
            c.close()
        return self.received

    def missing_at_broker(self, records):
        self.collect()
        return sorted(r for r in records if self.received[r] == 0)

    def delete_queue(self):
        try:
            c = self.consumer()
            c.ch.queue_delete(self.queue)
            c.close()
        except Exception:
            pass

    # ---- the backend ----

    def backend_mode(self, mode):
        req = urllib.request.Request(f"http://127.0.0.1:{self.backend_port}/_sim/mode",
                                     data=json.dumps({"mode": mode}).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.status == 200

    def backend_requests(self):
        text = self.board.read("/sim/backend-requests.jsonl")
        return [json.loads(l) for l in text.splitlines() if l.strip()]


@pytest.fixture
def rig(request, board, peers, app_factory, amqp_broker, tmp_path):  # noqa: F811
    r = Rig(board, peers, app_factory, amqp_broker, tmp_path, f"faults-{request.node.name[:40]}")
    yield r
    r.delete_queue()


def all_sent_and_delivered(rig):
    rows = stored(rig.db)
    if not rows or any(s != 1 for s in rows.values()):
        return False
    return not rig.missing_at_broker(rows)


def test_broker_outage_every_record_reaches_the_broker_after_the_resend(rig):
    rig.start_app()
    rig.open_session()
    rig.drive("moving")
    wait_until(lambda: sum(1 for k in stored(rig.db) if k[0] == "gps") >= 2, timeout=40, interval=1,
               what="GNSS rows before the outage")
    rig.collect()
    rig.broker.stop()
    outage_from = time.time()
    try:
        # About a minute of lesson with no broker: rows stay unsent.
        wait_until(lambda: time.time() - outage_from >= 60, timeout=90, interval=1, what="outage")
        during = stored(rig.db)
        unsent = [k for k, s in during.items() if s == 0]
        assert len(unsent) >= 4, f"rows left unsent while the broker was down: {during}"
    finally:
        rig.broker.start()
    wait_until(lambda: all_sent_and_delivered(rig), timeout=150, interval=3, what="the re-send to catch up")

    rows = stored(rig.db)
    kinds = collections.Counter(k for k, _ in rows)
    assert kinds["gps"] >= 8 and kinds["auth"] >= 1, f"too few records for the test to mean much: {kinds}"
    for k in unsent:
        assert rig.received[k] >= 1, k
    assert all(s == 1 for s in rows.values()), rows
    dup = {k: n for k, n in rig.received.items() if n > 1}
    print(f"records {dict(kinds)}, unsent during the outage {len(unsent)}, duplicates at the broker {len(dup)}")


def kill_and_resume(rig, kills):
    sid = rig.sid
    for moment, after_s in kills:
        if after_s:
            t0 = time.monotonic()
            wait_until(lambda: time.monotonic() - t0 >= after_s, timeout=after_s + 5, interval=0.5, what=moment)
        rig.kill9()
        before = stored(rig.db)
        bad = integrity_problems(rig.board.root)
        assert not bad, f"kill {moment}: databases damaged: {bad}"

        # Started again as the launcher would: same root, same peers.
        rig.start_app()
        wait_until(lambda: rig.session_on_device() == sid, timeout=90, interval=2,
                   what=f"the session to resume after the kill {moment}")
        # The lesson goes on in the same database after the resume.
        last_before = max((t for (k, t) in before if k == "gps"), default=0)
        wait_until(lambda: any(k == "gps" and t > last_before for (k, t) in stored(rig.db)), timeout=40,
                   interval=1, what=f"a new GNSS record after the kill {moment}")
        wait_until(lambda: not rig.missing_at_broker(before), timeout=90, interval=3,
                   what=f"records stored before the kill {moment} at the broker")
        assert not integrity_problems(rig.board.root)


def test_kill9_in_mid_lesson_the_session_resumes_and_no_stored_record_is_missing(rig):
    rig.start_app()
    rig.open_session()
    rig.drive("moving")
    # About the first verification, then in mid-lesson after the resume.
    kill_and_resume(rig, [("around the first verification", 12), ("in mid-lesson", 25)])
    rows = stored(rig.db)
    assert collections.Counter(k for k, _ in rows)["gps"] >= 4, rows


def test_kill9_right_after_the_start_the_session_resumes(rig):
    rig.start_app()
    rig.open_session()
    kill_and_resume(rig, [("right after the start", 0)])


def test_finish_refused_while_the_backend_is_down_closes_once_when_it_is_back(rig):
    rig.start_app()
    rig.open_session()
    wait_until(lambda: len(stored(rig.db)) >= 1, timeout=30, interval=1, what="a first record")
    rig.backend_mode("down")
    try:
        ans = rig.finish()
        assert ans.status != 1, f"finish accepted with the backend down: {ans.short()}"
        assert rig.session_on_device() == rig.sid, "the session was dropped by a refused finish"
    finally:
        rig.backend_mode("ok")
    restored = time.time()
    ans = rig.finish()
    assert ans.status == 1, f"finish refused with the backend back: {ans.short()}"

    def close_requests():
        return [r for r in rig.backend_requests()
                if r["path"] == FINISH_PATH and (r.get("json") or {}).get("sessionId") == rig.sid]

    def missdata_after():
        closes = [r["time"] for r in close_requests() if r["time"] >= restored]
        return closes and [r for r in rig.backend_requests()
                           if r["path"] == MISSDATA_PATH and r["time"] >= closes[0]]
    wait_until(missdata_after, timeout=30, interval=1, what="the missing-data check after the close")
    # No second close afterwards (a retry or the automatic close).
    time.sleep(5)
    after = [r for r in close_requests() if r["time"] >= restored]
    assert len(after) == 1, f"{len(after)} close requests once the backend was back"
    with urllib.request.urlopen(f"http://127.0.0.1:{rig.backend_port}/_sim/state", timeout=10) as r:
        state = json.loads(r.read())
    assert state["sessions"][rig.sid]["open"] is False
