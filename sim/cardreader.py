#!/usr/bin/python3
"""RFID card reader of the simulated board.

Holds the other end of the reader's serial line (a pseudo-terminal linked at
<root>/dev/ttyS1). Frames to the device: 0x88, command (1 = card code follows,
2 and 3 = status), the code as text, 0x0A 0x0D. Frames from the device (write a
code to the card on the reader): 0x88, n+3, 0x01, n bytes of text, "*"; the
reader writes the card and reports it again with its new code.

Control (while it runs), one line each, e.g. `cardreader.py ctl ROOT swipe GV0001`
or `echo "swipe HV0042" > ROOT/sim/cardreader.ctl`:
  swipe <code>      a card is put on the reader: status frame 3, then the code
  card <code>       the code frame alone
  status <n>        a status frame with command n
  corrupt <code>    a card frame with a wrong start byte
  partial <code>    only the first half of a card frame
  noise <n>         n bytes of noise without a frame end
Journal: ROOT/sim/cardreader.jsonl (frames sent, write frames received).
"""
import argparse
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serial_peer import SerialPeer, send_control  # noqa: E402

END = b"\x0a\x0d"


def card_frame(code):
    return b"\x88\x01" + code.encode("utf-8") + END


def status_frame(n):
    return bytes([0x88, n & 0xFF]) + END


class Reader:
    def __init__(self, peer):
        self.peer = peer
        self.rx = b""

    def send(self, kind, data):
        self.peer.journal("sent", kind=kind, hex=data.hex())
        self.peer.send(data)

    def on_bytes(self, data):
        self.rx += data
        while True:
            start = self.rx.find(b"\x88")
            if start < 0:
                self.rx = b""
                return
            self.rx = self.rx[start:]
            if len(self.rx) < 2:
                return
            total = self.rx[1] + 2
            if len(self.rx) < total:
                return
            frame, self.rx = self.rx[:total], self.rx[total:]
            if total >= 4 and frame[2] == 0x01 and frame[-1:] == b"*":
                text = frame[3:-1].decode("utf-8", "replace")
                self.peer.journal("write", text=text, hex=frame.hex())
                time.sleep(0.2)  # the card is written, then read again
                self.send("status", status_frame(3))
                self.send("card", card_frame(text))
            else:
                self.peer.journal("bad-write", hex=frame.hex())

    def control(self, text):
        word, _, arg = text.partition(" ")
        arg = arg.strip()
        if word == "swipe" and arg:
            self.send("status", status_frame(3))
            time.sleep(0.05)
            self.send("card", card_frame(arg))
        elif word == "card" and arg:
            self.send("card", card_frame(arg))
        elif word == "status":
            self.send("status", status_frame(int(arg)))
        elif word == "corrupt" and arg:
            self.send("corrupt", b"\x87\x01" + arg.encode("utf-8") + END)
        elif word == "partial" and arg:
            f = card_frame(arg)
            self.send("partial", f[: len(f) // 2])
        elif word == "noise":
            n = int(arg or "300")
            self.send("noise", bytes(random.choice(b"ABCDEFGH0123456789") for _ in range(n)))
        else:
            raise ValueError(f"unknown control command: {text}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    run = sub.add_parser("run", help="hold the card reader line of a root")
    run.add_argument("root")
    run.add_argument("--device", default="/dev/ttyS1")
    ctl = sub.add_parser("ctl", help="send one control line to a running reader")
    ctl.add_argument("root")
    ctl.add_argument("command", nargs="+")
    a = ap.parse_args()
    if a.mode == "ctl":
        send_control(a.root, "cardreader", " ".join(a.command))
        return
    peer = SerialPeer(a.root, a.device, "cardreader")
    reader = Reader(peer)
    peer.journal("start", device=a.device)
    peer.serve(reader.on_bytes, reader.control)


if __name__ == "__main__":
    main()
