"""Lessons that must start, and records that must be kept once, on the real binary.

The rig of test_record_faults (private broker, stand-in backend, modem, card
reader, the session opened through the device API by typed codes) with the
stand-in backend's failure modes:

1. an opening answered with "status": "1" (text) is a session the device runs;
2. openings answered after the 15-s limit: the device ends with the one session
   the backend opened, knows it, and can close it and open the next;
3. a power cut right after the opening, with no picture left at all: the
   automatic close still goes out and ends;
4. a backend outage gives no verification up: it is re-sent when the backend
   is back;
5. a broker outage: the verification photo is uploaded once, the record is
   re-published with its kept server path; the GNSS records, asked for while
   the totals fetch is slow and the backend's clock is off the device's, fall
   one on each 10-s point of the session's grid.
"""
import calendar
import collections
import json
import os
import time
import urllib.request

import pytest

from amqp_consumer import amqp_broker  # noqa: F401 (fixture)
from conftest import wait_until
from test_lesson import STUDENT, TEACHER, peers  # noqa: F401 (fixture)
from test_record_faults import FINISH_PATH, Rig, db_rows, stored

START_PATH = "api/Session/v2024/v1/start-rider-session"
UPLOAD_PATH = "api/Resource/v2024/upload_auth"


@pytest.fixture
def rig(request, board, peers, app_factory, amqp_broker, tmp_path):  # noqa: F811
    r = Rig(board, peers, app_factory, amqp_broker, tmp_path, f"lesson-{request.node.name[:40]}")
    yield r
    r.delete_queue()


