#!/usr/bin/python3
"""JT/T 808 monitoring platform of the simulated board (loopback TCP).

Written from the public protocol: a frame is 0x7E, the escaped header + body +
check code (XOR of header and body), 0x7E; 0x7E is escaped as 0x7D 0x02 and
0x7D as 0x7D 0x01. Header: message id (2), attribute (2), then either the
terminal number (6 BCD) and serial (2) -- the short form -- or, for the
authentication 0x0102, protocol version (1), terminal number (10 BCD) and
serial (2). The parser is strict: an unknown escape, a wrong check code, a
frame too short for its header form is journalled as "bad" and not answered.

The platform answers the authentication 0x0102 and each location report 0x0200
with a general answer 0x8001 (answered serial, answered id, result 0),
optionally followed by six BCD bytes of the current local time (clock hint).

Run:   jt808_platform.py run ROOT [--port 6808] [--mode normal]
Steer: jt808_platform.py ctl ROOT <command>   (or write lines to ROOT/sim/jt808_platform.ctl)
  mode normal | silent | every-other | close-after N
  hint on | off                 clock hint in the answers
  send 8103 [ip=HOST] [port=N] [ping=N]
  send 8103-raw HEXBODY         a 0x8103 with any body
  send 8104 | send 8105
  send 8801 CH | send 9101 CH [TYPE] | send 9102 CH [CLOSE] | send 9201 CH
  send 9205 CH YYMMDDhhmmss YYMMDDhhmmss
  send 9206 CH
  send 9998 TEXT...             e.g. send 9998 $CMD,REAL_TIME_DATA
  send 9999 HOST USER PASSWORD PATH [TYPE]
  bad ID                        the frame of `send ID` with its body cut short
  badcheck ID                   ... with a wrong check code
  two ID ID                     two frames in one segment
  split ID                      one frame in two segments, 0.3 s apart
  raw HEX                       bytes as given
  close                         close the connection
Journal: ROOT/sim/jt808_platform.jsonl, one JSON object per line: every frame
received ("in", decoded), every frame sent ("out") and every refused one ("bad").
"""
import argparse
import datetime
import json
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serial_peer import send_control  # noqa: E402

LONG_HEADER_IDS = {0x0102}


def escape(content):
    out = bytearray()
    for b in content:
        if b == 0x7E:
            out += b"\x7d\x02"
        elif b == 0x7D:
            out += b"\x7d\x01"
        else:
            out.append(b)
    return bytes(out)


def unescape(data):
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        if b == 0x7D:
            if i + 1 >= len(data) or data[i + 1] not in (1, 2):
                raise ValueError("bad escape")
            out.append(0x7D if data[i + 1] == 1 else 0x7E)
            i += 2
            continue
        out.append(b)
        i += 1
    return bytes(out)


def xor(data):
    c = 0
    for b in data:
        c ^= b
    return c


def frame(content):
    return b"\x7e" + escape(content + bytes([xor(content)])) + b"\x7e"


def bcd(digits):
    return bytes.fromhex(digits)


def local_now_bcd():
    t = datetime.datetime.utcnow() + datetime.timedelta(hours=7)
    return bcd(t.strftime("%y%m%d%H%M%S"))


def parse(raw):
    """Decodes one frame (flags excluded). Returns a dict or raises ValueError."""
    data = unescape(raw)
    if len(data) < 13:
        raise ValueError("too short")
    content, check = data[:-1], data[-1]
    if xor(content) != check:
        raise ValueError(f"check code {check:02x}, computed {xor(content):02x}")
    msg_id = int.from_bytes(content[0:2], "big")
    attr = int.from_bytes(content[2:4], "big")
    rec = {"id": f"0x{msg_id:04x}", "attr": f"0x{attr:04x}"}
    if msg_id in LONG_HEADER_IDS:
        if len(content) < 17:
            raise ValueError("too short for the long header")
        rec["version"] = content[4]
        rec["terminal"] = content[5:15].hex()
        rec["serial"] = int.from_bytes(content[15:17], "big")
        body = content[17:]
    else:
        rec["terminal"] = content[4:10].hex()
        rec["serial"] = int.from_bytes(content[10:12], "big")
        body = content[12:]
        if attr & 0x2000:
            if len(body) < 4:
                raise ValueError("too short for the packet fields")
            rec["packets"] = int.from_bytes(body[0:2], "big")
            rec["packet"] = int.from_bytes(body[2:4], "big")
            body = body[4:]
    rec["body"] = body.hex()
    decode_body(msg_id, body, rec)
    return rec


