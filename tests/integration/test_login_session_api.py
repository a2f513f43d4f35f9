"""Login and session endpoints of the real binary against the stand-in backend:
typed-code logins, the login check, the session check, the session list built
by the device, a refused report export and a session delete, end to end."""
import json
import os
import subprocess

import pytest

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until
from test_device_api import exchange, wait_serving


@pytest.fixture
def backend(tmp_path):
    port = free_port()
    record = tmp_path / "backend-requests.jsonl"
    proc = subprocess.Popen([PYTHON, os.path.join(SOURCE_DIR, "sim", "backend.py"), "--port", str(port),
                             "--record", str(record)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield f"http://127.0.0.1:{port}/", record
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def body_of(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d"
                           % len(body)), reply
    return body.decode("utf-8")


def recorded(record, path):
    if not record.exists():
        return []
    return [json.loads(l) for l in record.read_text(encoding="utf-8").splitlines()
            if l.strip() and json.loads(l)["path"] == path]


def test_logins_checks_and_session_calls(board, app_factory, backend):
    base, record = backend
    port = free_port()
    board.provision(f"--settings=device_api.port={port}", f"--settings=backend.base_url={base}")
    app_factory(board).start()
    wait_serving(port)

    def get(path):
        return body_of(exchange(port, b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode(),
                                timeout=60))

    teacher = get("api/Login/Teacher/LogInByManualEntry?ID=GV001")
    assert teacher.startswith('{\n  "status": 1,\n  "message": "Tìm thấy giáo viên",\n  "isStudent": false,\n'
                              '  "currentDate": "')
    assert teacher.endswith('+07:00",\n  "id": "t-0001",\n  "name": "Nguyễn Văn An",\n'
                            '  "birthDay": "1980-05-12T00:00:00",\n  "code": "GV001"\n}\n')
    assert get("api/Login/Teacher/CheckLogin") == '{\n  "canLogin": true,\n  "message": "Được phép đăng nhập"\n}\n'

    student = get("api/Login/Student/LogInByManualEntry?ID=HV001")
    assert '"status": 1,' in student and student.endswith(
        '"code": "HV001",\n  "courseCode": "B2-K25-01",\n  "driverLicense": "B2",\n  "driverNo": "",\n'
        '  "totalTime": 75600.000000,\n  "totalDis": 152000.000000,\n  "totalCourseTime": 108030.000000,\n'
        '  "totalCourseDis": 810000.250000\n}\n')
    assert board.read("/customer/Desktop/qor/current_session/studentUserCode.txt") == "HV001"

    # No session on the device.
    check = get("api/Session/CheckUserInSession")
    assert check.startswith('{\n   "status": ') and check.endswith('"\n}\n')
    assert get("api/Session/FinishRiderSession?mode=normal") == (
        '{\n  "status": 0,\n  "message": "Đóng phiên học lỗi (Không có phiên học đang mở)"\n}\n')

    listed = json.loads(get("api/Session/QorGetListSession?page=1&limit=5&sendGeneral=true"))
    assert listed["status"] == 1 and listed["total"] == 0
    sent = recorded(record, "api/Session/qor-get-list-session")
    assert len(sent) == 1
    assert list(sent[0]["json"].keys()) == ["limit", "page", "sendGeneral", "seri"]
    assert sent[0]["json"]["limit"] == 5 and sent[0]["json"]["sendGeneral"] is True
    assert get("api/Session/QorGetListSession?limit=5;reboot") == (
        '{\n  "status": 0,\n  "message": "Tham số không hợp lệ: limit"\n}\n')
    assert len(recorded(record, "api/Session/qor-get-list-session")) == 1

    assert get("api/Session/ExportReport?year=2025&month=4&day=8&code=..&sessionID=..") == '{\n  "status": 0\n}\n'
    assert json.loads(get("api/Session/DeleteSession?sessionId=none")) == {
        "status": 0, "message": "Không tìm thấy phiên học"}

    assert get("api/Logout/Student") == '{\n  "status": 1\n}\n'
    assert get("api/Logout/Teacher") == '{\n  "status": 1\n}\n'
    wait_until(lambda: "Gọi API của thiết bị: GET /api/Logout/Teacher" in board.log(), timeout=10,
               what="log line")
