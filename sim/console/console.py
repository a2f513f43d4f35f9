#!/usr/bin/python3
"""Browser console of the simulated board: one page that shows the device as
the display unit and a technician see it (login screen, summaries, prompts,
live pictures, GNSS track, records, journals, event log) and drives the
lesson and every peer. A peer like sim/display_unit.py: it uses only the
device API, the live video, the broker, the files the peers journal and the
peers' own controls.

  console.py --root sim-root [--port 8800] [--api-port 8080] [--video-port 8081]
             [--rtsp-port 554] [--backend-port 8000] [--broker-port 5672]
             [--broker-dir DIR --broker-definitions FILE]

Listens on 127.0.0.1 only and prints "console: http://127.0.0.1:PORT/" once
it serves. The page is updated by server-sent events (/events). Secrets of
the board (broker, FTP, RTSP and Wi-Fi passwords) never reach the page: every
text sent is masked against them. Standard library and Debian's python3-pika
only; live pictures are decoded by ffmpeg.
"""
import argparse
import configparser
import json
import os
import re
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, SIM)
from actions import Actions  # noqa: E402
from display_unit import Device  # noqa: E402
from hub import Hub  # noqa: E402
from watchers import BrokerWatch, DeviceWatch, FileWatch, LiveVideo  # noqa: E402

STATIC = os.path.join(HERE, "static")
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".png": "image/png"}
# The sim broker's own account when the settings file names none (as
# scripts/start-broker.sh creates it and the device uses it).
BROKER_USER_DEFAULT = "admin"
BROKER_PASSWORD_DEFAULT = "795318q!"
SECRET_KEYS = {("broker", "password"), ("ftp", "password"), ("rtsp", "password"),
               ("wifi", "ap_passphrase"), ("wifi", "sta_password")}


def read_settings(root):
    cp = configparser.ConfigParser(interpolation=None, inline_comment_prefixes=(";", "#"))
    try:
        with open(os.path.join(root, "customer/Desktop/settings.ini"), encoding="utf-8") as f:
            cp.read_file(f)
    except (OSError, configparser.Error):
        pass
    return cp


def secrets_of(root, cp, extra=()):
    """Every secret the board or its peers hold, longest first."""
    found = set(s for s in extra if s)
    for sec, key in SECRET_KEYS:
        v = cp.get(sec, key, fallback="").strip()
        if v:
            found.add(v)
    try:
        with open(os.path.join(root, "sim/wifi_networks.json"), encoding="utf-8") as f:
            for net in json.load(f):
                if net.get("psk"):
                    found.add(net["psk"])
    except (OSError, ValueError):
        pass
    for name in ("QOR_SIM_FTP_PASSWORD", "QOR_BROKER_PASSWORD"):
        if os.environ.get(name):
            found.add(os.environ[name])
    return sorted((s for s in found if len(s) >= 3), key=len, reverse=True)


def make_redactor(secrets):
    if not secrets:
        return lambda text: text
    forms = set()
    for s in secrets:
        forms.add(s)
        forms.add(json.dumps(s, ensure_ascii=False)[1:-1])  # as it sits inside a JSON text
    # Whole words only: a short network key inside a longer number (an ICCID)
    # is no leak, and masking it would garble what the device reports.
    rx = re.compile(r"(?<![0-9A-Za-z])(?:" + "|".join(re.escape(f) for f in sorted(forms, key=len, reverse=True))
                    + r")(?![0-9A-Za-z])")
    return lambda text: rx.sub("***", text)


class Config:
    def __init__(self, a):
        self.root = os.path.abspath(a.root)
        self.backend_port = a.backend_port
        self.broker_port = a.broker_port
        self.broker_dir = a.broker_dir
        self.broker_definitions = a.broker_definitions
        self.last_student = ""


class Console:
    def __init__(self, a):
        self.cfg = Config(a)
        cp = read_settings(self.cfg.root)
        broker_user = cp.get("broker", "user", fallback="").strip() or BROKER_USER_DEFAULT
        broker_password = cp.get("broker", "password", fallback="").strip() or \
            os.environ.get("QOR_BROKER_PASSWORD") or BROKER_PASSWORD_DEFAULT
        self.redact = make_redactor(secrets_of(self.cfg.root, cp, [broker_password]))
        self.hub = Hub(self.redact)
        self.stop = threading.Event()
        self.device = Device("127.0.0.1", a.api_port, 30)
        self.actions = Actions(self.hub, self.device, self.cfg)
        self.videos = {
            "cam0": LiveVideo("cam0", self.stop, rtsp_url=f"rtsp://127.0.0.1:{a.rtsp_port}/video0"),
            "cam1": LiveVideo("cam1", self.stop, rtsp_url=f"rtsp://127.0.0.1:{a.rtsp_port}/video1"),
            "live": LiveVideo("live", self.stop, http_port=a.video_port),
        }
        self.threads = [DeviceWatch(self.hub, self.device, self.stop).run,
                        BrokerWatch(self.hub, "127.0.0.1", a.broker_port, broker_user, broker_password,
                                    self.stop).run,
                        FileWatch(self.hub, self.cfg.root, self.stop).run,
                        self.cards_loop]
        self.threads += [v.run for v in self.videos.values()]

    def cards_loop(self):
        """The cards the stand-in backend knows (a login button each)."""
        while not self.stop.is_set():
            try:
                self.hub.state("cards", self.actions.backend_cards())
                self.stop.wait(10)
            except (OSError, ValueError):
                self.stop.wait(2)

    def start(self):
        for fn in self.threads:
            threading.Thread(target=fn, daemon=True).start()

    def video_status(self):
        return {k: {"frames": v.frames, "updated": v.updated} for k, v in self.videos.items()}


