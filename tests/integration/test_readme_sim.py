"""The README's commands for the simulated board, run as printed against
`bash scripts/run-sim.sh` on a fresh root, so they stay true.

Each command is taken from README.md verbatim (the test fails when one is no
longer there) and run from a folder where `sim`, `tests` and `sim-root` are
what they are in a checkout; only the default ports become this run's free
ports and a lesson's --duration becomes 20 s. Every command of the sim
sections is either run here or listed with the reason it is not.

The first lesson after the start is played in the default "yard" GNSS
scenario with the README's photograph on camera 0: it is not refused, the
student is recognised and the camera is never reported lost. The RTSP
addresses the board prints are let in by the board's peer filter as printed,
and open on loopback (the test sends nothing to any other address)."""
import ipaddress
import os
import re
import subprocess
import urllib.parse

import pytest

from conftest import SOURCE_DIR, wait_until
from sim_run import SimRun

README = os.path.join(SOURCE_DIR, "README.md")
SIM_SECTIONS = ("Cameras and live video on the simulated board", "Voice prompts on the simulated board",
                "Serial-line devices on the simulated board", "AMQP broker",
                "Backend stand-in and device API", "Face recognition on the simulated board",
                "JT808 platform link")
COMMAND_RX = re.compile(r"^\s*((?:/usr/bin/python3 sim/|curl |ffprobe |amqp-consume ).*?)\s*(?:#.*)?$")
PHOTO = "echo $PWD/tests/fixtures/faces/man_smile.jpg > sim-root/sim/camera0.source"
FIRST_LESSON = ("/usr/bin/python3 sim/display_unit.py lesson --root sim-root --by card --teacher GV0001 "
                "--student HV001 --duration 60")
CODE_LESSON = "/usr/bin/python3 sim/display_unit.py lesson --by code --duration 120"
# Run in this order after the first lesson (`expect`: text the output holds).
COMMANDS = [
    ("curl -s http://127.0.0.1:8080/api/GetStatus/GetDeviceStatus", '"camera": 1'),
    ("/usr/bin/python3 sim/display_unit.py call SummaryData/RealTimeData", '"status": 1'),
    ("/usr/bin/python3 sim/display_unit.py call Log/DOD --post '{\"content\": \"xin chào\\n\"}'", "Ghi log thành công"),
    ("/usr/bin/python3 sim/voice_capture.py sim-root", "bat_dau_phien_hoc"),
    ("amqp-consume --port=5672 -q qor.sim cat", '"SessionId"'),
    ("ffprobe -rtsp_transport tcp rtsp://127.0.0.1:554/video1", "h264"),
    ("curl -s -o frame.h264 http://127.0.0.1:8081/api/Camera/GetVideoRealTime", ""),
    ("/usr/bin/python3 sim/cardreader.py ctl sim-root swipe GV0001", ""),
    ("/usr/bin/python3 sim/modem.py ctl sim-root sms +84901234567 Xin chào", ""),
    ("/usr/bin/python3 sim/modem.py ctl sim-root fault silent", ""),
    ("/usr/bin/python3 sim/modem.py ctl sim-root fault none", ""),  # back to a working modem
    ("/usr/bin/python3 sim/modem.py ctl sim-root scenario stopped", ""),
    ("/usr/bin/python3 sim/service_tool.py init sim-root", "qor"),
    ("curl -s -X POST localhost:8000/_sim/mode -d '{\"mode\": \"slow\", \"delay\": 5, \"path\": \"fetch-current-session\"}'", ""),
    ("curl -s -X POST localhost:8000/_sim/mode -d '{\"mode\": \"ok\"}'", ""),  # back to normal
    ("curl -s -X POST localhost:8000/_sim/model -d '{\"loginDateOffset\": -4}'", ""),
    ("curl -s -X POST localhost:8000/_sim/model -d '{\"loginDateOffset\": 0}'", ""),  # back to normal
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root mode silent", ""),
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root mode normal", ""),  # back to normal
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root hint on", ""),
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root send 8104", ""),
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root send 8103 ping=10", ""),
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root send 9205 1 250101000000 991231235959", ""),
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root send 9998 '$CMD,REAL_TIME_DATA'", ""),
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root two 8104 8104", ""),
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root split 8104", ""),
    ("/usr/bin/python3 sim/jt808_platform.py ctl sim-root bad 9206", ""),
    ("/usr/bin/python3 sim/display_unit.py call Login/Student/LogInByManualEntry ID=HV001", '"status": 1'),
    (CODE_LESSON, "lesson done"),
]
# Commands of those sections this test does not run, and why.
NOT_RUN = {
    "/usr/bin/python3 sim/service_tool.py get sim-root /customer/storage/qor/... -o out.jpg":
        "a placeholder path",
    "/usr/bin/python3 sim/display_unit.py call GetImage/StudentLogoutImage width=640 height=360 --out logout.jpg":
        "only while a lesson runs (the lessons fetch it)",
}
# Commands added to put a peer back as it was; not in the README.
RESTORE = {"/usr/bin/python3 sim/modem.py ctl sim-root fault none",
           "curl -s -X POST localhost:8000/_sim/mode -d '{\"mode\": \"ok\"}'",
           "curl -s -X POST localhost:8000/_sim/model -d '{\"loginDateOffset\": 0}'",
           "/usr/bin/python3 sim/jt808_platform.py ctl sim-root mode normal"}


