"""The real binary against clumsy or unwelcome peers and a restart request:
live video (8081) and RTSP keep to the device API's allowed networks, an
oversized live-video request gets its refusal without a reset, and a restart
request ends the process with status 0 and nothing written outside the root
(SIGPIPE ignored meanwhile)."""
import pytest
import os
import socket
import subprocess
import threading
import urllib.request

from conftest import PYTHON, QOR_BIN, SOURCE_DIR, free_port, wait_until

TOO_LARGE = (b"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
             b"413 Payload Too Large")


def read_to_eof(s):
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def provision(board, *settings):
    ports = {"api": free_port(), "video": free_port(), "rtsp": free_port()}
    args = ["--settings", f"device_api.port={ports['api']}", "--settings", f"video.http_port={ports['video']}",
            "--settings", f"rtsp.port={ports['rtsp']}"]
    for s in settings:
        args += ["--settings", s]
    board.provision(*args)
    return ports


def closed_without_answer(port, data):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            try:
                s.sendall(data)
            except OSError:
                return True
            try:
                return read_to_eof(s) == b""
            except ConnectionResetError:
                return True
    except OSError:
        return False  # not listening yet


def test_live_video_and_rtsp_refuse_peers_outside_the_allowed_networks(board, app_factory):
    ports = provision(board, "device_api.allowed_peers=192.168.113.0/24")
    app = app_factory(board).start()
    wait_until(lambda: closed_without_answer(ports["video"], b"GET /api/Camera/GetVideoRealTime HTTP/1.1\r\n\r\n"),
               timeout=30, interval=0.2, what="live video refusing 127.0.0.1")
    assert closed_without_answer(ports["video"], b"GET /api/Camera/GetVideoRealTime HTTP/1.1\r\n\r\n")
    app.wait_log(r"Get camera real-time API: Từ chối kết nối từ 127\.0\.0\.1\n")

    options = b"OPTIONS rtsp://127.0.0.1/video0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"
    wait_until(lambda: closed_without_answer(ports["rtsp"], options), timeout=30, interval=0.2,
               what="RTSP refusing 127.0.0.1")
    assert closed_without_answer(ports["rtsp"], options)
    app.wait_log(r"RTSP: Từ chối kết nối từ 127\.0\.0\.1\n")
    log = board.log()
    refusals = "".join(l for l in log.splitlines(True) if "Từ chối" in l or "RTSP" in l or "start" in l.lower())
    assert log.count("Get camera real-time API: Từ chối kết nối từ 127.0.0.1") == 1, refusals[-4000:]
    assert log.count("RTSP: Từ chối kết nối từ 127.0.0.1") == 1, refusals[-4000:]


def test_allowed_viewer_still_gets_rtsp_and_oversized_live_video_request_is_refused(board, app_factory):
    ports = provision(board)
    app = app_factory(board).start()

    def rtsp_answers():
        try:
            with socket.create_connection(("127.0.0.1", ports["rtsp"]), timeout=5) as s:
                s.sendall(b"OPTIONS rtsp://127.0.0.1/video0 RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                return s.recv(4096).startswith(b"RTSP/1.0 200 OK")
        except OSError:
            return False
    wait_until(rtsp_answers, timeout=30, interval=0.2, what="RTSP answering 127.0.0.1")

    def frame():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{ports['video']}/api/Camera/GetVideoRealTime",
                                        timeout=5) as r:
                return r.read()
        except OSError:
            return None
    wait_until(frame, timeout=30, interval=0.2, what="a live frame")

    # A 1-MiB request: the size refusal, read whole, then an orderly end.
    request = b"GET /api/Camera/GetVideoRealTime HTTP/1.1\r\nX-Pad: " + b"a" * (1 << 20) + b"\r\n\r\n"
    with socket.create_connection(("127.0.0.1", ports["video"]), timeout=15) as s:
        def send():
            try:
                s.sendall(request)
            except OSError:
                pass
        t = threading.Thread(target=send)
        t.start()
        got = read_to_eof(s)  # a ConnectionResetError fails the test
        t.join()
    assert got == TOO_LARGE
    assert wait_until(frame, timeout=10, interval=0.1, what="a live frame after the refusal")


def test_restart_request_ends_the_process_with_status_zero(board, tmp_path):
    ports = provision(board)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    env = dict(os.environ, QOR_ROOT=board.root, TZ="UTC",
               PATH=os.path.join(SOURCE_DIR, "sim", "bin") + os.pathsep + os.environ.get("PATH", ""))
    env.pop("QOR_SIM_REBOOT_KILLS", None)
    sim = os.path.join(SOURCE_DIR, "sim")
    ready = board.path("/sim/service_tool.ready")
    with open(board.path("/sim/service_tool.log"), "ab") as log:
        tool = subprocess.Popen([PYTHON, os.path.join(sim, "service_tool.py"), "serve", board.root],
                                stdout=log, stderr=subprocess.STDOUT)
    with open(board.path("/sim/app-stdout.txt"), "ab") as out:
        proc = subprocess.Popen([QOR_BIN], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=str(cwd))
    try:
        wait_until(lambda: os.path.exists(ready), 10, what="service tool ready")
        def status_ok():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{ports['api']}/api/GetStatus/GetDeviceStatus",
                                            timeout=3) as r:
                    return r.status == 200
            except OSError:
                return False
        wait_until(status_ok, timeout=30, interval=0.2, what="device API")
        wait_until(lambda: "Open Uart for uart browser success" in board.log(), 10, what="file browser")
        # A peer that hangs up never ends the process: SIGPIPE is ignored.
        with open(f"/proc/{proc.pid}/status") as f:
            sig_ign = int(next(l for l in f if l.startswith("SigIgn:")).split()[1], 16)
        assert sig_ign & (1 << (13 - 1)), "SIGPIPE is not ignored"
        # The serial change from the service tool restarts the application.
        subprocess.run([PYTHON, os.path.join(sim, "service_tool.py"), "set_seri", board.root,
                        "QOR2-SIM-000000000777", "--timeout", "1"], capture_output=True, timeout=60)
        rc = proc.wait(timeout=30)
        assert rc == 0
        assert "Reset App!" in board.log()
        assert os.listdir(cwd) == []  # nothing written outside the root
    finally:
        for p in (proc, tool):
            if p.poll() is None:
                p.kill()
                p.wait()
