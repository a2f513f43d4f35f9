#!/usr/bin/python3
"""Session report export, each side in a fresh process on the same database.

Builds one 10-hour session (3600 GNSS rows, 120 verification rows with 640x360
camera-like JPEG pictures) under a private root with `bench_export_make`,
then runs, alternately and each as a new process, the device's exporter
(`bench_export_once <root> <folder>`) and bench/export_openpyxl.py on it.
Prints for each side the wall time of the whole process and of the export
itself (as the process measured it), with runs, median and p10..p90, and the
ratios of the medians. The root is removed at the end.

    bench/export_fresh.py [--build build/default] [--runs 9]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def spread(xs):
    xs = sorted(xs)
    q = lambda f: xs[int(f * (len(xs) - 1))]  # noqa: E731
    return statistics.median(xs), q(0.10), q(0.90)


def timed(cmd):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    whole = time.perf_counter() - t0
    if r.returncode != 0:
        sys.stderr.write(r.stderr.decode(errors="replace"))
        raise SystemExit("failed: " + " ".join(cmd))
    export_wall, export_cpu = (float(x) for x in r.stdout.split()[:2])
    return whole, export_wall, export_cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "default"))
    ap.add_argument("--runs", type=int, default=9, help="runs of each side (bounded)")
    a = ap.parse_args()
    runs = max(3, min(a.runs, 50))
    once = os.path.join(os.path.abspath(a.build), "bench", "bench_export_once")
    make = os.path.join(os.path.abspath(a.build), "bench", "bench_export_make")
    made = subprocess.run([make], stdout=subprocess.PIPE, check=True).stdout.split()
    root, folder = made[0].decode(), made[1].decode()
    try:
        sides = {
            "device (libxlsxwriter)": [once, root, folder],
            "openpyxl": ["/usr/bin/python3", os.path.join(HERE, "export_openpyxl.py"), folder,
                         os.path.join(root, "openpyxl_report.xlsx")],
        }
        # One unmeasured run of each: the page cache holds the database and pictures.
        for cmd in sides.values():
            timed(cmd)
        res = {k: ([], [], []) for k in sides}
        for _ in range(runs):
            for name, cmd in sides.items():
                for lst, v in zip(res[name], timed(cmd)):
                    lst.append(v * 1000)
        print(f"{'side':24} {'runs':>4} {'process ms':>11} {'p10..p90':>15} {'export ms':>10} "
              f"{'p10..p90':>15} {'export cpu ms':>13}")
        med = {}
        for name, (whole, exp, cpu) in res.items():
            mw, w10, w90 = spread(whole)
            me, e10, e90 = spread(exp)
            mc, _, _ = spread(cpu)
            med[name] = (mw, me, mc)
            print(f"{name:24} {len(whole):4d} {mw:11.1f} {w10:7.1f}..{w90:<7.1f} {me:10.1f} "
                  f"{e10:7.1f}..{e90:<7.1f} {mc:13.1f}")
        ours, theirs = med["device (libxlsxwriter)"], med["openpyxl"]
        print(f"RATIO openpyxl / device = {theirs[0] / ours[0]:.2f}x whole process, "
              f"{theirs[1] / ours[1]:.2f}x export only, {theirs[2] / ours[2]:.2f}x export CPU "
              f"(medians of {runs} alternating runs, each a fresh process)")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
