#!/usr/bin/python3
"""Device API status request against nginx serving the same body.

Starts the real QOR_SSR on a fresh simulated root (device API on a free
loopback port) and nginx (Debian's package, one worker, keep-alive off, its own
prefix and configuration in a temporary folder, a free loopback port), then asks
both for /api/GetStatus/GetDeviceStatus, in alternating rounds:

- with this script's own client, one connection at a time;
- with the C client (build/<dir>/bench/http_load: one new connection per
  request, threads as concurrent clients) at 1, 8 and 64 clients.

Prints requests per second and the median and 99th percentile latency of each,
with the number of runs and the spread, and the ratios; for the C client also
the CPU per request of the threads that serve (the device API's reading and
handler threads, nginx's worker), steadier than times on a shared machine. Both servers are
stopped by pid at the end.

    bench/device_api_vs_nginx.py [--bin build/default/QOR_SSR] [--requests 4000]
                                 [--load build/default/bench/http_load] [--clients 1,8,64]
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
PATH = "/api/GetStatus/GetDeviceStatus"
# Both servers answer with the status body the device gives at start-up (its
# values may change during the run, its length does not): a whole reply ends so.
BODY_END = "}\n"
REQUEST = b"GET " + PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one(port):
    """One request on a new connection; (seconds, reply)."""
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(REQUEST)
        chunks = []
        while True:
            b = s.recv(4096)
            if not b:
                break
            chunks.append(b)
    finally:
        s.close()
    return time.perf_counter() - t0, b"".join(chunks)


def wait_ready(port, deadline_s=30):
    """The body of the first whole reply, or None."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            _, r = one(port)
            if r.startswith(b"HTTP/1.1 200") and r.endswith(BODY_END.encode()):
                return r.split(b"\r\n\r\n", 1)[1]
        except OSError:
            pass
        time.sleep(0.2)
    return None


def stop(proc, sig=signal.SIGTERM):
    if proc and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def python_client(servers, n, rounds):
    """One connection at a time from this script, alternating rounds."""
    lat = {k: [] for k in servers}
    wall = {k: 0.0 for k in servers}
    bad = {k: 0 for k in servers}
    per_round = n // rounds
    for _ in range(10):  # warm-up
        for p in servers.values():
            one(p)
    for _ in range(rounds):
        for name, port in servers.items():
            t0 = time.perf_counter()
            for _ in range(per_round):
                dt, reply = one(port)
                lat[name].append(dt)
                if not reply.endswith(b"}\n"):
                    bad[name] += 1
            wall[name] += time.perf_counter() - t0

    print("Python client, one connection at a time")
    print(f"{'server':24} {'requests':>8} {'req/s':>9} {'median us':>10} {'p10 us':>7} {'p90 us':>7} "
          f"{'p99 us':>8} {'bad':>4}")
    medians = {}
    for name in servers:
        xs = sorted(lat[name])
        q = lambda f: xs[min(len(xs) - 1, int(len(xs) * f))]  # noqa: E731
        medians[name] = statistics.median(xs)
        print(f"{name:24} {len(xs):8d} {len(xs) / wall[name]:9.0f} {medians[name] * 1e6:10.0f} "
              f"{q(0.10) * 1e6:7.0f} {q(0.90) * 1e6:7.0f} {q(0.99) * 1e6:8.0f} {bad[name]:4d}")
    names = list(servers)
    if len(names) == 2 and medians[names[1]] > 0:
        print(f"RATIO {names[0]} / {names[1]} = {medians[names[0]] / medians[names[1]]:.2f}x "
              f"(median latency; {rounds} alternating rounds)")


def cpu_ns(tasks):
    """Nanoseconds on a CPU (schedstat) of the given /proc task folders."""
    total = 0
    for t in tasks:
        try:
            with open(os.path.join(t, "schedstat")) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def serving_tasks(app_pid, nginx_pid):
    """The threads that serve each side: the device API's reading and handler
    threads (not the rest of the application), nginx's worker."""
    app = []
    for tid in os.listdir(f"/proc/{app_pid}/task"):
        with open(f"/proc/{app_pid}/task/{tid}/comm") as f:
            if f.read().startswith("http_api"):
                app.append(f"/proc/{app_pid}/task/{tid}")
    with open(f"/proc/{nginx_pid}/task/{nginx_pid}/children") as f:
        workers = [f"/proc/{w}/task/{w}" for w in f.read().split()]
    return app, workers


def spread(xs):
    xs = sorted(xs)
    return statistics.median(xs), xs[0], xs[-1]