def readme_sections():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    parts = re.split(r"^## ", text, flags=re.M)
    return text, {p.split("\n", 1)[0].strip(): p for p in parts[1:]}


def localise(cmd, ports):
    """The command with this run's ports in place of the defaults."""
    cmd = cmd.replace("sim/display_unit.py ", f"sim/display_unit.py --port {ports['api']} ")
    for old, new in (("127.0.0.1:8080", f"127.0.0.1:{ports['api']}"),
                     ("127.0.0.1:8081", f"127.0.0.1:{ports['video']}"),
                     ("127.0.0.1:554/", f"127.0.0.1:{ports['rtsp']}/"),
                     ("localhost:8000", f"localhost:{ports['backend']}"),
                     ("--port=5672", f"--port={ports['broker']}")):
        cmd = cmd.replace(old, new)
    return re.sub(r"--duration \d+", "--duration 20", cmd)


def test_readme_lists_only_commands_that_are_run_or_explained():
    text, sections = readme_sections()
    run = {c for c, _ in COMMANDS} | {FIRST_LESSON}
    for name in SIM_SECTIONS:
        assert name in sections, f"README section {name!r} is gone"
        for line in sections[name].splitlines():
            m = COMMAND_RX.match(line) if line.startswith("    ") else None
            if m and "sim/display_unit.py call 'Device/FirmwareUpdate" not in m.group(1):
                assert m.group(1) in run or m.group(1) in NOT_RUN, f"README command not run by a test: {m.group(1)}"
    for cmd in run | set(NOT_RUN) | {PHOTO}:
        assert cmd in RESTORE or cmd in text, f"no longer in README.md: {cmd}"


@pytest.fixture
def sim(tmp_path):
    run = SimRun(tmp_path / "sim-root", tmp_path / "run-sim.out").start()
    try:
        yield run
    finally:
        run.stop()


def test_readme_sim_commands_work_as_printed(sim, tmp_path):
    work = tmp_path / "checkout"
    work.mkdir()
    for name in ("sim", "tests"):
        os.symlink(os.path.join(SOURCE_DIR, name), work / name)
    os.symlink(sim.root, work / "sim-root")

    def sh(cmd, timeout=120, expect_rc=0):
        r = subprocess.run(["bash", "-c", localise(cmd, sim.ports)], cwd=work, capture_output=True, text=True,
                           timeout=timeout)
        assert expect_rc is None or r.returncode == expect_rc, \
            f"{cmd}\nexit {r.returncode}\n{r.stdout[-3000:]}\n{r.stderr[-2000:]}"
        return r.stdout + r.stderr

    urls = sim.wait_output(r"(?s)URL=+\n(rtsp://\S+)\n=+URL.*URL=+\n(rtsp://\S+)\n", timeout=180)
    wait_until(lambda: '"gnss"' in sh("curl -s http://127.0.0.1:8080/api/GetStatus/GetDeviceStatus",
                                     expect_rc=None), 60, interval=1, what="device API")

    # The first lesson, right after the start, in the modem's default scenario.
    sh(PHOTO)
    out = sh(FIRST_LESSON, timeout=400)
    assert "REFUSED" not in out and "lesson done" in out, out
    log = sim.output()
    assert "Nhận dạng khuôn mặt: đúng học viên HV001" in log, "the photo on camera 0 was not recognised"
    played = sh("/usr/bin/python3 sim/voice_capture.py sim-root")
    assert "mat_ket_noi_camera" not in played, played

    # The addresses the board printed: a player on this machine connects from
    # the printed address itself, so the peer filter must let that address in;
    # the stream is then opened at the same port and path on loopback.
    with open(os.path.join(sim.root, "customer", "Desktop", "settings.ini"), encoding="utf-8") as f:
        allowed = re.search(r"(?m)^\s*allowed_peers\s*=\s*(\S+)", f.read()).group(1)
    nets = [ipaddress.ip_network(n, strict=False) for n in allowed.split(",") if n]
    for url in urls.groups():
        printed = urllib.parse.urlsplit(url)
        assert any(ipaddress.ip_address(printed.hostname) in n for n in nets), (url, allowed)
        local = url.replace(printed.netloc, f"127.0.0.1:{printed.port or 554}", 1)
        probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0", local], capture_output=True, text=True,
                               timeout=60)
        assert probe.returncode == 0 and "h264" in probe.stdout, f"{local}: {probe.stderr}"

    for cmd, expect in COMMANDS:
        if cmd.startswith("amqp-consume"):
            out = sh(f"timeout 5 {cmd}", expect_rc=124)  # it consumes until stopped
        else:
            out = sh(cmd, timeout=400)
        assert expect in out, f"{cmd}:\n{out[-3000:]}"
        if "frame.h264" in cmd:
            assert os.path.getsize(work / "frame.h264") > 0
