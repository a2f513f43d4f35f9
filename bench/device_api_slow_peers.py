#!/usr/bin/python3
"""Device API status request while many other connections are silent or slow.

Starts the real QOR_SSR on a fresh simulated root (device API on a free loopback
port), opens --peers connections that say nothing or send one byte of a request
now and then, and keeps them open (each is opened again when the server answers
it after its 2 s) while the display unit's status request is asked --requests
times, one at a time. Prints the median and 99th percentile latency of the
status request. The application is stopped by pid at the end.

    bench/device_api_slow_peers.py [--bin build/default/QOR_SSR] [--peers 64] [--requests 300]
"""
import argparse
import os
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
REQUEST = b"GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
DRIBBLE = b"GET /api/GetInfo/GetGnssInfo HTTP/1.1\r\nX-Slow: " + b"s" * 200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(port):
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(REQUEST)
        got = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            got += b
    assert got.startswith(b"HTTP/1.1 200 OK"), got[:80]
    return time.perf_counter() - t0


def slow_peers(port, n, stop):
    """n connections kept open: half silent, half dribbling one byte every 100 ms."""
    sel = selectors.DefaultSelector()
    state = {}

    def open_one(i):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setblocking(False)
        state[s] = [i, 0]
        sel.register(s, selectors.EVENT_READ)

    for i in range(n):
        open_one(i)
    last = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            i = state.pop(s)[0]
            sel.unregister(s)
            s.close()
            open_one(i)  # answered after its time ran out: stay at n open
        if time.monotonic() - last >= 0.1:
            last = time.monotonic()
            for s, st in state.items():
                if st[0] % 2 == 1 and st[1] < len(DRIBBLE):
                    try:
                        s.send(DRIBBLE[st[1]:st[1] + 1])
                        st[1] += 1
                    except OSError:
                        pass
    for s in list(state):
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(SOURCE, "build", "default", "QOR_SSR"))
    ap.add_argument("--peers", type=int, default=64)
    ap.add_argument("--requests", type=int, default=300)
    a = ap.parse_args()

    root = tempfile.mkdtemp(prefix="qor-bench-slow-")
    port = free_port()
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "sim", "provision.py"), root, "--settings",
                    f"device_api.port={port}"], check=True)
    env = dict(os.environ, QOR_ROOT=root, TZ="UTC",
               PATH=os.path.join(SOURCE, "sim", "bin") + os.pathsep + os.environ.get("PATH", ""))
    out = open(os.path.join(root, "app-stdout.txt"), "wb")
    app = subprocess.Popen([os.path.abspath(a.bin)], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=root)
    stop = threading.Event()
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                status(port)
                break
            except (OSError, AssertionError):
                if time.monotonic() > deadline:
                    sys.exit("device API did not come up")
                time.sleep(0.2)
        t = threading.Thread(target=slow_peers, args=(port, a.peers, stop))
        t.start()
        time.sleep(1.0)  # the peers are open and the first ones dribbling
        lat = sorted(status(port) for _ in range(a.requests))
        stop.set()
        t.join()
        p99 = lat[min(len(lat) - 1, int(0.99 * len(lat)))]
        print(f"status request with {a.peers} silent/dribbling connections open: "
              f"median {statistics.median(lat) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
              f"max {lat[-1] * 1000:.1f} ms ({len(lat)} requests)")
    finally:
        stop.set()
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(timeout=5)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        out.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
