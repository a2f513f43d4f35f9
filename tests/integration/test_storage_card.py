"""The storage card of the simulated board: the stand-in tools on their own,
then the application's card thread against them."""
import json
import os
import subprocess
import time

import pytest

from conftest import SOURCE_DIR, Board, wait_until

BIN = os.path.join(SOURCE_DIR, "sim", "bin")


def tool(board, *argv, stdin=""):
    env = dict(os.environ, QOR_ROOT=board.root, PATH=BIN + os.pathsep + os.environ.get("PATH", ""))
    return subprocess.run(list(argv), input=stdin, capture_output=True, text=True, env=env, timeout=30)


def mounts(board):
    return [l.split() for l in board.read("/sim/mounts").splitlines() if l.strip()]


def test_stand_ins_keep_one_consistent_card(board):
    disk, part = board.path("/dev/mmcblk0"), board.path("/dev/mmcblk0p1")
    storage = board.path("/customer/storage")
    assert os.path.isfile(disk) and os.path.isfile(part)  # inserted by default

    assert storage not in tool(board, "df").stdout
    assert tool(board, "mount.exfat", part, storage).returncode == 0
    assert mounts(board) == [[part, storage, "exfat"]]
    df = tool(board, "df").stdout.splitlines()
    assert df[0].split()[0] == "Filesystem"
    assert any(l.split()[0] == part and l.split()[-1] == storage for l in df[1:])
    assert tool(board, "mount.exfat", part, storage).returncode == 32  # already mounted

    # mkfs refuses a mounted partition; fdisk applies its script on "w" only
    assert tool(board, "mkfs.exfat", part).returncode == 1
    assert tool(board, "umount", storage).returncode == 0
    assert tool(board, "umount", storage).returncode == 32
    out = tool(board, "fdisk", disk, stdin="d\n1\nq\n")
    assert out.returncode == 0 and os.path.exists(part)
    out = tool(board, "fdisk", disk, stdin="d\n1\nw\n")
    assert "Partition 1 has been deleted." in out.stdout and not os.path.exists(part)
    assert tool(board, "mount.exfat", part, storage).returncode == 32  # no partition
    tool(board, "fdisk", disk, stdin="o\nn\np\n1\n\n\nw\n")
    assert os.path.exists(part)
    assert tool(board, "mkfs.exfat", part).returncode == 0
    assert open(part).read() == "exfat\n"

    calls = [json.loads(l) for l in board.read("/sim/commands.jsonl").splitlines()]
    fdisk = [c for c in calls if c["tool"] == "fdisk"]
    assert [c["stdin"] for c in fdisk] == ["d\n1\nq\n", "d\n1\nw\n", "o\nn\np\n1\n\n\nw\n"]
    assert all(c["argv"] == ["fdisk", disk] for c in fdisk)


def test_stand_ins_refuse_the_host_disks(board):
    assert tool(board, "mount.exfat", "/dev/sda1", board.path("/customer/storage")).returncode == 32
    assert tool(board, "mount", "/dev/sda1", "/mnt").returncode == 32
    assert tool(board, "umount", "/").returncode == 32
    assert tool(board, "fdisk", "/dev/sda", stdin="o\nw\n").returncode == 1
    assert tool(board, "mkfs.exfat", "/dev/sda1").returncode == 1
    assert mounts(board) == []


def test_provision_switches(tmp_path):
    b = Board(tmp_path / "root")
    b.provision("--no-card", "--usb-disk")
    assert not os.path.exists(b.path("/dev/mmcblk0"))
    assert os.path.isfile(b.path("/dev/sda")) and os.path.isfile(b.path("/dev/sda1"))


def test_card_mounted_log_on_the_card_and_a_pulled_card(board, app_factory):
    app = app_factory(board).start()
    storage = board.path("/customer/storage")
    wait_until(lambda: [board.path("/dev/mmcblk0p1"), storage, "exfat"] in mounts(board), 15,
               what="the card mounted")
    wait_until(lambda: os.path.isdir(board.path("/customer/storage/log/day31")), 15, what="day folders")
    app.wait_log(r"can read write\n", 5)
    # the board's clock: the host's, or Vietnamese time once set from GNSS
    days = {time.gmtime().tm_mday, time.gmtime(time.time() + 7 * 3600).tm_mday}

    def on_card():
        return "".join(board.day_log(d) for d in days)

    wait_until(lambda: "Start App!" in on_card(), 15, what="the event log on the card")
    wait_until(lambda: "Log trạng thái RAM" in on_card() and "VmRSS:" in on_card(), 30,
               what="the memory figures on the card")

    os.remove(board.path("/dev/mmcblk0"))
    os.remove(board.path("/dev/mmcblk0p1"))
    app.wait_log(r"Sd card: umount .*customer/storage khi tháo thẻ đột ngột\n", 10)
    wait_until(lambda: mounts(board) == [], 5, what="the card unmounted")
    assert app.proc.poll() is None
