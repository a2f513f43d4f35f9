#!/usr/bin/python3
"""Display-unit client of the device API (port 8080), for people and tests.

  display_unit.py lesson [--by card|code] [--teacher GV0001] [--student HV001]
                         [--duration 60] [--root sim-root]
      plays the display unit's whole lesson: teacher login (by card: the sim
      card reader is told to swipe the teacher's card; or by typed code), login
      check and avatar, the same for the student, the backend's session check,
      face status, session start, the summaries polled while the lesson runs,
      face status again, finish, logout picture, report export and both logouts.
      Each step and its answer are printed; the exit status is 1 when a step
      was refused (the remaining steps are skipped, the logouts still run).

  display_unit.py call ENDPOINT [key=value ...] [--post JSON]
      one request, e.g. `call SummaryData/RealTimeData` or
      `call Login/Student/LogInByManualEntry ID=HV001`; prints the answer (a
      JPEG answer is saved with --out FILE). Exit status 1 when the answer has
      a status other than 1 (or none at all and is not a picture).

Standard library only (Debian's /usr/bin/python3).
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
CARDREADER = os.path.join(HERE, "cardreader.py")
MODEM = os.path.join(HERE, "modem.py")


class Answer:
    def __init__(self, raw):
        self.raw = raw
        head, sep, body = raw.partition(b"\r\n\r\n")
        self.head = head.decode("latin-1") if sep else raw[:200].decode("latin-1")
        self.body = body if sep else b""
        first = self.head.split("\r\n", 1)[0]
        parts = first.split(" ", 2)
        self.code = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.json = None
        try:
            self.json = json.loads(self.body.decode("utf-8"))
        except ValueError:
            pass

    @property
    def is_jpeg(self):
        return self.code == 200 and self.body[:2] == b"\xff\xd8"

    @property
    def status(self):
        return self.json.get("status") if isinstance(self.json, dict) else None

    def short(self, limit=300):
        if self.is_jpeg:
            return f"JPEG picture, {len(self.body)} bytes"
        if self.json is not None:
            text = json.dumps(self.json, ensure_ascii=False)
        else:
            text = self.body.decode("utf-8", "replace") or self.head
        return text if len(text) <= limit else text[:limit] + " ..."


class Device:
    def __init__(self, host, port, timeout):
        self.host, self.port, self.timeout = host, port, timeout

    def request(self, path, params=None, body=None, timeout=None):
        """One request, one connection: the answer is everything until the device closes."""
        target = "/api/" + path.lstrip("/")
        if params:
            target += ("" if "?" in target else "?") + "&".join(
                f"{k}={quote(str(v), safe='')}" for k, v in params.items())
        if body is None:
            req = f"GET {target} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n\r\n".encode()
        else:
            data = json.dumps(body, ensure_ascii=False).encode("utf-8") if not isinstance(body, bytes) else body
            req = (f"POST {target} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                   f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data
        with socket.create_connection((self.host, self.port), timeout=timeout or self.timeout) as s:
            s.sendall(req)
            chunks = []
            while True:
                try:
                    b = s.recv(65536)
                except socket.timeout:
                    break
                if not b:
                    break
                chunks.append(b)
        return Answer(b"".join(chunks))


# Refusals of the opening and the close that a parked car with a fix clears.
PARKED_REFUSALS = ("Xe chưa dừng đỗ", "Mất định vị GPS")
# Seconds the device must report a fix at walking speed before the display unit
# asks: the device calls the car stopped after three slow readings of its
# receiver, which it takes about every one to two seconds.
PARKED_HOLD_S = 8


def parked(gnss):
    """A GetInfo/GetGnssInfo answer showing a fix and a standing car."""
    return isinstance(gnss, dict) and gnss.get("status") == 1 and int(gnss.get("speed") or 0) < 3


class Refused(Exception):
    pass


class Lesson:
    def __init__(self, dev, args, out=sys.stdout):
        self.dev = dev
        self.a = args
        self.out = out
        self.refused = []
        self.open_session = False

    def say(self, text):
        print(text, file=self.out, flush=True)

    def step(self, name, path, params=None, body=None, want="status1", timeout=None):
        t0 = time.monotonic()
        try:
            ans = self.dev.request(path, params, body, timeout)
        except OSError as e:
            self.last_message = ""
            self.say(f"[{name}] {path}: no answer ({e})")
            self.refused.append(name)
            raise Refused(name)
        ok = self.judge(ans, want)
        self.last_message = ans.json.get("message", "") if isinstance(ans.json, dict) else ""
        self.say(f"[{name}] {path} ({time.monotonic() - t0:.1f} s): {'ok' if ok else 'REFUSED'}: {ans.short()}")
        if not ok:
            self.refused.append(name)
            raise Refused(name)
        return ans

    @staticmethod
    def judge(ans, want):
        if want == "status1":
            return ans.status == 1
        if want == "jpeg":
            return ans.is_jpeg
        if want == "canLogin":
            return isinstance(ans.json, dict) and ans.json.get("canLogin") is True
        if want == "answer":
            return ans.code == 200
        return False

    def swipe(self, code):
        if not self.a.root:
            raise SystemExit("--root is needed to swipe a card on the sim card reader")
        subprocess.run([sys.executable, CARDREADER, "ctl", self.a.root, "swipe", code], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)

    def drive(self, scenario):
        """The simulated driver: on the sim board the modem's GNSS scenario
        stands for the car (stopped before opening and closing, moving in
        between). Without --root the car is whatever the board reports."""
        if not self.a.root or not self.a.drive:
            return
        subprocess.run([sys.executable, MODEM, "ctl", self.a.root, "scenario", scenario], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        self.say(f"    (the car is {scenario})")

    def step_when_stopped(self, name, path, params=None, timeout=None):
        """Opening and closing need a fix and a parked car. The display unit
        asks only once the device itself reports both (see wait_parked); a
        refusal for either that still comes (the device judges from its own
        last readings) is asked again, as a driver who has just stopped would,
        for up to 30 s, and counts as a refusal only when it stays."""
        self.wait_parked()
        deadline = time.monotonic() + 30
        while True:
            t0 = time.monotonic()
            try:
                ans = self.dev.request(path, params, timeout=timeout)
            except OSError:
                return self.step(name, path, params, timeout=timeout)  # says "no answer"
            msg = ans.json.get("message", "") if isinstance(ans.json, dict) else ""
            if ans.status != 1 and any(w in msg for w in PARKED_REFUSALS) and time.monotonic() < deadline:
                self.say(f"    ({name}: {msg}; asked again in 3 s)")
                time.sleep(3)
                continue
            ok = ans.status == 1
            self.last_message = msg
            self.say(f"[{name}] {path} ({time.monotonic() - t0:.1f} s): {'ok' if ok else 'REFUSED'}: "
                     f"{ans.short()}")
            if not ok:
                self.refused.append(name)
                raise Refused(name)
            return ans

    def wait_parked(self, timeout=None):
        """Waits until the device's own GNSS state shows a fix and a standing
        car (speed under 3 km/h) for PARKED_READINGS readings in a row, up to
        `timeout` seconds (--park-wait); says so and carries on if it never
        does (the device then gives its own refusal)."""
        timeout = self.a.park_wait if timeout is None else timeout
        if timeout <= 0:
            return True
        t0 = time.monotonic()
        still_since = None
        last = None
        while time.monotonic() - t0 < timeout:
            try:
                ans = self.dev.request("GetInfo/GetGnssInfo", timeout=10)
                j = ans.json if isinstance(ans.json, dict) else {}
            except OSError:
                j = {}
            last = j
            if parked(j):
                still_since = still_since or time.monotonic()
                if time.monotonic() - still_since >= PARKED_HOLD_S:
                    self.say(f"    (the device reports a fix and a standing car after "
                             f"{time.monotonic() - t0:.0f} s)")
                    return True
            else:
                still_since = None
            time.sleep(1.0)
        self.say(f"    (no fix and standing car reported within {timeout:.0f} s: {last})")
        return False

    def login(self, who, code):
        Who = who.capitalize()
        if self.a.by == "code":
            return self.step(f"{who} login by code", f"Login/{Who}/LogInByManualEntry", {"ID": code})
        # By card: the device waits up to 15 s for a card once asked; the card
        # goes on the reader after a moment, and again while it still waits.
        result = {}
        t = threading.Thread(target=lambda: result.update(
            ans=self.dev.request(f"Login/{Who}/LoginByRfid", timeout=30)), daemon=True)
        t0 = time.monotonic()
        t.start()
        time.sleep(1.5)
        while t.is_alive() and time.monotonic() - t0 < 25:
            self.swipe(code)
            t.join(3)
        t.join(5)
        ans = result.get("ans")
        if ans is None:
            self.say(f"[{who} login by card] Login/{Who}/LoginByRfid: no answer")
            self.refused.append(f"{who} login by card")
            raise Refused(who)
        ok = ans.status == 1 and isinstance(ans.json, dict) and ans.json.get("code") == code
        self.say(f"[{who} login by card {code}] Login/{Who}/LoginByRfid ({time.monotonic() - t0:.1f} s): "
                 f"{'ok' if ok else 'REFUSED'}: {ans.short()}")
        if not ok:
            self.refused.append(f"{who} login by card")
            raise Refused(who)
        return ans

    def run(self):
        a = self.a
        try:
            self.login("teacher", a.teacher)
            self.step("teacher check", "Login/Teacher/CheckLogin", want="canLogin")
            self.step("teacher avatar", "Login/Teacher/GetAvatar", {"width": 320, "height": 240}, want="jpeg")
            self.login("student", a.student)
            self.step("student check", "Login/Student/CheckLogin", want="canLogin")
            self.step("student avatar", "Login/Student/GetAvatar", {"width": 320, "height": 240}, want="jpeg")
            self.step("session check", "Session/CheckUserInSession", want="answer")
            self.step("face status", "faceRecognition/GetStatus")
            self.drive("stopped")
            start = self.step_when_stopped("start", "Session/StartRiderSession", timeout=60)
            self.open_session = True
            self.drive("moving")
            session_id = start.json.get("sessionId", "")
            login_date = start.json.get("currentDate", "")
            self.step("summary (non-real-time)", "SummaryData/NonRealTimeData")
            self.poll(a.duration)
            self.step("face status", "faceRecognition/GetStatus")
            self.drive("stopped")
            # The face engine keeps its next frame as the logout picture; the
            # display unit shows it for the student to confirm before closing
            # (the close sends it and removes it).
            self.logout_picture()
            self.step_when_stopped("finish", "Session/FinishRiderSession", {"mode": "normal"}, timeout=60)
            self.open_session = False
            self.export(session_id, login_date)
        except Refused:
            pass
        finally:
            if self.open_session:  # a refused step must not leave the lesson open
                try:
                    self.drive("stopped")
                    self.step_when_stopped("finish", "Session/FinishRiderSession", {"mode": "normal"},
                                           timeout=60)
                except Refused:
                    pass
            for who in ("Student", "Teacher"):
                try:
                    self.step(f"{who.lower()} logout", f"Logout/{who}")
                except Refused:
                    pass
        if self.refused:
            self.say("refused steps: " + ", ".join(self.refused))
            return 1
        self.say("lesson done")
        return 0

    def logout_picture(self):
        """The picture is kept from the face engine's next frame after the
        face status: asked again each second for up to 10 s until it is."""
        deadline = time.monotonic() + 10
        path, params = "GetImage/StudentLogoutImage", {"width": 640, "height": 360}
        while time.monotonic() < deadline:
            try:
                if self.dev.request(path, params).is_jpeg:
                    break
            except OSError:
                pass
            self.say("    (no logout picture kept yet; asked again in 1 s)")
            time.sleep(1.0)
        return self.step("logout picture", path, params, want="jpeg")

    def poll(self, duration):
        """The real-time summary every few seconds while the lesson runs."""
        end = time.monotonic() + duration
        while True:
            ans = self.step("summary (real-time)", "SummaryData/RealTimeData")
            j = ans.json
            self.say("    gps {status} {lat:.6f},{lng:.6f} | verify {v}/{t} last {last} | sent gps {sg}/{tg} "
                     "auth {sa}/{ta} | session {dis:.0f} m {time:.0f} s | {warn}".format(
                         status=j["gps"]["status"], lat=j["gps"]["lat"], lng=j["gps"]["lng"],
                         v=j["authen"]["successVerifyCounter"], t=j["authen"]["totalVerifyCounter"],
                         last=j["authen"]["lastVerifyResult"], sg=j["transmit"]["successTransmitGpsCounter"],
                         tg=j["transmit"]["totalTransmitGpsCounter"],
                         sa=j["transmit"]["successTransmitVerifyCounter"],
                         ta=j["transmit"]["totalTransmitVerifyCounter"], dis=j["session"]["totalDis"],
                         time=j["session"]["totalTime"], warn=j["warning"]["message"] or "-"))
            left = end - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(self.a.poll, left))

    def export(self, session_id, login_date):
        date = login_date[:10].split("-")
        if len(date) != 3 or not all(p.isdigit() for p in date):
            self.say(f"[export] no session date in the start answer ({login_date!r})")
            self.refused.append("export")
            raise Refused("export")
        y, m, d = (int(p) for p in date)
        self.step("report export", "Session/ExportReport",
                  {"year": y, "month": m, "day": d, "code": self.a.student, "sessionID": session_id}, timeout=60)


def parse_pairs(pairs):
    params = {}
    for p in pairs:
        k, sep, v = p.partition("=")
        if not sep:
            raise SystemExit(f"expected key=value, got {p!r}")
        params[k] = v
    return params


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1", help="the device (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=8080, help="device API port (default 8080)")
    ap.add_argument("--timeout", type=float, default=30.0, help="seconds per request (default 30)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    le = sub.add_parser("lesson", help="play a whole lesson")
    le.add_argument("--root", default=os.environ.get("QOR_SIM_ROOT", ""),
                    help="root of the simulated board (for card swipes; default $QOR_SIM_ROOT)")
    le.add_argument("--teacher", default="GV0001", help="teacher code (default GV0001)")
    le.add_argument("--student", default="HV001", help="student code (default HV001)")
    le.add_argument("--by", choices=("card", "code"), default="card", help="login by card or by typed code")
    le.add_argument("--duration", type=float, default=60.0, help="seconds of lesson (default 60)")
    le.add_argument("--poll", type=float, default=5.0, help="seconds between summaries (default 5)")
    le.add_argument("--no-drive", dest="drive", action="store_false",
                    help="leave the sim modem's GNSS scenario alone (by default the car is stopped for "
                         "the opening and the close and moving in between)")
    le.add_argument("--park-wait", type=float, default=90.0,
                    help="seconds to wait for the device to report a fix and a standing car before the "
                         "opening and the close (default 90; 0: ask at once)")
    ca = sub.add_parser("call", help="one request")
    ca.add_argument("endpoint", help="path after /api/, e.g. SummaryData/RealTimeData")
    ca.add_argument("params", nargs="*", help="query parameters key=value")
    ca.add_argument("--post", help="JSON body (sent as POST)")
    ca.add_argument("--out", help="save a picture answer here")
    a = ap.parse_args(argv)

    dev = Device(a.host, a.port, a.timeout)
    if a.cmd == "lesson":
        if a.by == "card" and not a.root:
            ap.error("--by card needs --root (or QOR_SIM_ROOT) to reach the sim card reader")
        return Lesson(dev, a).run()

    body = None
    if a.post is not None:
        body = a.post.encode("utf-8")
    try:
        ans = dev.request(a.endpoint, parse_pairs(a.params), body)
    except OSError as e:
        print(f"no answer: {e}", file=sys.stderr)
        return 1
    if ans.is_jpeg:
        if a.out:
            with open(a.out, "wb") as f:
                f.write(ans.body)
            print(f"JPEG picture, {len(ans.body)} bytes, saved to {a.out}")
        else:
            print(f"JPEG picture, {len(ans.body)} bytes (save it with --out FILE)")
        return 0
    if ans.json is not None:
        print(json.dumps(ans.json, ensure_ascii=False, indent=2))
    else:
        print(ans.head)
        print(ans.body.decode("utf-8", "replace"))
    ok = ans.status == 1 or (ans.json is not None and "status" not in ans.json and ans.code == 200)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
