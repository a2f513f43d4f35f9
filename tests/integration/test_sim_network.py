"""The network stand-ins of the simulated board (sim/bin), as the application's
Wi-Fi supervision and settings endpoints see them: pidof, route -n, wpa_cli and
the daemons the board's start scripts run."""
import json
import os
import signal
import subprocess

import pytest

from conftest import SOURCE_DIR, Board, wait_until

BIN = os.path.join(SOURCE_DIR, "sim", "bin")


@pytest.fixture
def board(tmp_path):
    b = Board(tmp_path / "root")
    b.provision()
    yield b
    for line in b.read("/sim/running").splitlines():
        name, pid = line.split()
        try:
            os.kill(int(pid), signal.SIGTERM)
        except ProcessLookupError:
            pass


def run(board, *argv):
    env = dict(os.environ, QOR_ROOT=board.root, PATH=BIN + ":" + os.environ["PATH"])
    tool = argv[0] if argv[0].startswith("/") else os.path.join(BIN, argv[0])
    p = subprocess.run([tool, *argv[1:]], env=env, capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout


def live(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_station_script_joins_the_sim_network_and_routes_follow(board):
    rc, out = run(board, "route", "-n")
    assert out.splitlines()[2:] == [
        "0.0.0.0         10.64.64.64     0.0.0.0         UG    0      0        0 ppp0",
        "10.64.64.64     0.0.0.0         255.255.255.255 UH    0      0        0 ppp0"]
    cli = board.path("/customer/Desktop/wifi/STA/wpa_cli")
    assert run(board, cli, "-i", "wlan0", "status")[0] == 255  # no wpa_supplicant yet
    assert run(board, "pidof", "wpa_supplicant") == (1, "")

    with open(board.path("/customer/Desktop/wifi/STA/wpa_supplicant.conf"), "w") as f:
        f.write('network={\n    ssid="ABC"\n    psk="@90817263"\n    key_mgmt=WPA-PSK\n}\n')
    assert run(board, "insmod", board.path("/customer/Desktop/wifi/8733bu.ko"))[0] == 0
    subprocess.run(["/bin/sh", board.path("/customer/Desktop/wifi/STA/start_sta.sh")], check=True,
                   env=dict(os.environ, QOR_ROOT=board.root), timeout=30)
    rc, pids = run(board, "pidof", "wpa_supplicant", "udhcpc")
    assert rc == 0 and len(pids.split()) == 2
    assert os.path.exists(board.path("/var/run/wpa_supplicant/wlan0"))

    status = run(board, cli, "-i", "wlan0", "status")[1].splitlines()
    assert {"ssid=ABC", "freq=2437", "wpa_state=COMPLETED"} <= set(status)
    assert run(board, cli, "-i", "wlan0", "signal_poll")[1].splitlines()[0] == "RSSI=-52"
    assert "wlan0" in run(board, "route", "-n")[1]

    # a daemon ended by its pid disappears from pidof and takes its state along
    wpa = int(pids.split()[0])
    os.kill(wpa, signal.SIGTERM)
    wait_until(lambda: not live(wpa), what="wpa_supplicant ends")
    assert run(board, "pidof", "wpa_supplicant")[0] == 1
    assert not os.path.exists(board.path("/var/run/wpa_supplicant/wlan0"))
    assert "wlan0" not in run(board, "route", "-n")[1]


def test_scan_results_list_the_sim_networks_as_wpa_cli_prints_them(board):
    with open(board.path("/sim/wifi_networks.json"), "w", encoding="utf-8") as f:
        json.dump([{"ssid": "Quán \"A\"", "bssid": "02:00:00:00:00:09", "freq": 2412, "signal": -61,
                    "psk": "12345678"},
                   {"ssid": "Open", "bssid": "02:00:00:00:00:0a", "freq": 5180, "signal": -80}], f)
    conf = "/customer/Desktop/wifi/STA/wpa_supplicant.conf"
    open(board.path(conf), "w").close()
    assert run(board, "wpa_supplicant", "-B", "-i", "wlan0", "-c", conf)[0] == 0
    cli = board.path("/customer/Desktop/wifi/STA/wpa_cli")
    assert run(board, cli, "-i", "wlan0", "scan") == (0, "OK\n")
    assert run(board, cli, "-i", "wlan0", "scan_results")[1] == (
        "bssid / frequency / signal level / flags / ssid\n"
        "02:00:00:00:00:09\t2412\t-61\t[WPA2-PSK-CCMP][ESS]\tQu\\xc3\\xa1n \\\"A\\\"\n"
        "02:00:00:00:00:0a\t5180\t-80\t[ESS]\tOpen\n")
    assert [c[0] for c in board.commands()][-2:] == ["wpa_cli", "wpa_cli"]


def test_daemon_killed_as_soon_as_it_is_listed_always_ends(board):
    # The tests and the application end a stand-in daemon the moment its pid
    # shows in sim/running; a SIGTERM that lands while it is still settling in
    # must not be lost (the daemon would sleep on and outlive the test).
    for _ in range(40):
        assert run(board, "udhcpc", "-b", "-i", "wlan0")[0] == 0
        pid = int(board.read("/sim/running").split()[-1])
        os.kill(pid, signal.SIGTERM)
        assert wait_until(lambda: not live(pid), timeout=10), pid
        assert wait_until(lambda: str(pid) not in board.read("/sim/running"), timeout=10)