def c_client(load, servers, clients, total, rounds, tasks):
    """The C client at each concurrency, the servers alternating round by round;
    `tasks` names the /proc task folders of each server whose CPU is counted."""
    for c in clients:
        per_client = max(1, total // rounds // c)
        runs = {k: [] for k in servers}
        pooled = {}  # every latency of every run, one file per server
        for k in servers:
            fd, pooled[k] = tempfile.mkstemp(prefix="qor-load-")
            os.close(fd)
        for name, port in servers.items():  # warm-up
            subprocess.run([load, str(port), PATH, str(c), "5"], stdout=subprocess.DEVNULL, check=False)
        for _ in range(rounds):
            for name, port in servers.items():
                t0 = cpu_ns(tasks[name])
                out = subprocess.run([load, str(port), PATH, str(c), str(per_client), "}\\n",
                                      pooled[name]],
                                     stdout=subprocess.PIPE, check=True).stdout.decode().split()
                r = {out[i]: float(out[i + 1]) for i in range(0, len(out) - 1, 2)}
                r["cpu_us"] = (cpu_ns(tasks[name]) - t0) / 1e3 / max(1, r["requests"])
                runs[name].append(r)
        print(f"\nC client, {c} concurrent client(s), new connection per request: "
              f"{rounds} alternating runs of {per_client * c} requests each (median of runs, min..max)")
        print(f"{'server':24} {'req/s':>9} {'min..max':>15} {'median us':>10} {'p99 us':>8} "
              f"{'min..max':>15} {'cpu us/req':>10} {'bad':>4}")
        med = {}
        for name in servers:
            rps = spread([r["rps"] for r in runs[name]])
            p50 = spread([r["median_us"] for r in runs[name]])
            p99 = spread([r["p99_us"] for r in runs[name]])
            cpu = spread([r["cpu_us"] for r in runs[name]])
            bad = sum(int(r["bad"]) for r in runs[name])
            # The 99th percentile of all runs' requests together: steadier than
            # any one run's, whose p99 rests on its ten slowest requests.
            with open(pooled[name]) as f:
                samples = sorted(float(x) for x in f)
            os.unlink(pooled[name])
            all99 = samples[int(0.99 * (len(samples) - 1))]
            med[name] = (rps[0], p50[0], p99[0], cpu[0], all99)
            print(f"{name:24} {rps[0]:9.0f} {rps[1]:7.0f}..{rps[2]:<7.0f} {p50[0]:10.0f} {p99[0]:8.0f} "
                  f"{p99[1]:7.0f}..{p99[2]:<7.0f} {cpu[0]:10.1f} {bad:4d}   p99 of all {len(samples)}: "
                  f"{all99:.0f} us")
        (ours, o), (theirs, t) = list(med.items())
        print(f"RATIO {ours} / {theirs} at {c} client(s): rate {o[0] / t[0]:.2f}x, "
              f"median latency {o[1] / t[1]:.2f}x, p99 {o[2] / t[2]:.2f}x "
              f"(p99 of all runs' requests {o[4] / t[4]:.2f}x), "
              f"serving CPU per request {o[3] / max(t[3], 1e-9):.2f}x ({rounds} runs each)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.environ.get("QOR_BIN", os.path.join(SOURCE, "build", "default", "QOR_SSR")))
    ap.add_argument("--requests", type=int, default=4000, help="requests per server (bounded)")
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--load", default=None, help="the C client (default: beside --bin)")
    ap.add_argument("--clients", default="1,8,64", help="concurrent C clients per case")
    ap.add_argument("--c-requests", type=int, default=6000,
                    help="C client requests per server and case (bounded)")
    ap.add_argument("--c-rounds", type=int, default=6)
    ap.add_argument("--no-python", action="store_true", help="only the C client")
    a = ap.parse_args()
    n = max(100, min(a.requests, 50000))
    a.bin = os.path.abspath(a.bin)
    if a.load is None:
        a.load = os.path.join(os.path.dirname(a.bin), "bench", "http_load")

    work = tempfile.mkdtemp(prefix="qor-bench-api-")
    os.chmod(work, 0o755)  # nginx's worker runs as an unprivileged user
    app = nginx = None
    try:
        # The application on a fresh root.
        api_port = free_port()
        root = os.path.join(work, "root")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "sim", "provision.py"), root,
                        f"--settings=device_api.port={api_port}"], check=True)
        env = dict(os.environ, QOR_ROOT=root, TZ="UTC",
                   PATH=os.path.join(SOURCE, "sim", "bin") + os.pathsep + os.environ.get("PATH", ""))
        app_out = open(os.path.join(work, "app-stdout.txt"), "wb")
        app = subprocess.Popen([a.bin], env=env, cwd=root, stdout=app_out, stderr=subprocess.STDOUT)
        body = wait_ready(api_port)
        if body is None:
            print("device API did not answer", file=sys.stderr)
            return 1

        # nginx with its own prefix: one worker, no keep-alive, no access log.
        ng_port = free_port()
        prefix = os.path.join(work, "nginx")
        html = os.path.join(prefix, "html")
        os.makedirs(os.path.join(html, "api", "GetStatus"))
        os.makedirs(os.path.join(prefix, "logs"))
        with open(os.path.join(html, "api", "GetStatus", "GetDeviceStatus"), "wb") as f:
            f.write(body)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path {prefix}/tmp_body;
  server {{
    listen 127.0.0.1:{ng_port};
    root {html};
    default_type application/json;
  }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-p", prefix, "-c", conf], stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(work, "nginx-stderr.txt"), "wb"))

        if wait_ready(ng_port) != body:
            print("nginx did not answer", file=sys.stderr)
            with open(os.path.join(work, "nginx-stderr.txt"), errors="replace") as f:
                sys.stderr.write(f.read())
            return 1

        servers = {"device API (QOR_SSR)": api_port, "nginx 1 worker": ng_port}
        if not a.no_python:
            python_client(servers, n, a.rounds)
        if os.access(a.load, os.X_OK):
            clients = [max(1, min(int(c), 128)) for c in a.clients.split(",") if c.strip()]
            app_tasks, nginx_tasks = serving_tasks(app.pid, nginx.pid)
            tasks = {"device API (QOR_SSR)": app_tasks, "nginx 1 worker": nginx_tasks}
            c_client(a.load, servers, clients, max(100, min(a.c_requests, 100000)), max(1, a.c_rounds),
                     tasks)
        else:
            print(f"no C client at {a.load}: build the bench targets", file=sys.stderr)
        return 0
    finally:
        stop(nginx, signal.SIGQUIT)
        stop(app)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
