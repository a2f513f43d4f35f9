#!/usr/bin/python3
"""Firmware services of the display unit, for the simulated board.

  display_unit_peer.py [--host 127.0.0.1] [--transfer-port 8091] [--command-port 8090]
                       [--record F] [--store DIR] [--push ok|refuse|drop]
                       [--command ok|drop] [--port-file F]

Two HTTP services as the display unit has them:
  POST /api/TransferFile?Path=...   multipart upload of the frontend package
  POST /api/command                 JSON {"cmd": "..."}, the shell chain to run
Each request is appended to --record as one JSON line: the push with its
path, field name, file name, size and SHA-256 (the file is kept in --store as
the path's base name), the command with its JSON body. Nothing is ever run.

Failure modes (at start, or POST /_sim/mode {"push": "refuse"} to either
port): push "refuse" answers 500, "drop" closes the connection without an
answer (a unit that is rebooting); command "drop" the same for the command.
--port-file gets "TRANSFER COMMAND" once both listen (ports 0: any free).

Standard library only (Debian's /usr/bin/python3).
"""
import argparse
import hashlib
import json
import os
import sys
import threading
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Peer:
    def __init__(self, record, store, push, command):
        self.record, self.store = record, store
        self.mode = {"push": push, "command": command}
        self.lock = threading.Lock()

    def journal(self, entry):
        if not self.record:
            return
        with self.lock, open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def parse_multipart(content_type, body):
    msg = BytesParser(policy=HTTP).parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    if msg.is_multipart():
        for part in msg.iter_parts():
            parts.append((part.get_param("name", header="content-disposition"), part.get_filename(),
                          part.get_payload(decode=True) or b""))
    return parts


def make_handler(peer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "sim-display-unit"

        def log_message(self, fmt, *args):
            pass

        def answer(self, code, obj):
            data = json.dumps(obj).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def drop(self):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

        def do_POST(self):
            url = urlsplit(self.path)
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n > 0 else b""
            if url.path == "/_sim/mode":
                try:
                    peer.mode.update({k: v for k, v in json.loads(body).items() if k in peer.mode})
                except ValueError:
                    return self.answer(400, {"error": "bad mode"})
                return self.answer(200, peer.mode)
            if url.path == "/api/TransferFile":
                return self.on_transfer(url, body)
            if url.path == "/api/command":
                return self.on_command(body)
            return self.answer(404, {"error": "no such service"})

        def on_transfer(self, url, body):
            path = parse_qs(url.query).get("Path", [""])[0]
            parts = parse_multipart(self.headers.get("Content-Type", ""), body)
            entry = {"service": "transfer", "path": path, "mode": peer.mode["push"], "parts": []}
            for name, filename, data in parts:
                entry["parts"].append({"name": name, "filename": filename, "size": len(data),
                                       "sha256": hashlib.sha256(data).hexdigest()})
                if peer.store and filename and peer.mode["push"] == "ok":
                    os.makedirs(peer.store, exist_ok=True)
                    with open(os.path.join(peer.store, os.path.basename(path) or "upload.bin"), "wb") as f:
                        f.write(data)
            peer.journal(entry)
            if peer.mode["push"] == "drop":
                return self.drop()
            if peer.mode["push"] == "refuse":
                return self.answer(500, {"status": 0, "message": "refused"})
            return self.answer(200, {"status": 1, "message": "ok"})

        def on_command(self, body):
            try:
                doc = json.loads(body)
            except ValueError:
                doc = None
            peer.journal({"service": "command", "body": body.decode("utf-8", "replace"), "json": doc,
                          "mode": peer.mode["command"]})
            if peer.mode["command"] == "drop":
                return self.drop()
            return self.answer(200, {"status": 1, "message": "rebooting"})

    return Handler


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--transfer-port", type=int, default=8091)
    ap.add_argument("--command-port", type=int, default=8090)
    ap.add_argument("--record", help="append every request as one JSON line to this file")
    ap.add_argument("--store", help="keep pushed files in this folder")
    ap.add_argument("--push", choices=("ok", "refuse", "drop"), default="ok")
    ap.add_argument("--command", choices=("ok", "drop"), default="ok")
    ap.add_argument("--port-file", help='write "TRANSFER COMMAND" here once listening')
    a = ap.parse_args(argv)

    peer = Peer(a.record, a.store, a.push, a.command)
    servers = []
    for port in (a.transfer_port, a.command_port):
        s = ThreadingHTTPServer((a.host, port), make_handler(peer))
        s.daemon_threads = True
        servers.append(s)
    ports = [s.server_address[1] for s in servers]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{ports[0]} {ports[1]}")
        os.replace(tmp, a.port_file)
    print(f"sim display unit: transfer on {a.host}:{ports[0]}, command on {a.host}:{ports[1]}", flush=True)
    threading.Thread(target=servers[0].serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    try:
        servers[1].serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        for s in servers:
            s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
