"""Face recognition on the simulated board with the real binary: the engine's
bring-up, the student's samples registered at login, the camera showing the
student or someone else, and the face box burnt into the HTTP live video
frame (decoded with ffmpeg)."""
import os
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import PYTHON, SOURCE_DIR, free_port, wait_until

FACES = os.path.join(SOURCE_DIR, "tests", "fixtures", "faces")
BACKEND = os.path.join(SOURCE_DIR, "sim", "backend.py")
STUDENT = "HV001"


def make_scene(photo, out, height_frac=1.0, cx=0.5, cy=0.5, size=(1280, 720)):
    """The photo scaled to a part of a camera-sized frame (16:9, so the camera's
    stretch to its picture size keeps the face's proportions)."""
    from PIL import Image
    W, H = size
    im = Image.open(photo).convert("RGB")
    k = H * height_frac / im.height
    p = im.resize((max(1, round(im.width * k)), max(1, round(im.height * k))), Image.LANCZOS)
    canvas = Image.new("RGB", (W, H), (90, 100, 110))
    canvas.paste(p, (int(cx * W - p.width / 2), int(cy * H - p.height / 2)))
    canvas.save(out, quality=92)
    return out


def http_get(port, path, timeout=10.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET /{path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def nal_types(frame):
    """Types of the NAL units of an Annex-B H.264 frame."""
    types, i = [], 0
    while True:
        i = frame.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(frame):
            return types
        types.append(frame[i + 3] & 0x1F)
        i += 3


def decode_rgb(frame, tmp_path):
    """One H.264 frame decoded by ffmpeg: (width, height, rgb bytes)."""
    src = tmp_path / "frame.h264"
    src.write_bytes(frame)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", str(src)],
                           capture_output=True, text=True, timeout=30)
    w, h = (int(v) for v in probe.stdout.strip().split(",")[:2])
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", str(src), "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=30)
    assert len(out.stdout) == w * h * 3, out.stderr
    return w, h, out.stdout


def green_pixels(w, h, rgb):
    pts = []
    for y in range(h):
        row = y * w * 3
        for x in range(w):
            r, g, b = rgb[row + 3 * x], rgb[row + 3 * x + 1], rgb[row + 3 * x + 2]
            if g > 150 and r < 110 and b < 110:
                pts.append((x, y))
    return pts


@pytest.fixture
def backend(tmp_path):
    """The stand-in backend serving the student's six sample photos."""
    images = tmp_path / "images"
    images.mkdir()
    photo = os.path.join(FACES, "astronaut.jpg")
    variants = [(1.0, 0.5, 0.5), (0.8, 0.45, 0.55), (0.9, 0.55, 0.45), (1.1, 0.5, 0.52), (0.85, 0.5, 0.5)]
    shutil.copy(photo, images / f"img-{STUDENT}-1.jpg")
    for i, (f, cx, cy) in enumerate(variants, start=2):
        make_scene(photo, str(images / f"img-{STUDENT}-{i}.jpg"), f, cx, cy)
    port = free_port()
    proc = subprocess.Popen([PYTHON, BACKEND, "--port", str(port), "--images", str(images)],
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


def start(board, app_factory, backend_port, scene, extra=()):
    # HD pipeline: keeps the simulated JPEG encoder quick enough for the 100 ms
    # snapshot window on a busy test machine.
    os.makedirs(board.path("/customer/Desktop/feature"), exist_ok=True)
    with open(board.path("/customer/Desktop/feature/camera_resolution.txt"), "w") as f:
        f.write("0")
    ports = {"api": free_port(), "video": free_port(), "rtsp": free_port()}
    board.provision(f"--settings=backend.base_url=http://127.0.0.1:{backend_port}/",
                    f"--settings=device_api.port={ports['api']}",
                    f"--settings=video.http_port={ports['video']}",
                    f"--settings=rtsp.port={ports['rtsp']}",
                    f"--settings=sim.camera0={scene}", *extra)
    app = app_factory(board).start()
    return app, ports


def login_student(app, board, ports):
    """Logs the student in through the device API; returns once the recognizer
    of this start is loaded."""
    loaded_before = board.log().count("face_recog_init success")

    def reply():
        try:
            return http_get(ports["api"], f"api/Login/Student/LogInByManualEntry?ID={STUDENT}", timeout=60)
        except OSError:
            return None
    r = wait_until(reply, timeout=30, interval=0.5, what="device API")
    assert r.startswith(b"HTTP/1.1 200"), r[:200]
    wait_until(lambda: board.log().count("face_recog_init success") > loaded_before, timeout=60,
               what="the recognizer loaded")


def test_missing_model_stops_the_engine(board, app_factory):
    os.remove(board.path("/customer/Desktop/fr/models/fr_cos256.img"))
    app = app_factory(board).start()
    app.wait_log(r"fr_platform_init error", timeout=30)
    assert "fr_platform_init success" not in board.log()


def test_student_recognised_and_boxed_in_live_video_then_a_stranger(board, app_factory, backend, tmp_path):
    student_scene = make_scene(os.path.join(FACES, "astronaut.jpg"), str(tmp_path / "student.jpg"))
    app, ports = start(board, app_factory, backend, student_scene)
    app.wait_log(r"fr_platform_init success", timeout=30)
    login_student(app, board, ports)
    assert "Add PersonID HV001 success" in board.log()
    assert os.path.getsize(board.path(f"/customer/Desktop/qor/{STUDENT}/feat.bin")) > 1024
    app.wait_log(r"Nhận dạng khuôn mặt: đúng học viên HV001 \(\d+/30\)", timeout=60)

    # The overlay refresh draws the box within a second; then a key frame of the
    # sub stream carries it.
    def boxed_key_frame():
        r = http_get(ports["video"], "api/Camera/GetVideoRealTime")
        if not r.startswith(b"HTTP/1.1 200 OK\r\n\r\n"):
            return None
        frame = r[19:]
        if 5 not in nal_types(frame):
            return None
        w, h, rgb = decode_rgb(frame, tmp_path)
        pts = green_pixels(w, h, rgb)
        return (w, h, pts) if len(pts) > 150 else None
    w, h, pts = wait_until(boxed_key_frame, timeout=60, interval=0.2, what="a key frame with the face box")
    assert (w, h) == (640, 360)
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    # The astronaut's face lies in the upper middle of the picture.
    assert 220 < min(xs) < max(xs) < 420, (min(xs), max(xs))
    assert 10 < min(ys) < max(ys) < 160, (min(ys), max(ys))
    assert max(xs) - min(xs) > 40 and max(ys) - min(ys) > 40

    # Someone else in front of the camera (next start): a stranger.
    app.stop()
    other_scene = make_scene(os.path.join(FACES, "man_beard.jpg"), str(tmp_path / "other.jpg"))
    app2, ports2 = start(board, app_factory, backend, other_scene)
    login_student(app2, board, ports2)
    app2.wait_log(r"Nhận dạng khuôn mặt: người lạ \(\d+/30\)", timeout=60)
