"""What a person can do from the console: the display unit's side of a
lesson (through the device API, as sim/display_unit.py does) and the peers'
own controls (the same commands their --help lists). Every action runs on a
thread of its own; what it did and what the device answered goes to the hub
as a "reply" line."""
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.dirname(HERE)
TOP = os.path.dirname(SIM)
FACES = os.path.join(TOP, "tests", "fixtures", "faces")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
sys.path.insert(0, SIM)
from display_unit import PARKED_HOLD_S, PARKED_REFUSALS, parked  # noqa: E402

SCENARIOS = ("yard", "moving", "stopped", "nofix")
BACKEND_MODES = ("ok", "down", "slow", "empty", "html", "braces", "status0", "status_string")
FIRMWARES = ("SSR105", "SSR106", "SSR107", "SSR108", "SSR109")
# Platform commands offered on the page (0x9999 carries the FTP account, so it
# is left to the command line).
JT808_COMMANDS = ("8104", "8105", "8103", "8801", "9101", "9102", "9201", "9205", "9206", "9998")
PARK_WAIT_S = 90


class Refused(Exception):
    pass


class Actions:
    def __init__(self, hub, device, cfg):
        self.hub, self.dev, self.cfg = hub, device, cfg
        self.root = cfg.root
        self.busy = threading.Lock()  # one display-unit step at a time, as on the real screen
        self.broker_lock = threading.Lock()
        self.start_answer = {}
        self.avatars = {}  # who -> JPEG bytes
        self.pictures = {}  # "logout" -> JPEG bytes
        self.peer_state = {"camera0": "?", "camera1": "?", "scenario": "yard", "backend": "ok",
                           "broker": "running" if cfg.broker_dir else "not managed", "card": "in"}
        self.read_cameras()
        self.hub.state("peers", self.peer_state)
        self.hub.state("choices", {"faces": self.faces(), "scenarios": SCENARIOS, "backend_modes": BACKEND_MODES,
                                   "firmwares": FIRMWARES, "jt808": JT808_COMMANDS})

    # ---- reporting ----
    def reply(self, action, ok, text, path=""):
        self.hub.line("reply", {"at": time.strftime("%H:%M:%S"), "action": action, "path": path, "ok": ok,
                                "text": text})

    def peers_changed(self, **kw):
        self.peer_state.update(kw)
        self.hub.state("peers", dict(self.peer_state))

    # ---- device API ----
    def call(self, action, path, params=None, want="status1", timeout=30, quiet_refusal=False):
        try:
            ans = self.dev.request(path, params, timeout=timeout)
        except OSError as e:
            self.reply(action, False, f"no answer ({e})", path)
            raise Refused(action)
        if want == "jpeg":
            ok = ans.is_jpeg
        elif want == "canLogin":
            ok = isinstance(ans.json, dict) and ans.json.get("canLogin") is True
        elif want == "answer":
            ok = ans.code == 200
        else:
            ok = ans.status == 1
        if ok or not quiet_refusal:
            self.reply(action, ok, ans.short(600), path)
        if not ok:
            raise Refused(ans.json.get("message", "") if isinstance(ans.json, dict) else "")
        return ans

    def avatar(self, who):
        ans = self.call(f"{who} avatar", f"Login/{who.capitalize()}/GetAvatar", {"width": 240, "height": 240},
                        want="jpeg")
        self.avatars[who] = ans.body
        self.hub.state("avatar_" + who, {"url": f"/picture/avatar_{who}?v={time.time():.3f}"})

    def login_card(self, who, code):
        """The device waits up to 15 s for a card once asked; the card reader
        is told to swipe it after a moment, and again while the device waits."""
        Who = who.capitalize()
        result = {}

        def ask():
            try:
                result["ans"] = self.dev.request(f"Login/{Who}/LoginByRfid", timeout=30)
            except OSError as e:
                result["err"] = e
        t = threading.Thread(target=ask, daemon=True)
        t0 = time.monotonic()
        t.start()
        time.sleep(1.5)
        while t.is_alive() and time.monotonic() - t0 < 25:
            self.peer_ctl("cardreader", "swipe", code)
            t.join(3)
        t.join(5)
        ans = result.get("ans")
        path = f"Login/{Who}/LoginByRfid"
        if ans is None:
            self.reply(f"{who} login by card {code}", False, f"no answer ({result.get('err', 'timed out')})", path)
            return
        ok = ans.status == 1
        self.reply(f"{who} login by card {code}", ok, ans.short(600), path)
        if ok:
            self.after_login(who)

    def login_code(self, who, code):
        self.call(f"{who} login by code {code}", f"Login/{who.capitalize()}/LogInByManualEntry", {"ID": code})
        self.after_login(who)

    def after_login(self, who):
        self.call(f"{who} check", f"Login/{who.capitalize()}/CheckLogin", want="canLogin")
        self.avatar(who)

    def wait_parked(self, action):
        """Asks for the opening or the close only once the device itself
        reports a fix and a standing car (as sim/display_unit.py does)."""
        t0 = time.monotonic()
        still_since = None
        told = False
        while time.monotonic() - t0 < PARK_WAIT_S:
            try:
                j = self.dev.request("GetInfo/GetGnssInfo", timeout=10).json
            except OSError:
                j = None
            if parked(j):
                still_since = still_since or time.monotonic()
                if time.monotonic() - still_since >= PARKED_HOLD_S:
                    return
            else:
                still_since = None
                if not told:
                    self.reply(action, None, "waiting for the device to report a fix and a standing car "
                                             "(set the modem's scenario to \"stopped\" to park)")
                    told = True
            time.sleep(1.0)

    def when_parked(self, action, path, params=None):
        """The opening or the close, asked once the car is parked; a refusal
        for the car (the device judges from its own last readings) is asked
        again for up to 30 s and only shown when it stays."""
        self.wait_parked(action)
        deadline = time.monotonic() + 30
        while True:
            try:
                ans = self.dev.request(path, params, timeout=60)
            except OSError as e:
                self.reply(action, False, f"no answer ({e})", path)
                raise Refused(action)
            msg = ans.json.get("message", "") if isinstance(ans.json, dict) else ""
            if ans.status == 1 or not any(w in msg for w in PARKED_REFUSALS) or time.monotonic() > deadline:
                self.reply(action, ans.status == 1, ans.short(600), path)
                if ans.status != 1:
                    raise Refused(msg)
                return ans
            time.sleep(3)

    def start(self):
        self.call("session check", "Session/CheckUserInSession", want="answer")
        self.call("face status", "faceRecognition/GetStatus")
        ans = self.when_parked("start", "Session/StartRiderSession")
        self.start_answer = ans.json

    def finish(self):
        # Asked for the face status, the face engine keeps its next frame as
        # the logout picture; it is shown for the student to confirm before
        # closing (the close sends it).
        self.call("face status", "faceRecognition/GetStatus")
        deadline = time.monotonic() + 10
        while True:
            try:
                ans = self.call("logout picture", "GetImage/StudentLogoutImage", {"width": 640, "height": 360},
                                want="jpeg", quiet_refusal=time.monotonic() < deadline)
                self.pictures["logout"] = ans.body
                self.hub.state("picture_logout", {"url": f"/picture/logout?v={time.time():.3f}"})
                break
            except Refused:
                if time.monotonic() > deadline:
                    break
                time.sleep(1.0)
        self.when_parked("finish", "Session/FinishRiderSession", {"mode": "normal"})

    def export(self):
        nrt = self.hub.latest("nonrealtime") or {}
        sid = self.start_answer.get("sessionId") or nrt.get("session", {}).get("id", "")
        date = (self.start_answer.get("currentDate") or nrt.get("session", {}).get("loginDate", ""))[:10]
        code = (nrt.get("student", {}) or {}).get("code", "") or self.cfg.last_student
        parts = date.split("-")
        if not sid or len(parts) != 3 or not all(p.isdigit() for p in parts):
            self.reply("report export", False, "no session started from this console to export")
            return
        y, m, d = (int(p) for p in parts)
        self.call("report export", "Session/ExportReport",
                  {"year": y, "month": m, "day": d, "code": code, "sessionID": sid}, timeout=60)

    # ---- peers ----
    def peer_ctl(self, peer, *words):
        r = subprocess.run([PYTHON, os.path.join(SIM, f"{peer}.py"), "ctl", self.root, *words],
                           capture_output=True, text=True, timeout=15)
        return r.returncode == 0, (r.stdout + r.stderr).strip()

    def faces(self):
        try:
            return sorted(f for f in os.listdir(FACES) if f.lower().endswith((".jpg", ".jpeg", ".png")))
        except OSError:
            return []

    def read_cameras(self):
        for cam in (0, 1):
            try:
                with open(os.path.join(self.root, f"sim/camera{cam}.source"), encoding="utf-8") as f:
                    src = f.read().strip()
            except OSError:
                src = "pattern (settings)"
            self.peer_state[f"camera{cam}"] = src

    def camera(self, cam, source):
        if source == "pattern":
            value = "pattern"
        elif source in self.faces():
            value = os.path.join(FACES, source)
        else:
            value = os.path.abspath(os.path.expanduser(source))
            if not os.path.isfile(value):
                self.reply(f"camera {cam}", False, f"no such file: {value}")
                return
        path = os.path.join(self.root, f"sim/camera{cam}.source")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(value + "\n")
        os.replace(tmp, path)
        self.peers_changed(**{f"camera{cam}": value})
        self.reply(f"camera {cam}", True, f"shows {value}")

    def scenario(self, name):
        ok, out = self.peer_ctl("modem", "scenario", name)
        if ok:
            self.peers_changed(scenario=name)
        self.reply("modem scenario", ok, out or name)

    def sms(self, number, text):
        ok, out = self.peer_ctl("modem", "sms", number, text)
        self.reply("SMS", ok, out or f"{number}: {text}")

    def backend_mode(self, mode):
        body = json.dumps({"mode": mode}).encode()
        self._backend_post("_sim/mode", body)
        self.peers_changed(backend=mode)
        self.reply("backend mode", True, mode)

    def _backend_post(self, path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{self.cfg.backend_port}/{path}", data=body,
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def backend_cards(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.cfg.backend_port}/_sim/state", timeout=5) as r:
            model = json.loads(r.read().decode("utf-8"))
        return {"teachers": [{"code": c, "name": u.get("name", "")} for c, u in model.get("teachers", {}).items()],
                "students": [{"code": c, "name": u.get("name", "")} for c, u in model.get("students", {}).items()]}

    def firmware(self, name, step):
        if step == "offer":
            body = json.dumps({"version": {"version": f"{name}SSD45", "status": True}}).encode()
            self._backend_post("_sim/model", body)
            self.reply("firmware", True, f"the backend offers {name} (served by the FTP peer)")
        else:
            self.call(f"firmware {step}", f"Device/FirmwareUpdate?RER?{step}")

    def broker(self, verb):
        if not self.cfg.broker_dir:
            self.reply("broker", False, "the broker of this run is not managed by the console")
            return
        with self.broker_lock:  # a start waits for a stop still under way
            self._broker(verb)

    def _broker(self, verb):
        env = dict(os.environ, QOR_BROKER_PORT=str(self.cfg.broker_port))
        if self.cfg.broker_definitions:
            env["QOR_BROKER_DEFINITIONS"] = self.cfg.broker_definitions
        r = subprocess.run(["bash", os.path.join(TOP, "scripts", "start-broker.sh"), verb, self.cfg.broker_dir],
                           capture_output=True, text=True, timeout=120, env=env)
        ok = r.returncode == 0
        if ok:
            self.peers_changed(broker="running" if verb == "start" else "stopped")
        self.reply(f"broker {verb}", ok, "done" if ok else (r.stderr or r.stdout).strip()[-300:])

    def storage_card(self, verb):
        disk = os.path.join(self.root, "dev/mmcblk0")
        part = os.path.join(self.root, "dev/mmcblk0p1")
        if verb == "pull":
            for p in (part, disk):
                if os.path.exists(p):
                    os.remove(p)
            self.peers_changed(card="pulled")
        else:
            if not os.path.exists(disk):
                open(disk, "w").close()
                with open(part, "w") as f:
                    f.write("exfat\n")
            self.peers_changed(card="in")
        self.reply(f"storage card {verb}", True, "removed from its slot" if verb == "pull" else "put back")

    def jt808(self, command, args):
        if command not in JT808_COMMANDS:
            self.reply("JT808", False, f"not offered here: {command}")
            return
        ok, out = self.peer_ctl("jt808_platform", "send", command, *args.split())
        self.reply(f"JT808 {command}", ok, out or ("sent " + " ".join([command, args]).strip()))

    # ---- dispatch ----
    def run(self, req):
        """Starts the action `req` (a JSON object from the page) on a thread of its own."""
        do = req.get("do", "")
        table = {
            "login_card": lambda: self.login_card(req["who"], req["code"]),
            "login_code": lambda: self.login_code(req["who"], req["code"].strip()),
            "start": self.start,
            "finish": self.finish,
            "export": self.export,
            "logout": lambda: self.call(f"{req['who']} logout", f"Logout/{req['who'].capitalize()}"),
            "face_status": lambda: self.call("face status", "faceRecognition/GetStatus"),
            "camera": lambda: self.camera(int(req["cam"]), req["source"]),
            "scenario": lambda: self.scenario(req["name"]),
            "sms": lambda: self.sms(req["number"], req["text"]),
            "backend_mode": lambda: self.backend_mode(req["mode"]),
            "firmware": lambda: self.firmware(req.get("name", "SSR105"), req["step"]),
            "broker": lambda: self.broker(req["verb"]),
            "storage_card": lambda: self.storage_card(req["verb"]),
            "jt808": lambda: self.jt808(req["command"], req.get("args", "")),
        }
        checks = {
            "who": ("teacher", "student"), "scenario": SCENARIOS, "mode": BACKEND_MODES,
            "verb": ("start", "stop", "pull", "put"), "step": ("offer", "CheckNewVersion", "Update"),
            "name": SCENARIOS + FIRMWARES, "cam": ("0", "1", 0, 1),
        }
        for key, allowed in checks.items():
            if key in req and req[key] not in allowed:
                raise ValueError(f"{key}={req[key]!r} is not one of {allowed}")
        if do == "login_card" or do == "login_code":
            if req["who"] == "student":
                self.cfg.last_student = req["code"].strip()
        fn = table.get(do)
        if fn is None:
            raise ValueError(f"unknown action {do!r}")
        device_step = do in ("login_card", "login_code", "start", "finish", "export", "logout", "face_status")

        def body():
            if device_step and not self.busy.acquire(timeout=120):
                self.reply(do, False, "another display-unit step is still running")
                return
            try:
                fn()
            except Refused:
                pass
            except Exception as e:  # noqa: BLE001 (reported on the page)
                self.reply(do, False, f"{type(e).__name__}: {e}")
            finally:
                if device_step:
                    self.busy.release()
        threading.Thread(target=body, daemon=True).start()
