#!/usr/bin/python3
"""Cellular modem with GNSS receiver of the simulated board.

Holds the other end of the modem's serial line (a pseudo-terminal linked at
<root>/dev/ttyUSB1) and answers the AT commands the application uses, echo
included: AT, ATE0/ATE1, AT+CGNSSPWR?/=1, AT+CGPSHOT, AT+CAGPS, AT+CMGF=1,
AT+CMGD=<i>[,4], AT+CGNSSINFO, AT+CGSN, AT+CICCID, AT+COPS=3,0, AT+COPS?,
AT+CPSI?, AT+CMGR=<i>, AT+CMGS="<number>" (text entry after "> ", ended by
Ctrl-Z to send or ESC to cancel).

It plays a GNSS scenario: "yard" (default) drives laps of a driving-school yard
in Hanoi and cycles moving -> stopped -> fix lost -> fix back; "moving",
"stopped" and "nofix" hold one state. Dates and times are the host's UTC.

Control (while it runs), one line each, e.g. `modem.py ctl ROOT sms +84901234567 Xin chào`
or `echo "scenario stopped" > ROOT/sim/modem.ctl`:
  scenario yard|moving|stopped|nofix
  sms <from-number> <text...>        an SMS arrives (stored in the lowest free slot)
  fault none|silent|garbage|gnss-never-ready
  signal lte <rsrp dBm> | wcdma <rscp dBm> | gsm <rssi 0-31> | none
  operator <name...>
  echo on|off
Journal: ROOT/sim/modem.jsonl (every command received, every SMS sent).
"""
import argparse
import math
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serial_peer import SerialPeer, send_control  # noqa: E402

YARD_LAT, YARD_LON = 21.0285, 105.8542
# The lap: a 180 m x 90 m rectangle (in degrees at this latitude).
LAP_DLAT = 90.0 / 111320.0
LAP_DLON = 180.0 / (111320.0 * math.cos(math.radians(YARD_LAT)))
YARD_PHASES = [("moving", 30.0), ("stopped", 15.0), ("nofix", 10.0), ("moving", 30.0)]