def decode_body(msg_id, body, rec):
    if msg_id == 0x0102 and len(body) >= 1:
        n = body[0]
        rec["auth_code"] = body[1:1 + n].decode("latin-1")
        rec["software"] = body[1 + n + 15:1 + n + 35].rstrip(b"\0").decode("latin-1")
    elif msg_id == 0x0200 and len(body) >= 28:
        rec["alarm"] = f"0x{int.from_bytes(body[0:4], 'big'):08x}"
        rec["status"] = f"0x{int.from_bytes(body[4:8], 'big'):08x}"
        rec["lat"] = int.from_bytes(body[8:12], "big") / 1e6
        rec["lon"] = int.from_bytes(body[12:16], "big") / 1e6
        rec["report_time"] = body[22:28].hex()
    elif msg_id == 0x0001 and len(body) >= 5:
        rec["answer_serial"] = int.from_bytes(body[0:2], "big")
        rec["answer_id"] = f"0x{int.from_bytes(body[2:4], 'big'):04x}"
        rec["result"] = body[4]
    elif msg_id == 0x0998 and len(body) >= 5:
        rec["answer_serial"] = int.from_bytes(body[0:2], "big")
        rec["result"] = body[2]
        n = int.from_bytes(body[3:5], "big")
        rec["text"] = body[5:5 + n].decode("utf-8", "replace")
    elif msg_id == 0x0104 and len(body) >= 3:
        rec["answer_serial"] = int.from_bytes(body[0:2], "big")
        params, pos = {}, 3
        for _ in range(body[2]):
            pid = int.from_bytes(body[pos:pos + 4], "big")
            n = body[pos + 4]
            v = body[pos + 5:pos + 5 + n]
            params[f"0x{pid:x}"] = v.decode("latin-1") if pid == 0x13 else int.from_bytes(v, "big")
            pos += 5 + n
        rec["params"] = params
    elif msg_id == 0x1205 and "packet" not in rec and len(body) >= 6:
        rec["answer_serial"] = int.from_bytes(body[0:2], "big")
        rec["count"] = int.from_bytes(body[2:6], "big")
        rec["entries"] = [body[i:i + 28].hex() for i in range(6, len(body), 28)]