def handler_for(console):
    root = console.cfg.root
    audio = os.path.join(root, "sim/audio")

    class Handler(BaseHTTPRequestHandler):
        server_version = "qor-sim-console"
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet: the page polls pictures
            pass

        def send_body(self, code, ctype, body, extra=()):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def not_found(self):
            self.send_body(404, "text/plain; charset=utf-8", b"not found\n")

        def do_GET(self):
            parts = urlsplit(self.path)
            path = parts.path
            if path == "/":
                path = "/index.html"
            if path == "/events":
                return self.events()
            if path.startswith("/live/"):
                v = console.videos.get(path[len("/live/"):].removesuffix(".jpg"))
                jpeg = v.latest() if v else None
                return self.send_body(200, "image/jpeg", jpeg) if jpeg else self.not_found()
            if path == "/video-status":
                return self.send_body(200, "application/json", json.dumps(console.video_status()).encode())
            if path.startswith("/picture/"):
                name = path[len("/picture/"):]
                data = (console.actions.avatars.get(name[len("avatar_"):]) if name.startswith("avatar_")
                        else console.actions.pictures.get(name))
                return self.send_body(200, "image/jpeg", data) if data else self.not_found()
            if path == "/session-file":
                return self.session_file(parse_qs(parts.query).get("p", [""])[0])
            if path.startswith("/prompt/"):
                name = path[len("/prompt/"):]
                if not re.fullmatch(r"ao\d+_\d+\.wav", name):
                    return self.not_found()
                return self.file(os.path.join(audio, name), "audio/wav")
            name = path.lstrip("/")
            if re.fullmatch(r"[a-z_]+\.(html|js|css|png)", name):
                return self.file(os.path.join(STATIC, name), TYPES[os.path.splitext(name)[1]])
            return self.not_found()

        def file(self, full, ctype):
            try:
                with open(full, "rb") as f:
                    data = f.read()
            except OSError:
                return self.not_found()
            self.send_body(200, ctype, data)

        def session_file(self, rel):
            """A picture of a session folder (the verification pictures, login
            and logout pictures); nothing outside customer/storage/qor."""
            base = os.path.realpath(os.path.join(root, "customer/storage/qor"))
            full = os.path.realpath(os.path.join(root, rel))
            if not full.startswith(base + os.sep) or not full.lower().endswith(".jpg"):
                return self.not_found()
            return self.file(full, "image/jpeg")

        def do_POST(self):
            if urlsplit(self.path).path != "/action":
                return self.not_found()
            # Only the page itself acts: another site open in the same browser
            # can neither send JSON here without a preflight nor pass as this origin.
            origin = self.headers.get("Origin")
            own = {f"http://127.0.0.1:{self.server.server_address[1]}", f"http://localhost:{self.server.server_address[1]}"}
            if not self.headers.get("Content-Type", "").startswith("application/json") or \
                    (origin is not None and origin not in own):
                return self.send_body(403, "application/json", b'{"ok": false, "error": "not from the console page"}')
            n = int(self.headers.get("Content-Length") or 0)
            try:
                req = json.loads(self.rfile.read(n).decode("utf-8")) if 0 < n <= 65536 else None
                if not isinstance(req, dict):
                    raise ValueError("expected a JSON object")
                console.actions.run(req)
            except (ValueError, KeyError, TypeError) as e:
                return self.send_body(400, "application/json",
                                      json.dumps({"ok": False, "error": console.redact(str(e))}).encode())
            self.send_body(202, "application/json", b'{"ok": true}')

        def events(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream; charset=utf-8")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            items, seq = console.hub.snapshot()
            try:
                while not console.stop.is_set():
                    out = []
                    for _, name, text in items:
                        out.append(f"event: {name}\ndata: {text}\n\n")
                    out.append(": keep-alive\n\n" if not items else "")
                    self.wfile.write("".join(out).encode("utf-8"))
                    self.wfile.flush()
                    items, seq = console.hub.wait_after(seq, 15.0)
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass

    return Handler


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", default=os.environ.get("QOR_SIM_ROOT", "sim-root"), help="root of the simulated board")
    ap.add_argument("--port", type=int, default=8800, help="the console's port on 127.0.0.1 (0: any free one)")
    ap.add_argument("--port-file", help="write the port here once serving")
    ap.add_argument("--api-port", type=int, default=8080, help="device API port")
    ap.add_argument("--video-port", type=int, default=8081, help="HTTP live video port")
    ap.add_argument("--rtsp-port", type=int, default=554, help="the device's RTSP port")
    ap.add_argument("--backend-port", type=int, default=8000, help="stand-in backend port")
    ap.add_argument("--broker-port", type=int, default=5672, help="sim broker's AMQP port")
    ap.add_argument("--broker-dir", help="the sim broker's folder (scripts/start-broker.sh), for stop/start")
    ap.add_argument("--broker-definitions", help="the definitions the broker starts with")
    a = ap.parse_args(argv)

    console = Console(a)
    server = ThreadingHTTPServer(("127.0.0.1", a.port), handler_for(console))
    server.daemon_threads = True
    console.start()
    port = server.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, a.port_file)
    print(f"console: http://127.0.0.1:{port}/", flush=True)

    def on_term(*_):
        console.stop.set()
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    try:
        server.serve_forever(poll_interval=0.5)
    finally:
        console.stop.set()
        server.server_close()
        for v in console.videos.values():
            v.end()
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
