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

The storage tools (df, mount, umount, fdisk, mkfs.exfat) keep the simulated
card and its mount table under the root: see _storage.py. fdisk's script (its
standard input) is recorded with the call as "stdin".
"""
import json
import os
import sys
import time

import _storage

tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]
root = os.environ.get("QOR_ROOT", "").rstrip("/")
simdir = os.path.join(root, "sim") if root else None
stdin_text = _storage.read_stdin(tool, args)


def record():
    if not simdir:
        return
    os.makedirs(simdir, exist_ok=True)
    with open(os.path.join(simdir, "commands.jsonl"), "a", encoding="utf-8") as f:
        entry = {"tool": tool, "argv": [tool] + args, "time": time.time()}
        if stdin_text is not None:
            entry["stdin"] = stdin_text
        f.write(json.dumps(entry) + "\n")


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
    rc = _storage.answer(tool, args, root, stdin_text)
    if rc is not None:
        return rc
    # hwclock: succeeds quietly. The network tools are in _net_standin.py.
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
