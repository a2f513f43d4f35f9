#!/usr/bin/python3
"""Viewers joining and leaving one RTSP stream while the machine is busy.

Each joining viewer is a real client (ffmpeg over RTSP/TCP, decoding key frames
only) that stops after its first decoded key frame; the time from its start to
that picture is taken. Meanwhile other viewers leave abruptly (killed while
watching) or stall (a client that sets up, plays and then never reads its
connection, as a viewer on a dead network link does), and --burners processes
keep the cores busy. Prints per stream how many viewers got a picture, within
one second and at all, and the spread of the times.

    bench/rtsp_churn.py --bin build/default/QOR_SSR [--viewers 40] [--burners 2]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_cpu  # noqa: E402  (starts the application the same way)
from rtsp_play_latency import Rtsp, play_to_first_idr  # noqa: E402

import re  # noqa: E402

BURN = "import time\nend = time.monotonic() + {secs}\nwhile time.monotonic() < end:\n    pass\n"


def burners(n, secs):
    return [subprocess.Popen([sys.executable, "-c", BURN.format(secs=secs)]) for _ in range(n)]


def stalled_viewer(url):
    """A viewer that sets up and plays, then never reads: its socket fills."""
    c = Rtsp(url)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.call("OPTIONS", url)
    head, sdp = c.call("DESCRIBE", url, "Accept: application/sdp\r\n")
    base = re.search(r"Content-Base:\s*(\S+)", head).group(1)
    control = re.search(r"a=control:(stream=\d+)", sdp).group(1)
    head, _ = c.call("SETUP", base + control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
    c.session = re.search(r"Session:\s*([^;\r\n]+)", head).group(1).strip()
    c.request("PLAY", base)
    return c


def key_frame_viewer(url, limit):
    """ffmpeg decoding key frames only, stopping at the first one."""
    return subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                             "-analyzeduration", "0", "-probesize", "32", "-skip_frame", "nokey", "-i", url,
                             "-frames:v", "1", "-f", "null", "-"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def timed_viewer(url, limit, out):
    """PLAY to the first complete IDR access unit, by the bench's own client."""
    def run():
        try:
            out.append(play_to_first_idr(url, timeout=limit)[0])
        except (OSError, EOFError, RuntimeError, AttributeError):
            out.append(None)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def churn(url, viewers, stalled_every, killed_every, limit, gap, raw):
    """Runs the churn on one stream. [(seconds or None)] per joining ffmpeg
    viewer; the PLAY -> IDR times of as many own-client viewers go to `raw`."""
    times, stalled, watching = [], [], []
    pending, threads = [], []
    try:
        for i in range(viewers):
            threads.append(timed_viewer(url, limit, raw))
            if stalled_every and i % stalled_every == 0:
                try:
                    stalled.append(stalled_viewer(url))
                except (OSError, EOFError, RuntimeError, AttributeError):
                    pass  # refused or too slow to set up: no stalled viewer this time
            if killed_every and i % killed_every == 1:
                # A viewer that watches for a moment and is then killed (no TEARDOWN).
                watching.append(subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport",
                                                  "tcp", "-i", url, "-f", "null", "-"]))
            if len(watching) > 1:
                watching.pop(0).send_signal(signal.SIGKILL)
            pending.append((time.monotonic(), key_frame_viewer(url, limit)))
            time.sleep(gap)
            still = []
            for t0, p in pending:
                if p.poll() is None and time.monotonic() - t0 < limit:
                    still.append((t0, p))
                    continue
                if p.poll() is None:
                    p.kill()
                    p.wait()
                    times.append(None)
                else:
                    times.append(time.monotonic() - t0 if p.returncode == 0 else None)
            pending = still
        for t0, p in pending:
            try:
                p.wait(timeout=max(0.1, limit - (time.monotonic() - t0)))
                times.append(time.monotonic() - t0 if p.returncode == 0 else None)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                times.append(None)
        for t in threads:
            t.join(limit + 5)
    finally:
        for w in watching:
            w.kill()
            w.wait()
        for c in stalled:
            c.sock.close()
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(media_cpu.SOURCE_DIR, "build", "default", "QOR_SSR"))
    ap.add_argument("--viewers", type=int, default=40, help="joining viewers per stream")
    ap.add_argument("--burners", type=int, default=2, help="busy processes beside the application")
    ap.add_argument("--stalled-every", type=int, default=8, help="a stalled viewer every N joins (0: none)")
    ap.add_argument("--killed-every", type=int, default=3, help="a viewer killed while watching every N joins")
    ap.add_argument("--limit", type=float, default=15.0, help="seconds a viewer waits for its picture")
    ap.add_argument("--gap", type=float, default=0.5, help="seconds between joins")
    ap.add_argument("--streams", type=int, default=2, help="streams to churn, from video0 (1 or 2)")
    ap.add_argument("--nice", type=int, default=0, help="run the application at this niceness (a busier machine)")
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="qor-bench-churn-")
    binary = a.bin
    if a.nice:
        binary = os.path.join(root, "nice-app.sh")
        with open(binary, "w") as f:
            f.write(f"#!/bin/sh\nexec nice -n {a.nice} {os.path.abspath(a.bin)}\n")
        os.chmod(binary, 0o755)
    proc, urls = media_cpu.start_app(binary, root, False)
    print(f"{a.viewers} joins per stream {a.gap} s apart, a stalled viewer every {a.stalled_every}, a killed one "
          f"every {a.killed_every}, {a.burners} busy processes", flush=True)
    load = []
    try:
        time.sleep(3)
        load = burners(a.burners, a.viewers * a.gap * a.streams + 2 * a.limit + 30)
        for url in urls[:a.streams]:
            raw = []
            t = churn(url, a.viewers, a.stalled_every, a.killed_every, a.limit, a.gap, raw)
            for what, v in (("ffmpeg start -> first decoded key frame", t), ("PLAY -> first complete IDR", raw)):
                got = [x for x in v if x is not None]
                fast = [x for x in got if x <= 1.0]
                spread = (f"median {statistics.median(got) * 1000:.0f} ms, p90 "
                          f"{sorted(got)[int(0.9 * (len(got) - 1))] * 1000:.0f} ms, max {max(got) * 1000:.0f} ms"
                          if got else "no picture at all")
                print(f"{url}: {what}: {len(got)}/{len(v)} viewers got one, {len(fast)} within 1 s; {spread}",
                      flush=True)
    finally:
        for b in load:
            b.kill()
            b.wait()
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
