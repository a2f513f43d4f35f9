"""The real binary on a fresh root of the simulated board: start-up order,
configuration files and databases, watchdog, start announcement."""
import os
import re
import sqlite3
import time

from conftest import wait_until


def rows(db, table):
    con = sqlite3.connect(db)
    try:
        return dict(con.execute(f"SELECT para, value FROM {table} ORDER BY ID").fetchall())
    finally:
        con.close()


def test_first_start_lays_out_the_device_and_feeds_the_watchdog(board, app_factory):
    app = app_factory(board).start()
    app.wait_log(r"Firmware version: QOR_SSR_3\.3\.5_37\n")

    for d in ("/customer/storage", "/customer/Desktop/qor", "/customer/Desktop/qor/current_session",
              "/customer/Desktop/feature"):
        assert os.path.isdir(board.path(d)), d
    assert board.read("/customer/Desktop/feature/camera_resolution.txt") == "1"
    assert board.read("/customer/Desktop/feature/camera_channel_use.txt") == "1"
    assert board.read("/customer/Desktop/feature/fake_gps.txt") == "0"

    common = rows(board.path("/customer/Desktop/get_device_config.db"), "common")
    assert list(common)[:3] == ["version", "versionCode", "active"]
    assert common["version"] == "3.3.5_37"
    assert common["versionCode"] == "533537"
    assert common["model"] == "VX-Smart QOR2.0"
    assert len(common) == 16
    assert rows(board.path("/customer/Desktop/get_objects_linked_qor.db"), "vehicle") == {
        "plate": "0", "isAutomaticTransmission": "0", "licenseExpiryDate": "0"}
    assert rows(board.path("/customer/Desktop/get_objects_linked_qor.db"), "trainingCenter") == {
        "id": "0", "name": "0"}

    log = board.log()
    stamp = r"\[20\d\d-\d\d-\d\d \d\d:\d\d:\d\d\]\[\d{4}\] "
    for line in ("Start App!", "IP: 127.0.0.1", "Port: 6808", "Time ping: 30",
                 "Seri: QOR2-SIM-000000000001", "ID JT808: 730219846501",
                 "Firmware version: QOR_SSR_3.3.5_37"):
        assert re.search(stamp + re.escape(line) + "\n", log), line
    assert log.count("Start App!") == 1
    assert ["ip", "link", "set", "lo", "up"] in board.commands()

    # about one keep-alive a second after the 60 s time-out was set
    first = wait_until(lambda: board.read("/dev/watchdog").count("keepalive") >= 1, what="first keep-alive")
    assert board.read("/dev/watchdog").startswith("timeout 60\nkeepalive\n")
    n0 = board.read("/dev/watchdog").count("keepalive")
    wait_until(lambda: board.read("/dev/watchdog").count("keepalive") >= n0 + 2, timeout=6, what="keep-alives")
    assert app.proc.poll() is None
    # the console shows the same lines, coloured
    assert "\033[0;32m" in app.stdout() and "Start App!" in app.stdout()
    assert "password" not in log.lower()


def test_second_start_uses_full_hd_and_keeps_settings(board, app_factory):
    app = app_factory(board).start()
    app.wait_log(r"Start App!")
    app.stop()
    con = sqlite3.connect(board.path("/customer/Desktop/get_device_config.db"))
    con.execute("UPDATE common SET value = '80' WHERE para = 'soundVolume'")
    con.commit()
    con.close()
    app2 = app_factory(board).start()
    app2.wait_log(r"Set camera resolution: FULL HD\n")
    app2.wait_log(r"(?s)Start App!.*Start App!")
    assert rows(board.path("/customer/Desktop/get_device_config.db"), "common")["soundVolume"] == "80"


def test_without_watchdog_device_the_application_runs_unwatched(tmp_path, app_factory):
    from conftest import Board
    board = Board(tmp_path / "root")
    board.provision("--no-watchdog")
    app = app_factory(board).start()
    app.wait_log(r"Fail to open watchdog!\n", timeout=10)
    time.sleep(1.5)
    assert app.proc.poll() is None
    assert not os.path.exists(board.path("/dev/watchdog"))


def test_clock_before_2025_is_not_announced(board, app_factory):
    # The simulated clock reads 2024: the display clock stays unset.
    os.makedirs(board.path("/.sim"), exist_ok=True)
    now = int(time.time())
    target = 1719792000  # 2024-07-01
    with open(board.path("/.sim/clock_offset"), "w") as f:
        f.write(str(target - now))
    app = app_factory(board).start()
    app.wait_log(r"Fake GPS: 0\n")
    wait_until(lambda: board.read("/dev/watchdog").count("keepalive") >= 2, timeout=8, what="keep-alives")
    log = board.log()
    assert "Start App!" not in log
    first = re.search(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]", log, re.M)
    assert first and first.group() == "[2000-00-00 00:00:00]"
