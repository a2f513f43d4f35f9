#!/usr/bin/python3
"""Service tool for the UART file browser of the simulated board.

The browser speaks JSON lines on the device's third serial port at 921600 baud:
each command is one JSON object and a line feed; answers are compact JSON
objects and a line feed; a file comes as {"action": "file", "size": N} followed
by exactly N raw bytes. Errors get no answer, so the tool relies on its own
time-out.

The device opens its port once at start, so the tool's end of the line must
exist before the application starts:
  service_tool.py serve ROOT              holds <root>/dev/ttyS2 (a pseudo-terminal)
and the commands talk to that process through ROOT/sim/service_tool.sock:
  service_tool.py info ROOT               prints {"action": "info", "serial": ...}
  service_tool.py init ROOT               lists /customer/storage/qor
  service_tool.py list ROOT PATH          lists a folder
  service_tool.py get ROOT PATH -o FILE   fetches a file, checking the announced size
  service_tool.py set_seri ROOT SERI      sets the serial (no answer; the device restarts)
  service_tool.py set_ip ROOT IP PORT     (the device only logs it)
  service_tool.py raw ROOT TEXT           sends TEXT and a line feed as it is
A command prints one JSON result; the exit status is 0 on an answer, 1 on a
time-out or a short transfer.
"""
import argparse
import base64
import json
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serial_peer import SerialPeer  # noqa: E402


def sock_path(root):
    return os.path.join(os.path.abspath(root), "sim", "service_tool.sock")


class Line:
    """The tool's end of the serial line."""

    def __init__(self, peer):
        self.peer = peer
        self.rx = b""

    def drain(self):
        while True:
            r, _, _ = select.select([self.peer.master], [], [], 0)
            if not r:
                return
            try:
                if not os.read(self.peer.master, 65536):
                    return
            except BlockingIOError:
                return

    def read_until(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while not pred(self.rx):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.peer.master], [], [], left)
            if r:
                try:
                    self.rx += os.read(self.peer.master, 65536)
                except (BlockingIOError, OSError):
                    time.sleep(0.01)
        return True

    def read_line(self, timeout):
        if not self.read_until(lambda b: b"\n" in b, timeout):
            return None
        line, self.rx = self.rx.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def exchange(self, req):
        cmd = req["command"]
        timeout = float(req.get("timeout", 3.0))
        self.rx = b""
        self.drain()
        self.peer.send(cmd.encode("utf-8") + b"\n")
        self.peer.journal("command", command=cmd)
        if req.get("expect") == "none":
            time.sleep(timeout)
            return {"ok": True, "answer": None}
        line = self.read_line(timeout)
        if line is None:
            return {"ok": False, "error": "time-out, no answer"}
        try:
            ans = json.loads(line)
        except ValueError:
            return {"ok": False, "error": "not JSON", "line": line}
        if ans.get("action") != "file":
            return {"ok": True, "answer": ans}
        size = int(ans.get("size", -1))
        # The bytes follow about one second after the announcement.
        got = self.read_until(lambda b: len(b) >= size, timeout + 2.0 + size / 50000.0)
        data, self.rx = self.rx[:size], self.rx[size:]
        if not got or len(data) != size:
            return {"ok": False, "error": f"short transfer: {len(data)} of {size} bytes", "answer": ans}
        # Nothing may follow the announced bytes.
        self.read_until(lambda b: len(b) > 0, 0.3)
        extra = len(self.rx)
        res = {"ok": extra == 0, "answer": ans, "data": base64.b64encode(data).decode()}
        if extra:
            res["error"] = f"{extra} bytes beyond the announced size"
        return res


def serve(a):
    peer = SerialPeer(a.root, a.device, "service_tool")
    line = Line(peer)
    path = sock_path(a.root)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(4)
    peer.journal("start", device=a.device)

    def on_command(_):
        raise ValueError("the service tool takes its commands through its socket")

    def on_tick():
        r, _, _ = select.select([srv], [], [], 0)
        if not r:
            return
        conn, _ = srv.accept()
        with conn:
            conn.settimeout(5)
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buf += chunk
            try:
                res = line.exchange(json.loads(buf))
            except Exception as e:  # a broken request must not end the tool
                res = {"ok": False, "error": str(e)}
            conn.sendall(json.dumps(res).encode() + b"\n")

    # Bytes from the device outside an exchange are kept for the journal only.
    def on_bytes(data):
        peer.journal("unsolicited", size=len(data))

    try:
        peer.serve(on_bytes, on_command, on_tick, tick=0.05)
    finally:
        srv.close()
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def request(root, command, timeout=3.0, expect="answer"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout + 30)
    s.connect(sock_path(root))
    with s:
        s.sendall(json.dumps({"command": command, "timeout": timeout, "expect": expect}).encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            buf += chunk
    return json.loads(buf)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("serve", help="hold the browser's serial line of a root")
    p.add_argument("root")
    p.add_argument("--device", default="/dev/ttyS2")
    for name in ("info", "init"):
        sub.add_parser(name).add_argument("root")
    p = sub.add_parser("list")
    p.add_argument("root")
    p.add_argument("path")
    p = sub.add_parser("get")
    p.add_argument("root")
    p.add_argument("path")
    p.add_argument("-o", "--output", help="where to store the file (default: print its size only)")
    p = sub.add_parser("set_seri")
    p.add_argument("root")
    p.add_argument("seri")
    p = sub.add_parser("set_ip")
    p.add_argument("root")
    p.add_argument("ip")
    p.add_argument("port")
    p = sub.add_parser("raw")
    p.add_argument("root")
    p.add_argument("text")
    for p in sub.choices.values():
        if p.prog.split()[-1] != "serve":
            p.add_argument("--timeout", type=float, default=3.0)
    a = ap.parse_args()
    if a.mode == "serve":
        serve(a)
        return
    expect = "answer"
    if a.mode in ("info", "init"):
        cmd = {"action": a.mode}
    elif a.mode in ("list", "get"):
        cmd = {"action": a.mode, "path": a.path}
    elif a.mode == "set_seri":
        cmd, expect = {"action": "set_seri", "seri": a.seri}, "none"
    elif a.mode == "set_ip":
        cmd, expect = {"action": "set_ip", "ip": a.ip, "port": a.port}, "none"
    else:
        cmd = None
    text = a.text if cmd is None else json.dumps(cmd, ensure_ascii=False)
    res = request(a.root, text, a.timeout, expect)
    if "data" in res:
        data = base64.b64decode(res.pop("data"))
        if getattr(a, "output", None):
            with open(a.output, "wb") as f:
                f.write(data)
            res["saved"] = a.output
        res["bytes"] = len(data)
    print(json.dumps(res, ensure_ascii=False))
    sys.exit(0 if res.get("ok") else 1)


if __name__ == "__main__":
    main()