class Platform:
    def __init__(self, root, port, mode, hint, journal):
        self.root = root
        self.port = port
        self.mode = mode
        self.hint = hint
        self.journal_path = journal
        self.lock = threading.Lock()
        self.conn = None
        self.rx = b""
        self.serial = 1
        self.location_count = 0
        self.frames_in = 0
        self.terminal = bytes(6)

    # ---- journal ----
    def log(self, event, **fields):
        rec = {"time": time.time(), "event": event}
        rec.update(fields)
        with self.lock:
            with open(self.journal_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(rec, ensure_ascii=False) + "\n")

    # ---- sending ----
    def next_serial(self):
        s = self.serial
        self.serial = (self.serial + 1) & 0xFFFF
        return s

    def content(self, msg_id, body, serial=None, attr=None):
        serial = self.next_serial() if serial is None else serial
        attr = len(body) if attr is None else attr
        return (msg_id.to_bytes(2, "big") + attr.to_bytes(2, "big") + self.terminal +
                serial.to_bytes(2, "big") + body)

    def send_bytes(self, data, what):
        if self.conn is None:
            self.log("not-sent", what=what, reason="no connection")
            return
        try:
            self.conn.sendall(data)
            self.log("out", what=what, hex=data.hex())
        except OSError as e:
            self.log("not-sent", what=what, reason=str(e))

    def answer(self, rec):
        body = rec["serial"].to_bytes(2, "big") + int(rec["id"], 16).to_bytes(2, "big") + b"\x00"
        if self.hint:
            body += local_now_bcd()
        self.send_bytes(frame(self.content(0x8001, body)), "0x8001")

    # ---- receiving ----
    def on_bytes(self, data):
        self.rx += data
        while True:
            start = self.rx.find(b"\x7e")
            if start < 0:
                self.rx = b""
                return
            end = self.rx.find(b"\x7e", start + 1)
            if end < 0:
                self.rx = self.rx[start:]
                return
            raw = self.rx[start + 1:end]
            self.rx = self.rx[end + 1:]
            if not raw:
                self.rx = b"\x7e" + self.rx
                continue
            self.on_frame(raw)
            if self.conn is None:
                return

    def on_frame(self, raw):
        try:
            rec = parse(raw)
        except ValueError as e:
            self.log("bad", reason=str(e), hex=raw.hex())
            return
        self.frames_in += 1
        self.log("in", **rec)
        if rec["id"] in ("0x0102", "0x0200"):
            if len(rec["terminal"]) == 12:
                self.terminal = bytes.fromhex(rec["terminal"])
            elif len(rec["terminal"]) == 20:
                self.terminal = bytes.fromhex(rec["terminal"])[4:]
            answer = self.mode == "normal"
            if self.mode == "every-other" and rec["id"] == "0x0200":
                self.location_count += 1
                answer = self.location_count % 2 == 1
            elif self.mode == "every-other":
                answer = True
            if answer:
                self.answer(rec)
        if self.mode.startswith("close-after"):
            n = int(self.mode.split()[1])
            if rec["id"] in ("0x0102", "0x0200"):
                self.answer(rec)
            if self.frames_in >= n:
                self.log("close", reason=self.mode)
                self.close()

    def close(self):
        if self.conn is not None:
            try:
                self.conn.close()
            except OSError:
                pass
        self.conn = None
        self.rx = b""

    # ---- commands ----
    def command_content(self, words):
        msg = words[0]
        a = words[1:]
        if msg == "8103":
            items = []
            for w in a:
                k, _, v = w.partition("=")
                if k == "ip":
                    items.append((0x13, v.encode()))
                elif k == "port":
                    items.append((0x18, int(v).to_bytes(4, "big")))
                elif k == "ping":
                    items.append((0x27, int(v).to_bytes(4, "big")))
            body = bytes([len(items)]) + b"".join(
                pid.to_bytes(4, "big") + bytes([len(v)]) + v for pid, v in items)
            return self.content(0x8103, body)
        if msg == "8103-raw":
            return self.content(0x8103, bytes.fromhex(a[0]))
        if msg in ("8104", "8105"):
            return self.content(int(msg, 16), b"" if msg == "8104" else b"\x04")
        if msg == "8801":
            return self.content(0x8801, bytes([int(a[0])]) + bytes(11))
        if msg == "9101":
            ip = b"127.0.0.1"
            typ = int(a[1]) if len(a) > 1 else 0
            body = bytes([len(ip)]) + ip + (6000).to_bytes(2, "big") + (0).to_bytes(2, "big") + \
                bytes([int(a[0]), typ, 0])
            return self.content(0x9101, body)
        if msg == "9102":
            close = int(a[1]) if len(a) > 1 else 0
            return self.content(0x9102, bytes([int(a[0]), 0, close, 0]))
        if msg == "9201":
            ip = b"127.0.0.1"
            body = bytes([len(ip)]) + ip + (6001).to_bytes(2, "big") + (0).to_bytes(2, "big") + \
                bytes([int(a[0]), 0, 0, 0, 0]) + local_now_bcd() + local_now_bcd()
            return self.content(0x9201, body)
        if msg == "9205":
            body = bytes([int(a[0])]) + bcd(a[1]) + bcd(a[2]) + bytes(8) + b"\x00\x00\x00"
            return self.content(0x9205, body)
        if msg == "9206":
            def lp(s):
                return bytes([len(s)]) + s
            body = lp(b"127.0.0.1") + (21).to_bytes(2, "big") + lp(b"user") + lp(b"secret") + \
                lp(b"/upload") + bytes([int(a[0])]) + local_now_bcd() + local_now_bcd()
            return self.content(0x9206, body)
        if msg == "9998":
            text = " ".join(a).encode("utf-8")
            return self.content(0x9998, b"\x00" + len(text).to_bytes(2, "big") + text)
        if msg == "9999":
            host, user, pw, path = (s.encode() for s in a[:4])
            typ = int(a[4]) if len(a) > 4 else 0
            body = bytes([len(host)]) + host + (21).to_bytes(2, "big") + bytes([typ]) + \
                bytes([len(user)]) + user + bytes([len(pw)]) + pw + bytes([len(path)]) + path
            return self.content(0x9999, body)
        raise ValueError(f"unknown message {msg}")

    def control(self, line):
        words = line.split()
        if not words:
            return
        verb = words[0]
        try:
            if verb == "mode":
                self.mode = " ".join(words[1:])
                self.log("mode", mode=self.mode)
            elif verb == "hint":
                self.hint = words[1] == "on"
            elif verb == "close":
                self.log("close", reason="control")
                self.close()
            elif verb == "raw":
                self.send_bytes(bytes.fromhex("".join(words[1:])), "raw")
            elif verb == "send":
                self.send_bytes(frame(self.command_content(words[1:])), words[1])
            elif verb == "bad":
                c = self.command_content(words[1:])
                self.send_bytes(frame(c[:12] + c[12:][:max(0, len(c) - 12) // 3]), "bad " + words[1])
            elif verb == "badcheck":
                c = self.command_content(words[1:])
                f = b"\x7e" + escape(c + bytes([xor(c) ^ 0x55])) + b"\x7e"
                self.send_bytes(f, "badcheck " + words[1])
            elif verb == "two":
                self.send_bytes(frame(self.command_content([words[1]])) +
                                frame(self.command_content([words[2]])), "two")
            elif verb == "split":
                f = frame(self.command_content(words[1:]))
                half = len(f) // 2
                self.send_bytes(f[:half], "split-1 " + words[1])
                time.sleep(0.3)
                self.send_bytes(f[half:], "split-2 " + words[1])
            else:
                self.log("control-error", line=line)
        except (ValueError, IndexError) as e:
            self.log("control-error", line=line, reason=str(e))

    # ---- loop ----
    def serve(self, host):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((host, self.port))
        ls.listen(4)
        ctl_path = os.path.join(self.root, "sim", "jt808_platform.ctl")
        if os.path.exists(ctl_path):
            os.unlink(ctl_path)
        os.mkfifo(ctl_path, 0o600)
        ctl = os.open(ctl_path, os.O_RDONLY | os.O_NONBLOCK)
        keep = os.open(ctl_path, os.O_WRONLY | os.O_NONBLOCK)  # noqa: F841 (keeps the FIFO open)
        ctl_buf = b""
        self.log("start", port=self.port, mode=self.mode)
        with open(os.path.join(self.root, "sim", "jt808_platform.ready"), "w") as f:
            f.write(str(os.getpid()))
        while True:
            fds = [ls, ctl] + ([self.conn] if self.conn is not None else [])
            r, _, _ = select.select(fds, [], [], 0.5)
            if ls in r:
                c, addr = ls.accept()
                if self.conn is not None:
                    self.log("replaced", peer=str(addr))
                    self.close()
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.conn = c
                self.frames_in = 0
                self.log("connect", peer=f"{addr[0]}:{addr[1]}")
            if ctl in r:
                ctl_buf += os.read(ctl, 4096)
                while b"\n" in ctl_buf:
                    line, ctl_buf = ctl_buf.split(b"\n", 1)
                    self.control(line.decode("utf-8", "replace").strip())
            if self.conn is not None and self.conn in r:
                try:
                    data = self.conn.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.log("disconnect")
                    self.close()
                else:
                    self.on_bytes(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    run = sub.add_parser("run", help="listen for the device")
    run.add_argument("root")
    run.add_argument("--host", default="127.0.0.1")
    run.add_argument("--port", type=int, default=6808)
    run.add_argument("--mode", default="normal")
    run.add_argument("--hint", action="store_true", help="add the clock hint to the answers")
    run.add_argument("--journal", default=None)
    ctl = sub.add_parser("ctl", help="send one control line to a running platform")
    ctl.add_argument("root")
    ctl.add_argument("command", nargs="+")
    a = ap.parse_args()
    if a.cmd == "ctl":
        send_control(a.root, "jt808_platform", " ".join(a.command))
        return
    root = os.path.abspath(a.root)
    os.makedirs(os.path.join(root, "sim"), exist_ok=True)
    journal = a.journal or os.path.join(root, "sim", "jt808_platform.jsonl")
    Platform(root, a.port, a.mode, a.hint, journal).serve(a.host)


if __name__ == "__main__":
    main()
