#!/usr/bin/python3
"""Whole-application CPU and resident memory on the simulated board.

Starts QOR_SSR on a fresh root (both simulated cameras, free ports), lets it
settle, then samples /proc/<pid>/stat (utime + stime of all its threads) and
VmRSS of /proc/<pid>/status once a second for the measuring period. Runs each
chosen case in turn:

  idle      no viewer
  viewers   one RTSP viewer per stream (ffmpeg copying the stream, TCP)

    bench/media_cpu.py --bin build/default/QOR_SSR [--seconds 60] [--fhd] [--cases idle,viewers]

CPU is given in percent of one core (100 = one core busy).
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
URL_RX = re.compile(r"rtsp://[^\s/]+:(\d+)/(video\d)")
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_app(binary, root, fhd):
    rtsp_port, video_port = free_port(), free_port()
    subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "sim", "provision.py"), root,
                    "--settings", f"rtsp.port={rtsp_port}", "--settings", f"video.http_port={video_port}"],
                   check=True, stdout=subprocess.DEVNULL)
    feature = os.path.join(root, "customer/Desktop/feature")
    os.makedirs(feature, exist_ok=True)
    with open(os.path.join(feature, "camera_resolution.txt"), "w") as f:
        f.write("1" if fhd else "0")
    env = dict(os.environ, QOR_ROOT=root, TZ="UTC",
               PATH=os.path.join(SOURCE_DIR, "sim", "bin") + os.pathsep + os.environ.get("PATH", ""))
    out = open(os.path.join(root, "app-stdout.txt"), "wb")
    proc = subprocess.Popen([os.path.abspath(binary)], env=env, cwd=root, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(os.path.join(root, "app-stdout.txt"), errors="replace") as f:
            found = URL_RX.findall(f.read())
        if len(found) >= 2:
            return proc, [f"rtsp://127.0.0.1:{p}/{n}" for p, n in found[:2]]
        if proc.poll() is not None:
            break
        time.sleep(0.2)
    proc.kill()
    sys.exit("the application did not print its stream URLs")


def measure(pid, seconds):
    t0, c0 = time.monotonic(), cpu_ticks(pid)
    rss = []
    while time.monotonic() - t0 < seconds:
        time.sleep(1)
        rss.append(rss_kib(pid))
    t1, c1 = time.monotonic(), cpu_ticks(pid)
    return 100.0 * (c1 - c0) / TICK / (t1 - t0), sum(rss) / len(rss), max(rss)


def run_case(binary, case, seconds, settle, fhd):
    root = tempfile.mkdtemp(prefix="qor-bench-media-")
    viewers = []
    proc = None
    try:
        proc, urls = start_app(binary, root, fhd)
        if case == "viewers":
            for u in urls:
                viewers.append(subprocess.Popen(["ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp", "-i", u,
                                                 "-c", "copy", "-f", "null", "-"], stdin=subprocess.DEVNULL))
        time.sleep(settle)
        for v in viewers:
            if v.poll() is not None:
                sys.exit(f"a viewer ended early (status {v.returncode})")
        return measure(proc.pid, seconds)
    finally:
        for v in viewers:
            v.send_signal(signal.SIGINT)
            try:
                v.wait(timeout=5)
            except subprocess.TimeoutExpired:
                v.kill()
        if proc is not None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(SOURCE_DIR, "build", "default", "QOR_SSR"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--settle", type=float, default=10, help="seconds after start before measuring")
    ap.add_argument("--fhd", action="store_true", help="FULL HD pipeline files (camera_resolution 1)")
    ap.add_argument("--cases", default="idle,viewers")
    a = ap.parse_args()
    res = "FULL HD" if a.fhd else "HD"
    print(f"{'case':<10} {'resolution':<10} {'CPU % of one core':>18} {'RSS avg MiB':>12} {'RSS max MiB':>12}")
    for case in a.cases.split(","):
        cpu, rss_avg, rss_max = run_case(a.bin, case, a.seconds, a.settle, a.fhd)
        print(f"{case:<10} {res:<10} {cpu:>18.1f} {rss_avg / 1024:>12.1f} {rss_max / 1024:>12.1f}", flush=True)


if __name__ == "__main__":
    main()
