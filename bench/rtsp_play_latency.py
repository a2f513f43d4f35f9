#!/usr/bin/python3
"""Time from a viewer's PLAY to its first decodable picture, over RTSP.

A small RTSP client of its own (OPTIONS, DESCRIBE, SETUP with RTP over the
RTSP connection, PLAY) timestamps the PLAY request and reads the RTP packets
until the first IDR access unit is complete (its last packet carries the
marker bit). That access unit (parameter sets and IDR slice) is what a decoder
needs for its first picture; the first one is handed to ffprobe to show that it
decodes. Streams video0 and video1 are measured in turn, each viewer a new
connection.

    bench/rtsp_play_latency.py --bin build/default/QOR_SSR [--runs 10]
    bench/rtsp_play_latency.py --url rtsp://127.0.0.1:554/video0 --url ...
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_cpu  # noqa: E402  (starts the application the same way)


class Rtsp:
    def __init__(self, url, timeout=10):
        m = re.match(r"rtsp://([^/:]+):(\d+)/(.*)$", url)
        self.url = url
        self.sock = socket.create_connection((m.group(1), int(m.group(2))), timeout=timeout)
        self.buf = b""
        self.cseq = 0
        self.session = None

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("server closed the connection")
        self.buf += chunk

    def _response(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
        n = int(m.group(1)) if m else 0
        while len(rest) < n:
            self._fill()
            head, _, rest = self.buf.partition(b"\r\n\r\n")
        self.buf = rest[n:]
        return head.decode(), rest[:n].decode()

    def request(self, method, url, headers=""):
        self.cseq += 1
        extra = f"Session: {self.session}\r\n" if self.session else ""
        self.sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{extra}{headers}\r\n".encode())

    def call(self, method, url, headers=""):
        self.request(method, url, headers)
        head, body = self._response()
        if not head.startswith("RTSP/1.0 200"):
            raise RuntimeError(f"{method}: {head.splitlines()[0]}")
        return head, body

    def packet(self):
        """The next interleaved RTP packet of channel 0."""
        while True:
            while len(self.buf) < 4:
                self._fill()
            if self.buf[0:1] != b"$":  # an RTSP reply (PLAY) in between
                self._response()
                continue
            ch, n = self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
            while len(self.buf) < 4 + n:
                self._fill()
            pkt, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
            if ch == 0:
                return pkt


def nal_units(payload):
    """(type, bytes or None, starts) of the NAL units in one H.264 RTP payload."""
    t = payload[0] & 0x1F
    if t == 24:  # STAP-A
        out, i = [], 1
        while i + 2 <= len(payload):
            n = struct.unpack(">H", payload[i:i + 2])[0]
            nal = payload[i + 2:i + 2 + n]
            out.append((nal[0] & 0x1F, nal, True))
            i += 2 + n
        return out
    if t == 28:  # FU-A
        start = payload[1] & 0x80
        inner = payload[1] & 0x1F
        head = bytes([(payload[0] & 0xE0) | inner]) if start else b""
        return [(inner, head + payload[2:], bool(start))]
    return [(t, payload, True)]


def play_to_first_idr(url, timeout=10):
    c = Rtsp(url, timeout)
    try:
        c.call("OPTIONS", url)
        head, sdp = c.call("DESCRIBE", url, "Accept: application/sdp\r\n")
        base = re.search(r"Content-Base:\s*(\S+)", head).group(1)
        control = re.search(r"a=control:(stream=\d+)", sdp).group(1)
        head, _ = c.call("SETUP", base + control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        c.session = re.search(r"Session:\s*([^;\r\n]+)", head).group(1).strip()
        t0 = time.perf_counter()
        c.request("PLAY", base)
        annexb, in_idr = b"", False
        while True:
            pkt = c.packet()
            cc = pkt[0] & 0x0F
            off = 12 + 4 * cc
            if pkt[0] & 0x10:
                off += 4 + 4 * struct.unpack(">H", pkt[off + 2:off + 4])[0]
            marker = pkt[1] & 0x80
            for t, nal, starts in nal_units(pkt[off:]):
                if t == 5:
                    in_idr = True
                if t in (5, 7, 8):
                    annexb += (b"\x00\x00\x00\x01" if starts else b"") + nal
            if in_idr and marker:
                return time.perf_counter() - t0, annexb
    finally:
        try:
            c.request("TEARDOWN", url)
        except OSError:
            pass
        c.sock.close()


def decodes(annexb):
    d = tempfile.mkdtemp(prefix="qor-idr-")
    try:
        path = os.path.join(d, "idr.h264")
        with open(path, "wb") as f:
            f.write(annexb)
        r = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                            "stream=width,height,nb_read_frames", "-of", "csv=p=0", path],
                           capture_output=True, text=True, timeout=30)
        return r.returncode == 0 and r.stdout.strip().endswith(",1"), r.stdout.strip()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(media_cpu.SOURCE_DIR, "build", "default", "QOR_SSR"))
    ap.add_argument("--url", action="append", help="measure these streams instead of starting the application")
    ap.add_argument("--runs", type=int, default=10, help="viewers per stream")
    ap.add_argument("--fhd", action="store_true")
    a = ap.parse_args()

    proc, root = None, None
    urls = a.url
    if not urls:
        root = tempfile.mkdtemp(prefix="qor-bench-play-")
        proc, urls = media_cpu.start_app(a.bin, root, a.fhd)
        time.sleep(3)
    try:
        for url in urls:
            times, checked = [], None
            for _ in range(a.runs):
                dt, au = play_to_first_idr(url)
                times.append(dt * 1000)
                if checked is None:
                    checked = decodes(au)
                time.sleep(0.3)
            ok, info = checked
            print(f"{url}: PLAY -> first IDR picture complete: min {min(times):.0f} ms, "
                  f"median {statistics.median(times):.0f} ms, max {max(times):.0f} ms over {len(times)} viewers; "
                  f"decodes: {'yes' if ok else 'NO'} ({info})", flush=True)
    finally:
        if proc is not None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
        if root is not None:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