def sim_post(rig, what, body):
    req = urllib.request.Request(f"http://127.0.0.1:{rig.backend_port}/_sim/{what}",
                                 data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200


def backend_state(rig):
    with urllib.request.urlopen(f"http://127.0.0.1:{rig.backend_port}/_sim/state", timeout=10) as r:
        return json.loads(r.read())


def open_at_backend(rig):
    """Ids of the student's sessions the backend holds open."""
    return sorted(s["id"] for s in backend_state(rig)["sessions"].values()
                  if s["studentCode"] == STUDENT and s["open"])


def login_for_start(rig):
    """What the display unit does before asking for the opening (Rig.open_session)."""
    for who, code in (("Teacher", TEACHER), ("Student", STUDENT)):
        ans = rig.call(f"Login/{who}/LogInByManualEntry", {"ID": code})
        assert ans.status == 1, f"{who} login: {ans.short()}"
        rig.call(f"Login/{who}/CheckLogin")
        rig.call(f"Login/{who}/GetAvatar", {"width": 320, "height": 240})
    rig.call("Session/CheckUserInSession")
    rig.drive("stopped")
    wait_until(lambda: rig.call("faceRecognition/GetStatus") is not None
               and os.path.exists(rig.board.path("/tmp/loginout.jpg")),
               timeout=30, interval=1, what="the student's face picture")


def test_start_answered_with_a_text_status_is_a_session_the_device_runs(rig):
    rig.start_app()
    sim_post(rig, "mode", {"mode": "status_string", "path": START_PATH, "count": 1})
    ans = rig.open_session()
    assert ans.status == 1, ans.short()
    assert open_at_backend(rig) == [rig.sid]
    assert rig.session_on_device() == rig.sid
    # The backend's one answer opened it: the device made one request.
    starts = [r for r in rig.backend_requests() if r["path"] == START_PATH]
    assert len(starts) == 1, f"{len(starts)} start requests"
    assert rig.finish().status == 1
    assert open_at_backend(rig) == []


def test_slow_start_answers_leave_one_session_the_device_knows(rig):
    rig.start_app()
    # Every opening is carried out 20 s after it arrived: after the device's 15-s limit.
    sim_post(rig, "mode", {"mode": "slow", "delay": 20, "path": START_PATH, "count": 3})
    login_for_start(rig)
    t0 = time.time()

    def answered():
        # Refused on the device until the fix and the stopped car are there
        # (no request is made then).
        a = rig.call("Session/StartRiderSession", timeout=120)
        msg = (a.json or {}).get("message", "")
        if a.status != 1 and any(m in msg for m in ("Mất định vị GPS", "Xe chưa dừng đỗ")):
            time.sleep(1)
            return None
        return a
    ans = wait_until(answered, timeout=180, interval=0.1, what="an answer to the opening")
    assert ans.status == 1, f"the opening was not taken: {ans.short()}"
    sid = ans.json["sessionId"]
    # Every request sent has had its late answer by now.
    starts = [r["time"] for r in rig.backend_requests() if r["path"] == START_PATH]
    wait_until(lambda: time.time() >= max(starts) + 22, timeout=60, interval=1, what="the late answers")
    assert open_at_backend(rig) == [sid], f"sessions open at the backend: {open_at_backend(rig)}"
    assert rig.session_on_device() == sid
    print(f"opening taken after {time.time() - t0:.0f} s with {len(starts)} requests")
    # The display unit closes it, logs in again and opens the next one.
    rig.sid = sid
    assert rig.finish().status == 1
    assert open_at_backend(rig) == []
    wait_until(lambda: rig.session_on_device() == "", timeout=30, interval=1, what="the session to end on the device")
    ans = rig.open_session()
    assert ans.status == 1, ans.short()
    assert open_at_backend(rig) == [rig.sid]


def test_automatic_close_without_any_picture_ends(rig):
    rig.start_app()
    rig.open_session()
    # A power cut right after the opening; the session folder's login picture
    # is gone and the backend no longer holds the session.
    rig.kill9()
    os.unlink(os.path.join(rig.folder, "login.jpg"))
    assert not os.path.exists(os.path.join(rig.folder, "image")) or not os.listdir(os.path.join(rig.folder, "image"))
    req = urllib.request.Request(f"http://127.0.0.1:{rig.backend_port}/{FINISH_PATH}",
                                 data=json.dumps({"sessionId": rig.sid}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()
    restarted = time.time()
    rig.start_app()

    def closes():
        return [r for r in rig.backend_requests()
                if r["path"] == FINISH_PATH and r["time"] >= restarted
                and (r.get("json") or {}).get("sessionId") == rig.sid]
    wait_until(closes, timeout=90, interval=1, what="the automatic close to reach the backend")
    wait_until(lambda: rig.session_on_device() == "", timeout=60, interval=1,
               what="the session to end on the device")
    time.sleep(5)
    assert len(closes()) == 1, f"{len(closes())} close requests"
    assert "Upload ảnh đăng xuất thất bại" not in rig.board.log()


def test_backend_outage_gives_no_verification_up(rig):
    rig.start_app()
    rig.open_session()
    rig.drive("moving")
    # The backend goes away before the first verification (about 10 s after the
    # opening) and stays away for a minute while the GNSS records go on.
    sim_post(rig, "mode", {"mode": "down"})
    down_from = time.time()
    try:
        wait_until(lambda: db_rows(rig.db, "auth"), timeout=40, interval=1, what="the first verification")
        assert all(s == 0 for _, s in db_rows(rig.db, "auth")), "a verification was sent without its photo"
        wait_until(lambda: time.time() - down_from >= 65, timeout=80, interval=1, what="the outage")
        gps_sent = [t for t, s in db_rows(rig.db, "gps") if s == 1]
        assert len(gps_sent) >= 5, f"too few GNSS records reached the broker meanwhile: {gps_sent}"
    finally:
        sim_post(rig, "mode", {"mode": "ok"})
    wait_until(lambda: all(s == 1 for _, s in db_rows(rig.db, "auth")), timeout=40, interval=1,
               what="the verification to be re-sent once the backend is back")
    auth = [("auth", int(t)) for t, _ in db_rows(rig.db, "auth")]
    wait_until(lambda: not rig.missing_at_broker(auth), timeout=30, interval=2, what="the verification at the broker")
    assert "Bỏ qua gửi lại bản ghi" not in rig.board.log()


def test_broker_outage_uploads_each_photo_once_and_records_keep_their_slots(rig):
    rig.start_app()
    # The backend's clock 4 s behind the device's and a slow totals fetch (the
    # GNSS publisher waits for it): a record made "now" would fall near the
    # middle between two grid points, on one or the other.
    sim_post(rig, "model", {"loginDateOffset": -4})
    sim_post(rig, "mode", {"mode": "slow", "delay": 1.5, "path": "fetch-current-session"})
    rig.start_answer = rig.open_session().json
    rig.drive("moving")
    opened = time.time()
    rig.broker.stop()
    try:
        wait_until(lambda: db_rows(rig.db, "auth"), timeout=40, interval=1, what="the first verification")
        # Half a minute of re-sends of that record with the broker away.
        wait_until(lambda: time.time() - opened >= 45, timeout=60, interval=1, what="the outage")
        uploads = [r for r in rig.backend_requests() if r["path"] == UPLOAD_PATH and r["time"] >= opened]
        assert len(uploads) == 1, f"the verification photo was uploaded {len(uploads)} times"
    finally:
        rig.broker.start()

    snapshot = {}

    def all_delivered():
        rows = stored(rig.db)
        if rows and all(s == 1 for s in rows.values()) and not rig.missing_at_broker(rows):
            snapshot.update(rows)
            return True
        return False
    wait_until(lambda: time.time() - opened >= 75 and all_delivered(), timeout=150, interval=3,
               what="every record at the broker")
    auth = [t for (k, t) in snapshot if k == "auth"]
    uploads = [r for r in rig.backend_requests() if r["path"] == UPLOAD_PATH and r["time"] >= opened]
    assert len(uploads) == len(auth), f"{len(uploads)} uploads for {len(auth)} verifications"

    # One GNSS record on each 10-s point of the grid, none doubled, none skipped.
    times = sorted(t for (k, t) in snapshot if k == "gps")
    steps = collections.Counter(b - a for a, b in zip(times, times[1:]))
    assert len(times) >= 6 and set(steps) == {10}, f"GNSS record times {times} (steps {dict(steps)})"
    # The tick asks on the grid points of the session (a re-set clock may move
    # it by a second), never near the middle between two.
    login = calendar.timegm(time.strptime(rig.start_answer["currentDate"][:19], "%Y-%m-%dT%H:%M:%S"))
    tick = int(json.loads(rig.board.read("/customer/Desktop/qor/current_session/realtimedata.json"))
               ["transmit"]["lastTimeTransmitGps"])
    assert (tick - login) % 10 in (9, 0, 1), f"GNSS tick at {tick}, session grid from {login}"
    print(f"{len(times)} GNSS records, uploads {len(uploads)}, tick phase {(tick - login) % 10}")
