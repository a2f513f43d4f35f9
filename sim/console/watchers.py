"""What the console watches on the simulated board, each in a thread of its
own that reports to the hub: the device API's summaries, the broker's
records, the session database, the journals and logs the peers and the board
write, the voice prompts played, and the live pictures of the cameras."""
import glob
import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.dirname(HERE)
sys.path.insert(0, SIM)
from voice_capture import played_prompts  # noqa: E402


def loop(stop, period, fn, what):
    """Calls fn every `period` s until `stop` is set; a failure is reported
    once per kind and the loop goes on (a peer may be down for a while)."""
    last_err = None
    while not stop.is_set():
        try:
            fn()
            last_err = None
        except Exception as e:  # noqa: BLE001 (a watcher never dies)
            text = f"{what}: {type(e).__name__}: {e}"
            if text != last_err:
                print("console:", text, flush=True)
                last_err = text
        stop.wait(period)


class DeviceWatch:
    """Polls the device API as the display unit does: the status flags, the
    real-time summary (with the GNSS state and the warning playing) every
    second, the non-real-time summary every few seconds."""

    def __init__(self, hub, device, stop):
        self.hub, self.dev, self.stop = hub, device, stop
        self.track = []  # (lat, lng) of the session, in order
        self.session_id = ""
        self.ticks = 0

    def poll(self):
        rt = self.dev.request("SummaryData/RealTimeData", timeout=5)
        if not isinstance(rt.json, dict):
            raise OSError(f"real-time summary not JSON (HTTP {rt.code})")
        self.hub.state("realtime", rt.json)
        gps = rt.json.get("gps", {})
        if self.ticks % 5 == 0:
            nrt = self.dev.request("SummaryData/NonRealTimeData", timeout=5)
            if isinstance(nrt.json, dict):
                self.hub.state("nonrealtime", nrt.json)
                sid = nrt.json.get("session", {}).get("id", "")
                if sid != self.session_id:
                    self.session_id = sid
                    if sid:
                        self.track = []
        self.ticks += 1
        if gps.get("status") == 1 and (gps.get("lat") or gps.get("lng")):
            p = [round(gps["lat"], 6), round(gps["lng"], 6)]
            if not self.track or self.track[-1] != p:
                self.track.append(p)
                del self.track[:-2000]
        self.hub.state("track", {"session": self.session_id, "points": self.track})

    def run(self):
        loop(self.stop, 1.0, self.poll, "device API")


class BrokerWatch:
    """Every GNSS and verification record as it reaches the broker: a queue
    of the console's own (exclusive, removed when the console ends) bound to
    the exchange with the sim queue's keys, so the sim queue "qor.sim" stays
    whole for amqp-consume."""

    EXCHANGE = "tracking.fleetyard"
    KEYS = ("qor.gps", "qor.authen")

    def __init__(self, hub, host, port, user, password, stop):
        self.hub, self.stop = hub, stop
        self.host, self.port, self.user, self._password = host, port, user, password

    def consume(self):
        import pika  # Debian's python3-pika
        params = pika.ConnectionParameters(
            host=self.host, port=self.port, credentials=pika.PlainCredentials(self.user, self._password),
            connection_attempts=1, socket_timeout=5, blocked_connection_timeout=5, heartbeat=30)
        conn = pika.BlockingConnection(params)
        self.hub.state("broker", {"connected": True})
        try:
            ch = conn.channel()
            ch.exchange_declare(self.EXCHANGE, exchange_type="topic", durable=True, passive=True)
            q = ch.queue_declare("", exclusive=True, auto_delete=True).method.queue
            for k in self.KEYS:
                ch.queue_bind(q, self.EXCHANGE, routing_key=k)
            while not self.stop.is_set():
                for method, _props, body in ch.consume(q, auto_ack=True, inactivity_timeout=1.0):
                    if method is None:
                        break
                    try:
                        rec = json.loads(body.decode("utf-8"))
                    except ValueError:
                        rec = body.decode("utf-8", "replace")
                    if isinstance(rec, dict) and isinstance(rec.get("Image"), str) and len(rec["Image"]) > 200:
                        rec["Image"] = f"<picture, {len(rec['Image'])} characters of base64>"
                    self.hub.line("record", {"key": method.routing_key, "at": time.time(), "body": rec})
        finally:
            try:
                conn.close()
            except Exception:  # noqa: BLE001
                pass

    def run(self):
        def once():
            try:
                self.consume()
            finally:
                self.hub.state("broker", {"connected": False})
        loop(self.stop, 2.0, once, "broker")