class Modem:
    def __init__(self, peer, args):
        self.peer = peer
        self.echo = True
        self.fault = args.fault
        self.scenario = args.scenario
        self.scenario_start = time.monotonic()
        self.imei = args.imei
        self.iccid = args.iccid
        self.operator = args.operator
        self.net = ("lte", -86)
        self.gnss_on = False
        self.cmgf = 0
        self.inbox = {}  # slot -> (sender, text, stamp)
        self.mr = 0
        self.line = b""
        self.sms_to = None  # set while a text is being entered
        self.sms_text = b""
        self.distance = 0.0  # metres driven along the lap
        self.last_move = time.monotonic()

    # ---- GNSS scenario --------------------------------------------------
    def state(self):
        if self.scenario != "yard":
            return self.scenario
        t = (time.monotonic() - self.scenario_start) % sum(d for _, d in YARD_PHASES)
        for name, d in YARD_PHASES:
            if t < d:
                return name
            t -= d
        return "moving"

    def position(self, moving, kmh):
        now = time.monotonic()
        if moving:
            self.distance += (now - self.last_move) * kmh / 3.6
        self.last_move = now
        perim = 2 * (180.0 + 90.0)
        s = self.distance % perim
        if s < 180:
            fx, fy, course = s / 180, 0.0, 90.0
        elif s < 270:
            fx, fy, course = 1.0, (s - 180) / 90, 0.0
        elif s < 450:
            fx, fy, course = 1 - (s - 270) / 180, 1.0, 270.0
        else:
            fx, fy, course = 0.0, 1 - (s - 450) / 90, 180.0
        return YARD_LAT + fy * LAP_DLAT, YARD_LON + fx * LAP_DLON, course

    def cgnssinfo(self):
        st = self.state()
        if not self.gnss_on or st == "nofix":
            self.position(False, 0)
            return "+CGNSSINFO: ,,,,,,,,,,,,,,,"
        kmh = 18.0 if st == "moving" else 0.0
        lat, lon, course = self.position(st == "moving", kmh)
        now = time.gmtime()
        return ("+CGNSSINFO: 3,08,04,02,03,%.6f,N,%.6f,E,%s,%s.0,12.5,%.1f,%.1f,1.2,0.8,0.9,17" %
                (lat, lon, time.strftime("%d%m%y", now), time.strftime("%H%M%S", now), kmh / 1.852, course))

    # ---- network --------------------------------------------------------
    def cpsi(self):
        kind, v = self.net
        if kind == "lte":
            return f"+CPSI: LTE,Online,452-04,0x2F1B,27446593,256,EUTRAN-BAND3,1300,5,5,-9,{v},-62,14"
        if kind == "wcdma":
            return f"+CPSI: WCDMA,Online,452-04,0x1234,5678,WCDMA IMT 2000,100,10700,0,-5,{v},30,40,0"
        if kind == "gsm":
            return f"+CPSI: GSM,Online,452-04,0x1234,5678,100,{v},0,40-40"
        return "+CPSI: NO SERVICE,Online"

    # ---- line handling --------------------------------------------------
    def reply(self, text):
        if self.fault == "silent":
            return
        self.peer.send(text.encode("utf-8"))

    def on_bytes(self, data):
        if self.fault == "silent":
            self.peer.journal("bytes-ignored", size=len(data))
            return
        if self.fault == "garbage":
            self.peer.send(bytes(random.randrange(256) for _ in range(random.randint(50, 1500))))
            return
        for b in data:
            c = bytes([b])
            if self.sms_to is not None:
                self.text_byte(c)
                continue
            if c == b"\r":
                cmd = self.line.decode("utf-8", "replace")
                self.line = b""
                if cmd.strip():
                    self.command(cmd.strip())
            elif c != b"\n" and len(self.line) < 4096:
                self.line += c

    def text_byte(self, c):
        if c == b"\x1a":
            text = self.sms_text.decode("utf-8", "replace")
            self.mr = (self.mr + 1) % 256
            self.peer.journal("sms-sent", to=self.sms_to, text=text, mr=self.mr)
            self.sms_to, self.sms_text = None, b""
            self.reply(f"\r\n+CMGS: {self.mr}\r\n\r\nOK\r\n")
        elif c == b"\x1b":
            self.peer.journal("sms-cancelled", to=self.sms_to)
            self.sms_to, self.sms_text = None, b""
            self.reply("\r\nOK\r\n")
        else:
            self.sms_text += c
            if self.echo:
                self.peer.send(c)

    def command(self, cmd):
        self.peer.journal("command", command=cmd)
        if self.echo:
            self.reply(cmd + "\r")
        up = cmd.upper()
        ok = "\r\nOK\r\n"
        if up == "AT":
            self.reply(ok)
        elif up in ("ATE0", "ATE1"):
            self.echo = up == "ATE1"
            self.reply(ok)
        elif up == "AT+CGNSSPWR?":
            self.reply(f"\r\n+CGNSSPWR: {1 if self.gnss_on else 0}\r\n{ok}")
        elif up == "AT+CGNSSPWR=1":
            if self.fault == "gnss-never-ready":
                self.reply(ok)
            else:
                self.gnss_on = True
                self.reply(ok + "\r\n+CGNSSPWR: READY!\r\n")
        elif up in ("AT+CGPSHOT", "AT+CMGF=1", "AT+COPS=3,0"):
            if up == "AT+CMGF=1":
                self.cmgf = 1
            self.reply(ok)
        elif up == "AT+CAGPS":
            self.reply(ok + "\r\n+CAGPS: success.\r\n")
        elif up == "AT+CGNSSINFO":
            self.reply(f"\r\n{self.cgnssinfo()}\r\n{ok}")
        elif up == "AT+CGSN":
            self.reply(f"\r\n{self.imei}\r\n{ok}")
        elif up == "AT+CICCID":
            self.reply(f"\r\n+ICCID: {self.iccid}\r\n{ok}")
        elif up == "AT+COPS?":
            self.reply(f'\r\n+COPS: 0,0,"{self.operator}",7\r\n{ok}')
        elif up == "AT+CPSI?":
            self.reply(f"\r\n{self.cpsi()}\r\n{ok}")
        elif up.startswith("AT+CMGR="):
            slot = _int(up[8:])
            if slot in self.inbox:
                sender, text, stamp = self.inbox[slot]
                self.reply(f'\r\n+CMGR: "REC UNREAD","{sender}","","{stamp}"\r\n{text}\r\n{ok}')
            else:
                self.reply("\r\n+CMS ERROR: 321\r\n")
        elif up.startswith("AT+CMGD="):
            args = up[8:].split(",")
            if len(args) > 1 and args[1].strip() == "4":
                self.inbox.clear()
            else:
                self.inbox.pop(_int(args[0]), None)
            self.reply(ok)
        elif up.startswith("AT+CMGS="):
            number = cmd[8:].strip().strip('"')
            self.sms_to, self.sms_text = number, b""
            self.reply("\r\n> ")
        else:
            self.reply("\r\nERROR\r\n")

    # ---- control ----------------------------------------------------------
    def control(self, text):
        word, _, rest = text.partition(" ")
        rest = rest.strip()
        if word == "scenario" and rest in ("yard", "moving", "stopped", "nofix"):
            self.scenario, self.scenario_start = rest, time.monotonic()
        elif word == "sms":
            sender, _, body = rest.partition(" ")
            slot = 1
            while slot in self.inbox:
                slot += 1
            stamp = time.strftime("%y/%m/%d,%H:%M:%S+28", time.gmtime(time.time() + 25200))
            self.inbox[slot] = (sender, body, stamp)
            self.reply(f'\r\n+CMTI: "SM",{slot}\r\n')
        elif word == "fault" and rest in ("none", "silent", "garbage", "gnss-never-ready"):
            self.fault = rest
        elif word == "signal":
            parts = rest.split()
            self.net = ("none", 0) if not parts or parts[0] == "none" else (parts[0], int(parts[1]))
        elif word == "operator" and rest:
            self.operator = rest
        elif word == "echo":
            self.echo = rest != "off"
        else:
            raise ValueError(f"unknown control command: {text}")


def _int(s):
    try:
        return int(s.strip())
    except ValueError:
        return -1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    run = sub.add_parser("run", help="hold the modem line of a root")
    run.add_argument("root")
    run.add_argument("--device", default="/dev/ttyUSB1")
    run.add_argument("--scenario", default="yard", choices=["yard", "moving", "stopped", "nofix"])
    run.add_argument("--fault", default="none", choices=["none", "silent", "garbage", "gnss-never-ready"])
    run.add_argument("--imei", default="867584030123456")
    run.add_argument("--iccid", default="89840480000123456789")
    run.add_argument("--operator", default="Viettel")
    ctl = sub.add_parser("ctl", help="send one control line to a running modem")
    ctl.add_argument("root")
    ctl.add_argument("command", nargs="+")
    a = ap.parse_args()
    if a.mode == "ctl":
        send_control(a.root, "modem", " ".join(a.command))
        return
    peer = SerialPeer(a.root, a.device, "modem")
    modem = Modem(peer, a)
    peer.journal("start", device=a.device, scenario=a.scenario, fault=a.fault)
    peer.serve(modem.on_bytes, modem.control)


if __name__ == "__main__":
    main()
