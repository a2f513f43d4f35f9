#!/usr/bin/python3
"""Stand-ins for the board's system tools on the simulated board.

Every tool in this folder is a link to this file. A call appends its argument
vector as one JSON line to "$QOR_ROOT/sim/commands.jsonl" and answers as the
real tool would, without touching the host: nothing here reboots, re-clocks,
mounts, formats or reconfigures the machine the simulation runs on.

Behaviour can be steered per root through files in "$QOR_ROOT/sim/":
  <tool>.exit    an exit status to return instead of the normal one
  <tool>.out     text to print instead of the normal answer
  running        processes pidof reports (_net_standin.py), one "name pid" per
                 line (a pid the test started itself: it may be signalled)
"""
import json
import os
import sys
import time

tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]
root = os.environ.get("QOR_ROOT", "").rstrip("/")
simdir = os.path.join(root, "sim") if root else None


def record():
    if not simdir:
        return
    os.makedirs(simdir, exist_ok=True)
    with open(os.path.join(simdir, "commands.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"tool": tool, "argv": [tool] + args, "time": time.time()}) + "\n")


def override(kind):
    if not simdir:
        return None
    p = os.path.join(simdir, f"{tool}.{kind}")
    if os.path.exists(p):
        with open(p, encoding="utf-8") as f:
            return f.read()
    return None


def answer():
    if tool == "reboot":
        # The board goes down: the launcher of the sim run relaunches us.
        if os.environ.get("QOR_SIM_REBOOT_KILLS") == "1":
            os.kill(os.getppid(), 9)
        return 0
    if tool == "date":
        if "-s" in args:
            i = args.index("-s")
            print(args[i + 1] if i + 1 < len(args) else "")
        else:
            print(time.strftime("%a %b %d %H:%M:%S UTC %Y", time.gmtime()))
        return 0
    if tool == "ping":
        host = args[-1] if args else "localhost"
        print(f"PING {host} ({host}): 56 data bytes")
        print(f"64 bytes from {host}: seq=0 ttl=64 time=1.000 ms")
        print("1 packets transmitted, 1 packets received, 0% packet loss")
        return 0
    if tool == "lsusb":
        print("Bus 001 Device 002: ID 2c7c:0125 Quectel Wireless Solutions Co., Ltd. EC25 LTE modem")
        return 0
    if tool == "fdisk":
        if "-l" in args:
            print("Disk /dev/mmcblk0: 29.72 GiB, 31914983424 bytes, 62333952 sectors")
            print("Device         Boot Start      End  Sectors  Size Id Type")
            print("/dev/mmcblk0p1       2048 62333951 62331904 29.7G  7 HPFS/NTFS/exFAT")
        return 0
    # hwclock, mount, umount, mkfs.exfat: succeed quietly. The network tools
    # are in _net_standin.py.
    return 0


def main():
    record()
    out = override("out")
    code = override("exit")
    if out is not None:
        sys.stdout.write(out)
        rc = 0
    else:
        rc = answer()
    if code is not None:
        rc = int(code.strip() or 0)
    sys.stdout.flush()
    return rc


if __name__ == "__main__":
    sys.exit(main())
