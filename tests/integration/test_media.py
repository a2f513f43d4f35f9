"""Media of the simulated board through real clients: the RTSP streams read by
ffprobe/ffmpeg and gst-launch, the SDP of a raw DESCRIBE, two viewers at once,
the port fallback, digest authentication, the HTTP live video frame fed to a
decoder, and how start-up ends on pipeline or bring-up failures."""
import json
import os
import re
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import App, Board, free_port, wait_until

URL_RX = re.compile(r"=================URL===================\n(rtsp://[^\s]+)\n=================URL===================")


def provision(board, rtsp_port, video_port, *extra):
    args = ["--settings", f"rtsp.port={rtsp_port}", "--settings", f"video.http_port={video_port}"]
    for e in extra:
        args += ["--settings", e]
    board.provision(*args)


def urls(app, timeout=20):
    """The stream URLs printed at start, rewritten to loopback."""
    found = wait_until(lambda: len(URL_RX.findall(app.stdout())) >= 2 and URL_RX.findall(app.stdout()),
                       timeout, what="RTSP URL block")
    out = []
    for u in found:
        m = re.match(r"rtsp://[^/]+?(?::(\d+))?/(\w+)$", u)
        assert m, u
        out.append((int(m.group(1) or 554), m.group(2)))
    return out


def probe(url, timeout=30):
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                        "-show_entries", "stream=codec_name,width,height", "-of", "json", url],
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["streams"][0]


