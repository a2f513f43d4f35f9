#!/usr/bin/python3
"""Firmware FTP server of the simulated board (pyftpdlib), on loopback.

  ftp_server.py --dir FOLDER [--port 2121] [--user sm6] [--password RT8391]
                [--populate] [--rate BYTES_PER_S] [--port-file F] [--record F]

Serves FOLDER to one account (read only). With --populate the folder gets the
firmware set the device's update is tried against (existing files are kept):

  QOR_SSR105, QOR_SSR105.hash   good camera-unit program and its digest
  QOR_SSD45.zip, .hash          good display-unit package (lib/ and ui/)
  QOR_SSR106, .hash             digest followed by a newline (must not match)
  QOR_SSR107, .hash             the server reports a wrong size for it
  QOR_SSR108                    no digest file
  QOR_SSR109.hash               digest of a program that is not there

The size the server reports for a file can be overridden in FOLDER/sizes.json
({"QOR_SSR107": 123}). --rate throttles every download (a stalled
transfer). Every command received is appended to --record as one JSON line
({"cmd": "RETR", "arg": "QOR_SSR105"}; the password is never recorded).

Debian's python3 with python3-pyftpdlib.
"""
import argparse
import hashlib
import io
import json
import logging
import os
import sys
import zipfile

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def program_bytes(version):
    """A small shell program standing in for the camera unit's application."""
    text = f"#!/bin/sh\n# QOR_SSR simulated program {version}\necho QOR_SSR {version}\n"
    return text.encode() + bytes((i * 7 + len(version)) % 251 for i in range(64 * 1024))


def display_package():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("lib/libqor_ui.so", b"QOR-SIM display library SSD45\n")
        z.writestr("ui/index.html", "<html><body>QOR SSD45</body></html>\n")
    return buf.getvalue()


def write_new(folder, name, data):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)


def digest(data):
    return hashlib.sha256(data).hexdigest().encode()


def populate(folder):
    os.makedirs(folder, exist_ok=True)
    good = program_bytes("SSR105")
    write_new(folder, "QOR_SSR105", good)
    write_new(folder, "QOR_SSR105.hash", digest(good))
    pkg = display_package()
    write_new(folder, "QOR_SSD45.zip", pkg)
    write_new(folder, "QOR_SSD45.zip.hash", digest(pkg))
    nl = program_bytes("SSR106")
    write_new(folder, "QOR_SSR106", nl)
    write_new(folder, "QOR_SSR106.hash", digest(nl) + b"\n")
    wrong = program_bytes("SSR107")
    write_new(folder, "QOR_SSR107", wrong)
    write_new(folder, "QOR_SSR107.hash", digest(wrong))
    sizes_path = os.path.join(folder, "sizes.json")
    if not os.path.exists(sizes_path):
        with open(sizes_path, "w") as f:
            json.dump({"QOR_SSR107": len(wrong) + 7}, f)
    write_new(folder, "QOR_SSR108", program_bytes("SSR108"))
    write_new(folder, "QOR_SSR109.hash", digest(program_bytes("SSR109")))


def make_handler(folder, record, rate):
    class Handler(FTPHandler):
        banner = "sim firmware server ready"

        def pre_process_command(self, line, cmd, arg):
            if record:
                shown = "***" if cmd == "PASS" else (arg or "")
                with open(record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"cmd": cmd, "arg": shown}) + "\n")
            return super().pre_process_command(line, cmd, arg)

        def ftp_SIZE(self, path):
            try:
                with open(os.path.join(folder, "sizes.json")) as f:
                    sizes = json.load(f)
            except (OSError, ValueError):
                sizes = {}
            name = os.path.basename(path)
            if name in sizes and self.fs.isfile(self.fs.realpath(path)):
                self.respond("213 %d" % int(sizes[name]))
                return
            return super().ftp_SIZE(path)

    if rate > 0:
        class Slow(ThrottledDTPHandler):
            pass
        Slow.write_limit = rate  # what the server sends
        Handler.dtp_handler = Slow
    return Handler


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", required=True, help="folder served (the server's root)")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=2121, help="port (0: any free port)")
    ap.add_argument("--user", default="sm6")
    ap.add_argument("--password", default=os.environ.get("QOR_SIM_FTP_PASSWORD", "RT8391"),
                    help="password (default: $QOR_SIM_FTP_PASSWORD, else RT8391)")
    ap.add_argument("--populate", action="store_true", help="add the firmware set to the folder")
    ap.add_argument("--rate", type=int, default=0, help="bytes per second of every download")
    ap.add_argument("--port-file", help="write the port here once listening")
    ap.add_argument("--record", help="append every command as one JSON line to this file")
    ap.add_argument("--quiet", action="store_true", help="log warnings only")
    a = ap.parse_args(argv)
    logging.basicConfig(level=logging.WARNING if a.quiet else logging.INFO)

    folder = os.path.abspath(a.dir)
    if a.populate:
        populate(folder)
    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, folder, perm="elr")
    handler = make_handler(folder, a.record, a.rate)
    handler.authorizer = auth
    handler.passive_ports = None
    server = FTPServer((a.host, a.port), handler)
    port = server.address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, a.port_file)
    print(f"sim FTP server on {a.host}:{port}, folder {folder}", flush=True)
    try:
        server.serve_forever(timeout=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
