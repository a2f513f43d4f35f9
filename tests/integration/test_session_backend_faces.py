"""The stand-in backend as the session modules use it: real face photographs for
avatars and samples, sessions that open and close, and the session check that
answers "Học viên không trong phiên học nào" when the student has none."""
import io
import json
import os
import subprocess
import urllib.request

import pytest
from PIL import Image

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until

SCRIPT = os.path.join(SOURCE_DIR, "sim", "backend.py")


@pytest.fixture
def backend(tmp_path):
    port = free_port()
    proc = subprocess.Popen([PYTHON, SCRIPT, "--port", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}/"

    def call(method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def up():
        try:
            return call("GET", "_sim/state")[0] == 200
        except OSError:
            return False

    try:
        wait_until(up, timeout=15, what="sim backend")
        yield call
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def picture(call, path):
    status, data = call("GET", path)
    assert status == 200 and data[:2] == b"\xff\xd8"
    return data


def test_avatars_and_samples_are_the_persons_photographs(backend):
    for code, kind, photo in (("GV001", "teachers", "man_beard.jpg"), ("HV001", "students", "man_smile.jpg")):
        user = json.loads(backend("POST", "api/User/v2024/v1/get_by_idCard", {"codeOrIdNo": code})[1])["user"]
        assert len(user["authenImages"]) == 6
        original = Image.open(os.path.join(SOURCE_DIR, "tests", "fixtures", "faces", photo))
        samples = [picture(backend, "api/Resource/v2024/get_link_image/" + i) for i in user["authenImages"]]
        assert len(set(samples)) == 6  # six different shots of one face
        for data in samples:
            w, h = Image.open(io.BytesIO(data)).size
            assert 0.85 * original.width <= w <= original.width and 0.85 * original.height <= h <= original.height
        avatar = picture(backend, "api/Resource/v2024/get_link_image_resize/" + user["avatarId"])
        assert max(Image.open(io.BytesIO(avatar)).size) <= 240
        # Served byte for byte the same every time (the device compares sizes).
        assert picture(backend, "api/Resource/v2024/get_link_image_resize/" + user["avatarId"]) == avatar
        assert picture(backend, "api/Resource/v2024/get_link_image/" + user["authenImages"][0]) == samples[0]


def test_session_check_before_during_and_after(backend):
    check = lambda: json.loads(backend("POST", "api/User/v2024/check-user-in-session", {"usercode": "HV001"})[1])
    assert check() == {"status": 0, "message": "Học viên không trong phiên học nào"}
    start = json.loads(backend("POST", "api/Session/v2024/v1/start-rider-session",
                               {"code": "HV001", "teacherCode": "GV001", "seri": "S"})[1])
    assert start["status"] == 1
    assert check()["session"]["id"] == start["sessionId"]
    # On demand, while the session is open (the trigger of the automatic close).
    backend("POST", "_sim/mode", {"mode": "status0", "path": "check-user-in-session",
                                  "message": "Học viên không trong phiên học nào", "count": 1})
    assert check() == {"status": 0, "message": "Học viên không trong phiên học nào"}
    assert check()["status"] == 1
    up = backend("POST", "api/Session/v2024/v335/finish-rider-session", {"sessionId": start["sessionId"]})
    assert json.loads(up[1])["status"] == 1
    assert check()["status"] == 0