def decoded_frames(url, transport, seconds=2, timeout=40):
    """Frames a real decoder produced from the first `seconds` of the stream."""
    return subprocess.Popen(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-select_streams", "v",
                             "-count_frames", "-read_intervals", f"%+{seconds}",
                             "-show_entries", "stream=nb_read_frames", "-of", "json", url],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read_rtsp_answer(s):
    """One RTSP answer (head, body) from the socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    while m and len(body) < int(m.group(1)):
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    return head.decode(), body.decode()


def rtsp_request(port, text):
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(text.encode())
        return read_rtsp_answer(s)


@pytest.fixture(scope="module")
def hd_app(tmp_path_factory):
    """One HD board for the stream checks that do not change it."""
    board = Board(tmp_path_factory.mktemp("media") / "root")
    rtsp_port, video_port = free_port(), free_port()
    provision(board, rtsp_port, video_port)
    app = App(board).start()
    try:
        yield app, urls(app), video_port
    finally:
        app.stop()


def test_streams_are_h264_of_the_configured_size(hd_app):
    app, streams, _ = hd_app
    assert [name for _, name in streams] == ["video0", "video1"]
    for port, name in streams:
        s = probe(f"rtsp://127.0.0.1:{port}/{name}")
        assert (s["codec_name"], s["width"], s["height"]) == ("h264", 1280, 720), name
    # A GStreamer client depayloads and parses camera 1's stream too.
    port, name = streams[1]
    r = subprocess.run(["gst-launch-1.0", "-q", "rtspsrc", f"location=rtsp://127.0.0.1:{port}/{name}", "protocols=tcp",
                        "!", "rtph264depay", "!", "h264parse", "!", "video/x-h264,width=1280,height=720", "!",
                        "fakesink", "num-buffers=20"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def test_sdp_carries_the_parameter_sets_and_unknown_names_are_not_found(hd_app):
    _, streams, _ = hd_app
    port = streams[0][0]
    head, sdp = rtsp_request(port, f"DESCRIBE rtsp://127.0.0.1:{port}/video0 RTSP/1.0\r\nCSeq: 1\r\n"
                                   "Accept: application/sdp\r\n\r\n")
    assert head.startswith("RTSP/1.0 200"), head
    assert "a=rtpmap:96 H264/90000" in sdp
    assert re.search(r"sprop-parameter-sets=Z\w+", sdp), sdp
    head, _ = rtsp_request(port, f"DESCRIBE rtsp://127.0.0.1:{port}/video2 RTSP/1.0\r\nCSeq: 2\r\n\r\n")
    assert head.startswith("RTSP/1.0 404"), head


def test_two_viewers_of_one_stream_both_decode(hd_app):
    _, streams, _ = hd_app
    port, name = streams[0]
    url = f"rtsp://127.0.0.1:{port}/{name}"
    viewers = [decoded_frames(url, "tcp"), decoded_frames(url, "udp")]
    for v in viewers:
        out, err = v.communicate(timeout=60)
        assert v.returncode == 0, err
        frames = int(json.loads(out)["streams"][0]["nb_read_frames"])
        # About 2 s at 15 frames a second; each viewer gets every frame.
        assert frames >= 15, (frames, err)


def test_viewers_of_one_stream_share_one_pipeline(hd_app):
    # Two viewers set up the same stream: one shared pipeline means one RTP
    # payloader, so both are given the same synchronisation source; a pipeline
    # per viewer would give each its own (and run the encoder feed twice).
    _, streams, _ = hd_app
    port, name = streams[0]
    url = f"rtsp://127.0.0.1:{port}/{name}"
    conns, ssrcs = [], []
    try:
        for viewer in range(2):
            s = socket.create_connection(("127.0.0.1", port), timeout=15)
            conns.append(s)
            s.sendall(f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n".encode())
            head, sdp = read_rtsp_answer(s)
            assert head.startswith("RTSP/1.0 200"), head
            control = re.search(r"a=control:(\S+)", sdp.split("m=video", 1)[1]).group(1)
            track = control if control.startswith("rtsp://") else f"{url}/{control}"
            s.sendall(f"SETUP {track} RTSP/1.0\r\nCSeq: 2\r\n"
                      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n".encode())
            head, _ = read_rtsp_answer(s)
            assert head.startswith("RTSP/1.0 200"), head
            m = re.search(r"(?im)^Transport:.*;ssrc=([0-9A-Fa-f]+)", head)
            assert m, head
            ssrcs.append(m.group(1).upper())
    finally:
        for s in conns:
            s.close()
    assert ssrcs[0] == ssrcs[1], ssrcs

def stalled_viewer(url):
    """A viewer that sets up and plays over TCP, then never reads its connection."""
    s = socket.create_connection(("127.0.0.1", int(url.split(":")[2].split("/")[0])), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n".encode())
    head, sdp = read_rtsp_answer(s)
    assert head.startswith("RTSP/1.0 200"), head
    control = re.search(r"a=control:(\S+)", sdp.split("m=video", 1)[1]).group(1)
    track = control if control.startswith("rtsp://") else f"{url}/{control}"
    s.sendall(f"SETUP {track} RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
              .encode())
    head, _ = read_rtsp_answer(s)
    session = re.search(r"(?im)^Session:\s*([^;\r\n]+)", head).group(1).strip()
    s.sendall(f"PLAY {url} RTSP/1.0\r\nCSeq: 3\r\nSession: {session}\r\n\r\n".encode())
    return s


def test_viewers_joining_and_leaving_a_busy_stream_each_get_a_key_frame(board, app_factory):
    # Viewers come and go on one stream while the machine is busy: some are
    # killed while watching (no TEARDOWN), some stall (never read again), and
    # every viewer that joins must still get a key frame it can decode.
    rtsp_port, video_port = free_port(), free_port()
    provision(board, rtsp_port, video_port)
    app = app_factory(board).start()
    port, name = urls(app)[0]
    url = f"rtsp://127.0.0.1:{port}/{name}"
    burn = "import time\nend = time.monotonic() + 90\nwhile time.monotonic() < end:\n    pass\n"
    busy = subprocess.Popen(["/usr/bin/python3", "-c", burn])
    stalled, watching, joined = [], [], []
    try:
        for i in range(10):
            if i % 4 == 0:
                stalled.append(stalled_viewer(url))
            if i % 3 == 1:
                watching.append(subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", "tcp",
                                                  "-i", url, "-f", "null", "-"]))
            if len(watching) > 1:
                watching.pop(0).kill()
            # A real client decoding key frames only, ending at its first one.
            joined.append(subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                            "-rtsp_transport", "tcp", "-analyzeduration", "0", "-probesize", "32",
                                            "-skip_frame", "nokey", "-i", url, "-frames:v", "1",
                                            "-f", "framemd5", "-"],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
            time.sleep(1)
        got = []
        for v in joined:
            try:
                out, err = v.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                v.kill()
                out, err = v.communicate()
            got.append(v.returncode == 0 and len([ln for ln in out.splitlines() if ln and ln[0] != "#"]) == 1)
        assert got == [True] * len(joined), got
    finally:
        busy.kill()
        busy.wait()
        for w in watching + [v for v in joined if v.poll() is None]:
            w.kill()
            w.wait()
        for s in stalled:
            s.close()


def test_http_live_video_returns_one_decodable_frame(hd_app, tmp_path):
    _, _, video_port = hd_app
    base = f"http://127.0.0.1:{video_port}"

    def get(path):
        try:
            with socket.create_connection(("127.0.0.1", video_port), timeout=5) as s:
                s.sendall(f"GET /{path} HTTP/1.1\r\nHost: device\r\n\r\n".encode())
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return data
                    data += chunk
        except OSError:
            return None

    # Poll (as the display unit does) until an IDR frame with its parameter sets arrives.
    def idr():
        d = get("api/Camera/GetVideoRealTime")
        return d if d and d.startswith(b"HTTP/1.1 200 OK\r\n\r\n") and b"\x00\x00\x00\x01\x67" in d[19:40] else None

    data = wait_until(idr, 30, interval=0.1, what="a sub-stream IDR frame")
    assert data[:19] == b"HTTP/1.1 200 OK\r\n\r\n"
    frame = tmp_path / "frame.h264"
    frame.write_bytes(data[19:])
    r = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames", "-of", "json", str(frame)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    s = json.loads(r.stdout)["streams"][0]
    assert (s["codec_name"], s["width"], s["height"], s["nb_read_frames"]) == ("h264", 640, 360, "1")

    assert get("api/Camera/Other") == (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                                      b"Content-Length: 13\r\n\r\n404 Not Found")
    with pytest.raises(urllib.error.HTTPError):
        urllib.request.urlopen(f"{base}/favicon.ico", timeout=5)


def test_taken_port_means_the_next_one(board, app_factory):
    # A port whose successor is free, held by another listener.
    while True:
        taken = free_port()
        probe_sock = socket.socket()
        try:
            probe_sock.bind(("0.0.0.0", taken + 1))
            break
        except OSError:
            continue
        finally:
            probe_sock.close()
    holder = socket.socket()
    holder.bind(("0.0.0.0", taken))
    holder.listen(1)
    try:
        provision(board, taken, free_port())
        app = app_factory(board).start()
        streams = urls(app)
        assert {p for p, _ in streams} == {taken + 1}
        assert probe(f"rtsp://127.0.0.1:{taken + 1}/video1")["codec_name"] == "h264"
    finally:
        holder.close()


def test_full_hd_setting_serves_full_hd(board, app_factory):
    os.makedirs(board.path("/customer/Desktop/feature"), exist_ok=True)
    with open(board.path("/customer/Desktop/feature/camera_resolution.txt"), "w") as f:
        f.write("1")
    provision(board, free_port(), free_port())
    app = app_factory(board).start()
    port, name = urls(app)[0]
    s = probe(f"rtsp://127.0.0.1:{port}/{name}")
    assert (s["width"], s["height"]) == (1920, 1080)


def test_viewers_authenticate_when_a_user_is_configured(board, app_factory):
    provision(board, free_port(), free_port(), "rtsp.user=viewer", "rtsp.password=s3cret-pw")
    app = app_factory(board).start()
    port, name = urls(app)[0]
    head, _ = rtsp_request(port, f"DESCRIBE rtsp://127.0.0.1:{port}/{name} RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    assert head.startswith("RTSP/1.0 401"), head
    assert 'WWW-Authenticate: Digest' in head
    assert probe(f"rtsp://viewer:s3cret-pw@127.0.0.1:{port}/{name}")["codec_name"] == "h264"
    assert "s3cret-pw" not in app.stdout() + app.board.log()


def test_missing_pipeline_file_ends_start_up_with_status_zero(board, app_factory):
    provision(board, free_port(), free_port())
    os.remove(board.path("/customer/Desktop/bt656_ini/qor_ch1.ini"))
    app = app_factory(board).start()
    assert app.wait_exit(20) == 0
    out = app.stdout()
    assert "parse init fail " in out
    assert "=================URL" not in out
    assert "Creat read sub stream thread" not in out


def test_bring_up_failure_ends_start_up_with_the_code(board, app_factory):
    provision(board, free_port(), free_port())
    app = app_factory(board, env={"QOR_SIM_FAIL": "MI_VIF_CreateDevGroup:0xA006200C"}).start()
    assert app.wait_exit(20) == 0x0C  # the exit status keeps the code's low byte
    out = app.stdout()
    assert re.search(r"\[main \d+\]exec function failed, error:a006200c\n", out), out
    assert "=================URL" not in out


def test_camera_picture_can_be_changed_while_running(board, app_factory):
    """The sim control file names a new picture for camera 0; the camera shows
    it without a restart and the streams keep decoding."""
    rtsp_port, video_port = free_port(), free_port()
    provision(board, rtsp_port, video_port)
    app = app_factory(board).start()
    streams = urls(app)
    face = os.path.join(os.environ.get("QOR_SOURCE_DIR", "."), "tests", "fixtures", "faces", "astronaut.jpg")
    face = os.path.abspath(face)
    with open(board.path("/sim/camera0.source"), "w") as f:
        f.write(face + "\n")
    wait_until(lambda: f"[sim] camera 0: showing {face}" in app.stdout(), 10, what="camera 0 switching picture")
    assert app.proc.poll() is None
    port, name = streams[0]
    s = probe(f"rtsp://127.0.0.1:{port}/{name}")
    assert (s["codec_name"], s["width"], s["height"]) == ("h264", 1280, 720)
