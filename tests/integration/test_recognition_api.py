"""Sample photos through the device API of the real binary: six photos taken
from the simulated camera, one shown scaled, the six uploaded to the stand-in
backend, one shown from the backend, the face status, and the person's data
removed from the device."""
import json
import os
import signal
import socket
import struct
import subprocess

import pytest

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until

BACKEND = os.path.join(SOURCE_DIR, "sim", "backend.py")
PERSON = "HV001"


def http_get(port, path, timeout=30.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET /{path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def json_body(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"), reply[:200]
    assert f"Content-Length: {len(body)}".encode() in head
    return body.decode("utf-8")


def jpeg_size(data):
    """(width, height) from the first SOF marker of a JPEG."""
    assert data[:2] == b"\xff\xd8", data[:16]
    i = 2
    while i + 9 < len(data):
        assert data[i] == 0xFF
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no SOF marker")


def file_reply_size(reply):
    head = b"HTTP/1.1 200 OK\r\n\r\n"
    assert reply.startswith(head), reply[:200]
    return jpeg_size(reply[len(head):])


@pytest.fixture
def backend(tmp_path):
    port = free_port()
    proc = subprocess.Popen([PYTHON, BACKEND, "--port", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        try:
            return b"200" in http_get(port, "_sim/state", timeout=3)[:20]
        except OSError:
            return False
    wait_until(up, timeout=15, what="sim backend")
    yield port
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)


def backend_requests(port, path):
    body = http_get(port, "_sim/requests").partition(b"\r\n\r\n")[2]
    return [r for r in json.loads(body) if r["path"] == path]


def test_six_samples_taken_shown_uploaded_and_removed(board, app_factory, backend):
    # HD pipeline: keeps the simulated JPEG encoder quick on a busy machine.
    os.makedirs(board.path("/customer/Desktop/feature"), exist_ok=True)
    with open(board.path("/customer/Desktop/feature/camera_resolution.txt"), "w") as f:
        f.write("0")
    api = free_port()
    board.provision(f"--settings=backend.base_url=http://127.0.0.1:{backend}/",
                    f"--settings=device_api.port={api}",
                    f"--settings=video.http_port={free_port()}",
                    f"--settings=rtsp.port={free_port()}")
    app_factory(board).start()

    def serving():
        try:
            return http_get(api, "api/faceRecognition/GetStatus", timeout=5)
        except OSError:
            return None
    status = wait_until(serving, timeout=30, interval=0.3, what="device API")
    assert json_body(status) == ('{\n  "status": 1,\n  "faceDetectionStatus": false,\n'
                                 '  "faceRecognitionStatus": false\n}\n')

    # A snapshot has 100 ms to come; on a busy machine one may miss it, and the
    # display unit then asks again, as here.
    def take(n):
        return json_body(http_get(api, f"api/Recognition/TakeSampleAvatar?ID={PERSON}&ImageNum={n}")) \
            == '{\n  "status": 1\n}\n'
    for n in range(1, 7):
        wait_until(lambda: take(n), timeout=60, interval=0.2, what=f"sample photo {n}")
    for n in range(1, 7):
        assert os.path.getsize(board.path(f"/tmp/{PERSON}/{n}.jpg")) > 0
    # A seventh place does not exist.
    assert json_body(http_get(api, f"api/Recognition/TakeSampleAvatar?ID={PERSON}&ImageNum=7")) \
        == '{\n  "status": 0\n}\n'

    shown = http_get(api, f"api/Recognition/GetSampleAvatarJustTake?ID={PERSON}&ImageNum=4&width=320&height=180")
    assert file_reply_size(shown) == (320, 180)

    assert json_body(http_get(api, f"api/Recognition/UploadSampleAvatar?ID={PERSON}", timeout=120)) == \
        '{\n  "status": 1,\n  "message": "Cập nhật ảnh mẫu thành công"\n}\n'
    ups = backend_requests(backend, "api/User/v2024/v1/update_avatar")
    assert [u["form"]["Files"]["filename"] for u in ups] == [f"{n}.jpg" for n in range(1, 7)]
    for n, u in enumerate(ups, start=1):
        assert u["form"]["Files"]["size"] == os.path.getsize(board.path(f"/tmp/{PERSON}/{n}.jpg"))
        assert u["form"]["UserCode"] == PERSON
        assert u["form"]["Replace"] == "false"

    on_server = http_get(api, f"api/Recognition/GetSampleAvatarOnServer?ID={PERSON}&ImageNum=2&width=64&height=64")
    assert file_reply_size(on_server) == (64, 64)
    assert backend_requests(backend, f"api/Resource/v2024/get_link_image/img-{PERSON}-2")

    person = board.path(f"/customer/Desktop/qor/{PERSON}")
    os.makedirs(person, exist_ok=True)
    with open(os.path.join(person, "feat.bin"), "wb") as f:
        f.write(b"\0" * 16)
    assert json_body(http_get(api, f"api/Recognition/RemoveSampleAvatarOnDevice?ID={PERSON}")) == \
        f'{{\n  "status": 1,\n  "message": "Đã xóa ảnh mẫu của ID {PERSON} trên thiết bị!"\n}}\n'
    assert os.listdir(person) == []
    assert "rm" not in [argv[0] for argv in board.commands()]