class FileWatch:
    """The files the board and the peers write under the root: the session
    database with its pictures, the JT808 platform's journal, the event log
    on the card and the voice prompts played."""

    def __init__(self, hub, root, stop):
        self.hub, self.root, self.stop = hub, root, stop
        self.offsets = {}
        self.prompts_seen = set()

    def tail(self, path, name, parse=None, start_at_end=False):
        """New whole lines of `path` since the last call, reported as `name`."""
        try:
            size = os.path.getsize(path)
        except OSError:
            return
        off = self.offsets.get(path)
        if off is None:
            off = max(0, size - 16384) if not start_at_end else size
        if size < off:  # the file was replaced
            off = 0
        if size == off:
            self.offsets[path] = off
            return
        with open(path, "rb") as f:
            f.seek(off)
            data = f.read(min(size - off, 1 << 20))
        end = data.rfind(b"\n")
        if end < 0:
            return
        self.offsets[path] = off + end + 1
        for raw in data[:end].split(b"\n")[-200:]:
            text = raw.decode("utf-8", "replace").rstrip("\r")
            if not text.strip():
                continue
            self.hub.line(name, parse(text) if parse else text)

    def current_session_folder(self):
        dbs = glob.glob(os.path.join(self.root, "customer/storage/qor/*/*/*/*/*/database.db"))
        return os.path.dirname(max(dbs, key=os.path.getmtime)) if dbs else None

    def session_db(self):
        folder = self.current_session_folder()
        if folder is None:
            self.hub.state("db", {"folder": "", "tables": {}, "pictures": []})
            return
        tables = {}
        con = sqlite3.connect(f"file:{os.path.join(folder, 'database.db')}?mode=ro", uri=True, timeout=2)
        try:
            names = [t for (t,) in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
            # The records first, then the session's start and finish figures.
            for t in sorted(names, key=lambda n: (n not in ("gps", "auth"), n != "gps", n)):
                cur = con.execute(f'SELECT * FROM "{t}" ORDER BY rowid DESC LIMIT 30')
                cols = [d[0] for d in cur.description]
                rows = [[v if not isinstance(v, bytes) else f"<{len(v)} bytes>" for v in r] for r in cur]
                if "Sent" in cols:  # the Sent mark beside the time, where it is seen
                    i = cols.index("Sent")
                    order = [0, i] + [k for k in range(1, len(cols)) if k != i]
                    cols = [cols[k] for k in order]
                    rows = [[r[k] for k in order] for r in rows]
                total = con.execute(f'SELECT count(*) FROM "{t}"').fetchone()[0]
                tables[t] = {"columns": cols, "rows": rows, "total": total}
        finally:
            con.close()
        rel = os.path.relpath(folder, self.root)
        pics = sorted(os.path.relpath(p, self.root) for p in glob.glob(os.path.join(folder, "**", "*.jpg"),
                                                                         recursive=True))
        self.hub.state("db", {"folder": rel, "tables": tables, "pictures": pics[-40:]})

    def jt808(self, text):
        try:
            rec = json.loads(text)
        except ValueError:
            return {"event": "?", "text": text}
        return rec

    def event_log(self):
        days = glob.glob(os.path.join(self.root, "customer/storage/log/day*/log_main.txt"))
        if days:
            self.tail(max(days, key=os.path.getmtime), "log")
        self.tail(os.path.join(self.root, "var/log_main.txt"), "log", start_at_end=True)

    def prompts(self):
        for n, name, path in played_prompts(self.root):
            if n in self.prompts_seen:
                continue
            self.prompts_seen.add(n)
            self.hub.line("prompt", {"n": n, "name": name, "url": f"/prompt/{os.path.basename(path)}",
                                     "at": time.time()})

    def poll(self):
        self.session_db()
        self.tail(os.path.join(self.root, "sim/jt808_platform.jsonl"), "jt808", self.jt808)
        self.event_log()
        self.prompts()

    def run(self):
        loop(self.stop, 1.0, self.poll, "files")


class LiveVideo:
    """The live picture of a camera as JPEG pictures the page can show: an
    ffmpeg process decodes the device's stream (RTSP, or the HTTP live video
    frames fed to it as they are fetched) and writes two JPEGs a second."""

    def __init__(self, name, stop, rtsp_url=None, http_port=None):
        self.name, self.stop = name, stop
        self.rtsp_url, self.http_port = rtsp_url, http_port
        self.lock = threading.Lock()
        self.jpeg = None
        self.frames = 0
        self.updated = 0.0
        self.proc = None

    def latest(self):
        with self.lock:
            return self.jpeg

    def _ffmpeg(self, source_args):
        return subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", *source_args, "-an", "-vf",
             "fps=2,scale=640:-2", "-c:v", "mjpeg", "-q:v", "6", "-f", "image2pipe", "-"],
            stdin=subprocess.PIPE if self.http_port else subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)

    def _read_jpegs(self, proc):
        buf = b""
        while not self.stop.is_set():
            chunk = proc.stdout.read1(65536) if hasattr(proc.stdout, "read1") else proc.stdout.read(65536)
            if not chunk:
                return
            buf += chunk
            while True:
                start = buf.find(b"\xff\xd8")
                end = buf.find(b"\xff\xd9", start + 2) if start >= 0 else -1
                if start < 0 or end < 0:
                    break
                with self.lock:
                    self.jpeg = buf[start:end + 2]
                    self.frames += 1
                    self.updated = time.time()
                buf = buf[end + 2:]

    def _http_frame(self):
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=3) as s:
            s.sendall(b"GET /api/Camera/GetVideoRealTime HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        data = b"".join(chunks)
        head = b"HTTP/1.1 200 OK\r\n\r\n"
        return data[len(head):] if data.startswith(head) else None

    def run_once(self):
        if self.rtsp_url:
            proc = self._ffmpeg(["-rtsp_transport", "tcp", "-i", self.rtsp_url])
        else:
            proc = self._ffmpeg(["-f", "h264", "-i", "-"])
        self.proc = proc
        reader = threading.Thread(target=self._read_jpegs, args=(proc,), daemon=True)
        reader.start()
        try:
            if self.http_port:
                # The live video hands out each frame once; fetched a little
                # faster than the encoder makes them, every frame is decoded.
                while not self.stop.is_set() and proc.poll() is None:
                    try:
                        frame = self._http_frame()
                    except OSError:
                        frame = None
                    if frame:
                        proc.stdin.write(frame)
                        proc.stdin.flush()
                    else:
                        time.sleep(0.03)
            else:
                while not self.stop.is_set() and proc.poll() is None:
                    time.sleep(0.5)
        except (BrokenPipeError, OSError):
            pass
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            reader.join(2)

    def run(self):
        loop(self.stop, 2.0, self.run_once, f"live video {self.name}")

    def end(self):
        p = self.proc
        if p is not None and p.poll() is None:
            p.terminate()
