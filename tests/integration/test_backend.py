"""The stand-in backend server (sim/backend.py) on its own: it is the peer of
every backend test, so its recording and failure modes are checked here."""
import http.client
import json
import os
import signal
import subprocess

import pytest

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until

SCRIPT = os.path.join(SOURCE_DIR, "sim", "backend.py")


def test_help():
    out = subprocess.run([PYTHON, SCRIPT, "--help"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    for mode in ("down", "slow", "empty", "html", "braces", "status0", "status_string"):
        assert mode in out.stdout


@pytest.fixture
def backend(tmp_path):
    port = free_port()
    record = tmp_path / "requests.jsonl"
    proc = subprocess.Popen([PYTHON, SCRIPT, "--port", str(port), "--record", str(record)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def call(method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            data = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
            h = {"Content-Type": "application/json"} if isinstance(body, (dict, list)) else {}
            h.update(headers or {})
            c.request(method, "/" + path, body=data, headers=h)
            r = c.getresponse()
            return r.status, r.getheader("Content-Type"), r.read()
        finally:
            c.close()

    def up():
        try:
            return call("GET", "_sim/state")[0] == 200
        except OSError:
            return False
    wait_until(up, timeout=15, what="sim backend")
    call.record = record
    yield call
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)


def test_answers_and_recording(backend):
    status, ctype, body = backend("POST", "api/User/v2024/v1/get_by_idCard", {"codeOrIdNo": "HV001"})
    answer = json.loads(body)
    assert answer["status"] == 1 and answer["isStudent"] is True
    assert len(answer["user"]["authenImages"]) == 6

    boundary = "XyZ"
    form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"File\"; filename=\"a.jpg\"\r\n"
            f"Content-Type: image/jpeg\r\n\r\n\xff\xd8jpeg\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"UserCode\"\r\n\r\n@HV001\r\n"
            f"--{boundary}--\r\n").encode("latin-1")
    status, _, body = backend("POST", "api/Resource/v2024/upload_auth", form,
                              {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert json.loads(body)["filePath"].startswith("Uploads\\Auth\\")

    lines = [json.loads(l) for l in backend.record.read_text(encoding="utf-8").splitlines()]
    assert [l["path"] for l in lines] == ["api/User/v2024/v1/get_by_idCard", "api/Resource/v2024/upload_auth"]
    assert lines[0]["json"] == {"codeOrIdNo": "HV001"}
    assert lines[0]["method"] == "POST"
    assert lines[0]["headers"]["Content-Type"] == "application/json"
    assert lines[1]["form"]["UserCode"] == "@HV001"
    assert lines[1]["form"]["File"]["filename"] == "a.jpg" and lines[1]["form"]["File"]["size"] == 6

    # A session: start, check, totals, finish.
    start = json.loads(backend("POST", "api/Session/v2024/v1/start-rider-session",
                               {"code": "HV001", "teacherCode": "GV001", "seri": "S"})[2])
    assert start["status"] == 1 and len(start["currentDate"]) == 19
    check = json.loads(backend("POST", "api/User/v2024/check-user-in-session", {"usercode": "HV001"})[2])
    assert check["session"]["id"] == start["sessionId"]
    fin = json.loads(backend("POST", "api/Session/v2024/v335/finish-rider-session",
                             {"sessionId": start["sessionId"]})[2])
    assert fin["status"] == 1
    check = json.loads(backend("POST", "api/User/v2024/check-user-in-session", {"usercode": "HV001"})[2])
    assert check == {"status": 0, "message": "Học viên không trong phiên học nào"}

    status, ctype, pic = backend("GET", "api/Resource/v2024/get_link_image/img-HV001-1")
    assert status == 200 and ctype == "image/jpeg" and pic[:2] == b"\xff\xd8"
    assert backend("GET", "api/Resource/v2024/get_link_image/unknown")[0] == 404


@pytest.mark.parametrize("mode,check", [
    ("html", lambda s, t, b: s == 500 and t == "text/html" and b.startswith(b"<!DOCTYPE html>")),
    ("braces", lambda s, t, b: b == b"{}"),
    ("empty", lambda s, t, b: s == 200 and b == b""),
    ("status0", lambda s, t, b: json.loads(b) == {"status": 0, "message": "hỏng"}),
    ("status_string", lambda s, t, b: json.loads(b)["status"] == "1"),
])
def test_failure_modes(backend, mode, check):
    assert backend("POST", "_sim/mode", {"mode": mode, "message": "hỏng", "count": 1})[0] == 200
    s, t, b = backend("POST", "api/Device/v2024/updatedeviceinfo", {"seri": "S"})
    assert check(s, t, b)
    # count 1: the next request is answered normally again
    assert json.loads(backend("POST", "api/Device/v2024/updatedeviceinfo", {"seri": "S"})[2])["status"] == 1


def test_down_and_slow(backend):
    backend("POST", "_sim/mode", {"mode": "down", "path": "fetch-current-session"})
    with pytest.raises(http.client.RemoteDisconnected):
        backend("POST", "api/Session/v2024/fetch-current-session", {"sessionId": "x"})
    assert backend("POST", "api/Device/v2024/updatedeviceinfo", {})[0] == 200  # other paths still served
    backend("POST", "_sim/mode", {"mode": "slow", "delay": 0.5})
    t = wait_until(lambda: backend("GET", "api/Device/get-version-qor")[0] == 200, timeout=5)
    assert t
    backend("POST", "_sim/reset")
    assert json.loads(backend("GET", "_sim/requests")[2]) == []
