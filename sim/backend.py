#!/usr/bin/python3
"""Stand-in for the training operator's backend server (HTTP/JSON).

Serves every path the camera unit calls (user lookup, login check, picture
upload and download, session start/finish/check/totals/delete/list, missing-data
check, linked vehicle, device configuration, device info, version, log upload,
sample upload) from a small in-memory model: teachers; students with their
totals and sample pictures; sessions with their totals and verification
counters; missing-data lists per session.

Every request to an api/ path is recorded (method, path, query, headers, body,
parsed JSON or form fields) to a JSON-lines file (--record) and in memory.

Failure modes, selectable at start (--mode) or at run time (POST /_sim/mode with
{"mode": ..., "path": substring, "delay": s, "message": text, "count": n}):
  ok             normal answers
  down           the connection is closed without an answer
  slow           the answer comes after "delay" seconds (default 30)
  empty          200 with an empty body
  html           500 with an HTML error page
  braces         200 with "{}"
  status0        {"status": 0, "message": <message>}
  status_string  the normal answer with "status" as a string ("1")
"path" limits the mode to paths containing that text; "count" to the next n
requests (then back to ok).

Control paths (never recorded, never failed):
  GET  /_sim/requests   recorded requests as a JSON list
  GET  /_sim/state      the model (users, sessions, ...)
  POST /_sim/model      merges a JSON object into the model
  POST /_sim/mode       sets the failure mode
  POST /_sim/reset      default model, mode ok, no recorded requests
"""
import argparse
import base64
import copy
import datetime
import json
import os
import re
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

import backend_faces  # real face photographs for avatars and samples

# A small picture served for every known image identifier without a file of its own.
DEFAULT_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgQEBMQExYWFhYWFhoYGhsbGxoaGhobGxsdHR0i"
    "IiIdHR0bGx0dICAiIiUmJSMjIiMmJigoKDAwLi44ODpFRVP/xACmAAADAQEBAQEBAAAAAAAAAAAABgcIBQQDAgEBAAIDAQEA"
    "AAAAAAAAAAAAAAAHBgUIBAMQAAECBAUCAwYFBQEBAAAAAAECAAURBANDgsEhEjFBIhNRkQah0tEyorM1FWFCYoN0sSVyEQAB"
    "AgMECAIHBwEJAQAAAAABAgAEEQMSBUJDgcHCg0ExUSHSE6EyFaIG0SKCYRSjUlORNHNEI2KzsrFj03T/wAARCABIAGADARIA"
    "AhIAAxIA/9oADAMBAAIRAxEAPwDP7GMYxs0OxMur6sCpjU3Lg6JHEqPt2HaZ/l1UVh06nY/hzELSOSRMqP8AHYcJlsC4s/d7"
    "bhftdNzwtepILq1ChFJBIlOSyVqEwooTxs8SBMTm3CkoVVPiUeKPXur1l9fV0YAAAASA2AHZ8UNBqr/UTZR14q6y+fVzsAAS"
    "HYDg5PfnxJSuk+TTSK0QRMpnJNKY+k1JdySZGwJEp7kjtPKC1qqKUpSipSiVKUoklRPckk9ySeZc6UoqMyZv8OQUaFKHQEUk"
    "JQnoBz7SmeJPbuT3L6ntqHhqMLTFOjTTTSOCRKZkBMnmpUgJqMyeL7WsxHDzaMiOHm0dtC4tGtkLi0a2v79yN5sMv3I3mw1l"
    "jtWNfsexWPADHKmNZiOHm0ZEcPNo7aFxaNbIXFo1tf37kbzYZfuRvNhrBAOx3f8AXdoqLpKCkKUhQ5KSSCOHYju/JwanVqUV"
    "BdNaqahyUglKhMS7ESPLs/B+SjiAukW7myugV2UdD8CWgNuwscKhCKnZXBXBR1H/AJcLbPv74WVBJXEwhNSiCVKpSJXRT1Bm"
    "StAM5n1kplOfcvTb0bDsTLq1z3frBfTctqI8xKU991pExykTMymOR6TI9WwYrDp1OlREGshIPrI7E9eh6z7d3kC4s/d7bZkV"
    "dCbsiq1SmR5USbaUSANMgkqQAAE2BaFiXIdiO0zSWP0Y+NjwA+pQ2E1NXT2VEhN29atqKZTAWsJMpgicjtsWMYx6BhMPTQw6"
    "mVsblSDeWoS6KCShM+IMkplsZyUVSMi6JEcPNo7aFxaNbIXFo1tf37kbzYZfuRvNhrLHasa/Y5qxylj3WxrMRw82jIjh5tHb"
    "QuLRrZC4tGtr+/cjebDL9yN5sNZY7VjX7HsVjwAxypjWYjh5tGRHDzaO2hcWjWyFxaNbX9+5G82GX7kbzYayx2zGv2Oav7rS"
    "hBuI862q9aCyuwBc8xPlAquDkbYskoCVEyuEGXhJ2cpdh+GX1T6fk91OH+2ob9Fb+EeN+a1EFQytpagT4gqTcSJ+K2riFCXJ"
    "IJl4kgmXIAlrcRw82j9oXFo1shcWjW+C/cjebDL9yN5sPbLS/d2+qohNIpQAItm3tOUrSjbT1J3ISJ/y7VjX7HlSE/qNF/tW"
    "PzUvzw+6ixW0t24eKLd+0tRkTJKVgkyEyZD03YxjHsGI4ebRkRw82jtoXFo1shcWjW1/fuRvNhl+5G82Gssdqxr9jmrHKWPd"
    "bGsxHDzaMiOHm0dtC4tGtkLi0a2v79yN5sMv3I3mw1ljtWNfsexWPADHKmNZiOHm0ZEcPNo7aFxaNbIXFo1tf37kbzYZfuRv"
    "NhrLHbMa/Y5CsXP3avHJHP8A9LkrgeJlZv8AOSec0zE+M1K4zE+Un3V3StKklNuagQq4LVtN5U9lcryUi6SsTCyVzWCeU5lt"
    "Rx/z6n6vQPk3W2/7Lg/2vfqeJqERw82jIjh5tH1wuLRrZC4tGt0F+5G82GX7kbzYemfdb9Gpf8359x+j3btLswikSsSJSpfU"
    "Hw3LilpO0+qVA+o7u1Y1+x5TRDqpf2255kfM6lSdnwGKop5q9Cvk4hWd0q7opPOn7yPE2dXdIp7t2ooqQXQReRb4XApfMkpk"
    "nmV9CVgcjuZTkS/3SdnNKN6QdK1bqy5YKh69EtQ1nnS+Lti6/lWKVqzbn9aBKdmXNQ6Nq13+zaWnqPiH1rrdYvq7znfl1fA0"
    "Mh5rVdkYjnSl9tHibbieLlBpbyeqPin6txuvTov27jn/AJdXwPPCGxlX5dyOdeW7q+B55ieLltZQ1N7hwtzlyn4kjrL1UHQ0"
    "vUMNfV3/AFf43OWXV+//ACNDQ3Bsu9r5gInyvLrWrNuf0VBKdmXNA6NGFyP9orjg/jt/O7Wl6ZTecIvlVn9hfhamhuDYPtCF"
    "/c91fhazLY11tOj7lyyq+jQ6vu1MLhvJXKH/ADKXjej6LeCb0g1cqs/sVPC1DDv218TpFcJXenKfgX3l/a5PV92jIb4dvQWp"
    "w/OWbR+//senaLnd6ERnk+T9dm3PDzsy9aXR+VBuoiNKrpc/Cv5XMbTzsfh+9B/d/wA2j/6PS63Rpu2LXypT+2jxNqw3BsAB"
    "V0f2tNAm6Y0ZPv0/G3QtupMTSXyVPQr5OKw3B8ioo11FywkngjlJa9lcEkpmrjMFUhMyG5k2ZTTtKDr0bVtEuWJJ69CXOoni"
    "/S9YerFeV5SbVm3PuBKdmXrEdHJA7amMQy2lKE3QlKQAlKbVwBIGwAARIADoHA1OCqIRz7PxieLV3syM/a99HibcDlbH0MaF"
    "Y2aHYmXVkOxMurqorDp1MisOnU2BcWfu9tlxZ+723UKOIeUPLuzKf6VdSn+D6ge0dGqvthY3yxYqTKeB5kfcfu9IcccWv/4X"
    "/GrMTB2EVTM1aZNlNUynaSZSTUJ7GckqnMkGc3Q+90f1ufer/wCj/wBb8SoKAUkggiYIMwQeRB6Otgf6SG/saX+wOoSpK0hS"
    "SFJUAQQZgg8iCOxBdPdv9BCf/PR/00tTiOHm0ZEcPNo5XC4tGtkLi0a3Gr9yN5sMv3I3mw1ljtWNfsexWPADHKmNZiOHm0ZE"
    "cPNo7aFxaNbIXFo1tf37kbzYZfuRvNhrLHbMa/Y+PRw4zFy8NuoR8309vo3VtOFgTMLqjtzCPF8v5csbuv74rTZXDQCjamUr"
    "iBKQHHySDMkmYt9pSmicwRnxs0OxMurIdiZdXVRWHTqZFYdOpsC4s/d7bLiz93ttmY6ljYDH/9k="
)

NOT_IN_SESSION = "Học viên không trong phiên học nào"


def sample_ids(code):
    return [f"img-{code}-{i}" for i in range(1, 7)]


def default_model():
    return {
        "teachers": {
            "GV001": {"id": "t-0001", "name": "Nguyễn Văn An", "birthDay": "1980-05-12T00:00:00",
                      "gender": "Nam", "code": "GV001", "avatarId": "avatar-GV001", "courseCode": "",
                      "userType": "Teacher", "idCard": "001080012345", "loginDate": "",
                      "authenImages": sample_ids("GV001"), "canLogin": True},
            "GV0001": {"id": "t-0002", "name": "Lê Văn Cường", "birthDay": "1975-02-03T00:00:00",
                       "gender": "Nam", "code": "GV0001", "avatarId": "avatar-GV0001", "courseCode": "",
                       "userType": "Teacher", "idCard": "001075054321", "loginDate": "",
                       "authenImages": sample_ids("GV0001"), "canLogin": True},
        },
        "students": {
            "HV001": {"id": "s-0001", "name": "Trần Thị Bình", "birthDay": "2001-09-30T00:00:00",
                      "gender": "Nữ", "code": "HV001", "avatarId": "avatar-HV001",
                      "courseCode": "B2-K25-01", "driverLicense": "B2", "driverNo": "",
                      "userType": "Student", "idCard": "001301098765", "loginDate": "",
                      "totalTime": 1260, "totalDis": 152000, "totalCourseTime": 1800.5,
                      "totalCourseDis": 810000.25, "authenImages": sample_ids("HV001"),
                      "timeIn24H": 0, "canLogin": True},
            "HV0042": {"id": "s-0042", "name": "Phạm Minh Đức", "birthDay": "2003-11-21T00:00:00",
                       "gender": "Nam", "code": "HV0042", "avatarId": "avatar-HV0042",
                       "courseCode": "B2-K25-01", "driverLicense": "B2", "driverNo": "",
                       "userType": "Student", "idCard": "001303011223", "loginDate": "",
                       "totalTime": 300, "totalDis": 41000, "totalCourseTime": 1800.0,
                       "totalCourseDis": 810000.0, "authenImages": sample_ids("HV0042"),
                       "timeIn24H": 0, "canLogin": True},
        },
        "vehicle": {"plate": "29A-123.45", "isAutomaticTransmission": False,
                    "licenseExpiryDate": "2027-12-31T00:00:00"},
        "trainingCenter": {"id": "tc-0001", "name": "Trung tâm đào tạo lái xe Hà Nội"},
        "deviceConfig": {"active": True, "offlineMode": False, "offlineStartSession": False,
                         "offlineFinishSession": False, "threshRecog": 30},
        "version": {"version": "SSR105SSD45", "status": True},
        "night": {"fromNightTime": 18, "toNightTime": 5},
        "sessions": {},
        "missing": {},  # session id -> {"listMissDataAuthen": [...], "listMissDataGps": [...]}
        "uploads": [],
    }


def now_local():
    """Vietnamese civil time, as the device's clock holds it."""
    return datetime.datetime.utcnow() + datetime.timedelta(hours=7)


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S")


def parse_multipart(body, content_type):
    m = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not m:
        return {}
    boundary = b"--" + m.group(1).encode()
    fields = {}
    for part in body.split(boundary)[1:]:
        if part.startswith(b"--"):
            break
        part = part[2:] if part.startswith(b"\r\n") else part
        head, _, data = part.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        disp = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disp)
        filename = re.search(r'\bfilename="([^"]*)"', disp)
        if not name:
            continue
        if filename:
            fields[name.group(1)] = {"filename": filename.group(1), "size": len(data),
                                     "content_type": headers.get("content-type", ""),
                                     "data": data}
        else:
            fields[name.group(1)] = data.decode("utf-8", "replace")
    return fields


class Backend:
    def __init__(self, record_path=None, images_dir=None):
        self.lock = threading.Lock()
        self.record_path = record_path
        self.images_dir = images_dir
        self.reset()

    def reset(self):
        with getattr(self, "lock", threading.Lock()):
            self.model = default_model()
            self.mode = {"mode": "ok"}
            self.requests = []

    # ---- recording and failure modes ----

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def take_mode(self, path):
        with self.lock:
            m = self.mode
            if m["mode"] == "ok" or (m.get("path") and m["path"] not in path):
                return {"mode": "ok"}
            if "count" in m:
                m["count"] -= 1
                if m["count"] <= 0:
                    self.mode = {"mode": "ok"}
            return dict(m)

    # ---- the API ----

    def user(self, code):
        if code in self.model["teachers"]:
            return False, self.model["teachers"][code]
        if code in self.model["students"]:
            return True, self.model["students"][code]
        return None, None

    def open_session_of(self, student):
        for s in self.model["sessions"].values():
            if s["studentCode"] == student and s["open"]:
                return s
        return None

    def session_view(self, s):
        total_time = s["totalTime"] if s.get("fixedTime") else time.time() - s["startEpoch"]
        return {"id": s["id"], "studentCode": s["studentCode"], "plateSlug": self.model["vehicle"]["plate"],
                "seri": s["seri"], "teacherCode": s["teacherCode"], "teacherName": s["teacherName"],
                "totalDis": s["totalDis"], "totalTime": round(total_time, 1),
                "totalVerifyCounter": s["totalVerifyCounter"],
                "successVerifyCounter": s["successVerifyCounter"], "loginDate": s["loginDate"],
                "nightTime": s["nightTime"], "fromNightTime": self.model["night"]["fromNightTime"],
                "toNightTime": self.model["night"]["toNightTime"], "automaticTransmissionTime": 0,
                "totalAutomaticTransmissionTime": 0, "timeIn24H": s["timeIn24H"],
                "lastAuthenTime": s["lastAuthenTime"]}

    def answer(self, method, path, query, js, form):
        """(http status, JSON object or bytes, content type) for one API call."""
        m = self.model
        body = js if isinstance(js, dict) else {}
        if path == "api/User/v2024/v1/get_by_idCard":
            is_student, u = self.user(body.get("codeOrIdNo", ""))
            if u is None:
                return {"status": 0, "message": "Không tìm thấy người dùng"}
            user = {k: v for k, v in u.items() if k not in ("canLogin", "timeIn24H")}
            kind = "học viên" if is_student else "giáo viên"
            return {"status": 1, "message": f"Tìm thấy {kind}", "isStudent": is_student, "user": user}
        if path == "api/User/v2024/check_login":
            _, u = self.user(body.get("userCode", ""))
            ok = bool(u) and u.get("canLogin", True)
            return {"canLogin": ok, "message": "Được phép đăng nhập" if ok else "Không được phép đăng nhập"}
        if path == "api/Resource/v2024/upload_auth":
            f = form.get("File")
            if not isinstance(f, dict) or f["size"] == 0:
                return {"status": 0, "message": "Không có ảnh"}
            name = f"{uuid.uuid4().hex}.jpg"
            m["uploads"].append({"path": path, "seri": form.get("Seri"), "userCode": form.get("UserCode"),
                                 "name": name, "size": f["size"]})
            return {"status": 1, "message": "Tải ảnh lên thành công",
                    "filePath": f"Uploads\\Auth\\{form.get('Seri', '')}\\{name}"}
        if path == "api/Session/v2024/v1/start-rider-session":
            code = body.get("code", "")
            if code not in m["students"]:
                return {"status": 0, "message": "Không tìm thấy học viên"}
            if self.open_session_of(code):
                return {"status": 0, "message": "Học viên đang trong phiên học"}
            # "nextSessionId" in the model: the id the next opening gets (tests of odd ids).
            sid = m.pop("nextSessionId", None) or str(uuid.uuid4())
            teacher = m["teachers"].get(body.get("teacherCode", ""), {})
            # "loginDateOffset" in the model: seconds added to the session's start
            # (a backend whose clock is off the device's).
            start = now_local() + datetime.timedelta(seconds=float(m.get("loginDateOffset", 0)))
            m["sessions"][sid] = {
                "id": sid, "studentCode": code, "teacherCode": body.get("teacherCode", ""),
                "teacherName": teacher.get("name", ""), "seri": body.get("seri", ""),
                "loginDate": iso(start), "startEpoch": time.time(), "open": True, "totalDis": 0.0,
                "totalTime": 0.0, "timeIn24H": m["students"][code].get("timeIn24H", 0), "nightTime": 0.0,
                "totalVerifyCounter": 0, "successVerifyCounter": 0, "lastAuthenTime": "",
                "request": body}
            return {"status": 1, "message": "Mở phiên học thành công", "sessionId": sid,
                    "nightTime": 0.0, "fromNightTime": m["night"]["fromNightTime"],
                    "toNightTime": m["night"]["toNightTime"], "automaticTransmissionTime": 0,
                    "totalAutomaticTransmissionTime": 0,
                    "timeIn24H": m["students"][code].get("timeIn24H", 0), "currentDate": iso(start)}
        if path == "api/Session/v2024/v335/finish-rider-session":
            s = m["sessions"].get(body.get("sessionId", ""))
            if not s:
                return {"status": 0, "message": "Không tìm thấy phiên học"}
            if not s["open"]:
                return {"status": 0, "message": "Phiên học đã kết thúc trước đó"}
            s["open"] = False
            s["finish"] = body
            return {"status": 1, "message": "Đóng phiên học thành công"}
        if path == "api/User/v2024/check-user-in-session":
            s = self.open_session_of(body.get("usercode", ""))
            if not s:
                return {"status": 0, "message": NOT_IN_SESSION}
            return {"status": 1, "message": "Học viên đang trong phiên học", "session": self.session_view(s)}
        if path == "api/Session/v2024/fetch-current-session":
            s = m["sessions"].get(body.get("sessionId", ""))
            if not s:
                return {"status": 0, "message": "Không tìm thấy phiên học"}
            v = self.session_view(s)
            return {"status": 1, "message": "Thành công", "totalDis": v["totalDis"], "totalTime": v["totalTime"],
                    "totalTimeIn24h": v["timeIn24H"] + v["totalTime"]}
        if path == "api/Session/delete-session":
            if m["sessions"].pop(body.get("sessionId", ""), None) is None:
                return {"status": 0, "message": "Không tìm thấy phiên học"}
            return {"status": 1, "message": "Xóa phiên học thành công"}
        if path == "api/Session/qor-get-list-session":
            limit, page = body.get("limit", 20), body.get("page", 1)
            if not all(isinstance(v, int) and not isinstance(v, bool) and v > 0 for v in (limit, page)):
                return {"status": 0, "message": "Tham số phân trang không hợp lệ"}
            if "sendGeneral" in body and not isinstance(body["sendGeneral"], bool):
                return {"status": 0, "message": "sendGeneral không hợp lệ"}
            start, end = body.get("startTime", ""), body.get("endTime", "")
            items = [self.session_view(s) for s in m["sessions"].values()
                     if s["seri"] == body.get("seri", s["seri"])
                     and (not start or s["loginDate"] >= start) and (not end or s["loginDate"] <= end)]
            return {"status": 1, "message": "Thành công", "total": len(items),
                    "data": items[(page - 1) * limit:page * limit]}
        if path == "api/Session/check-missdata-session":
            lists = m["missing"].get(body.get("sessionId", ""), {})
            return {"status": 1, "message": "Thành công",
                    "listMissDataAuthen": lists.get("listMissDataAuthen", []),
                    "listMissDataGps": lists.get("listMissDataGps", [])}
        if path == "api/device/v2024/get_by_seri_v3":
            return {"status": 1, "message": "Thành công", "device": {"seri": body.get("seri", "")},
                    "vehicle": m["vehicle"], "trainingCenter": m["trainingCenter"]}
        if path == "api/Device/v2024/check_device_version_code":
            return dict({"status": 1, "message": "Thành công", "currentDate": iso(now_local())}, **m["deviceConfig"])
        if path == "api/Device/v2024/updatedeviceinfo":
            m["deviceInfo"] = body
            return {"status": 1, "message": "Cập nhật thông tin thiết bị thành công"}
        if path == "api/Device/get-version-qor":
            return {"versionApps": [m["version"]]}
        if path == "api/Device/v2024/upload_files_log":
            f = form.get("Files")
            if not isinstance(f, dict):
                return {"status": 0, "message": "Không có tệp"}
            m["uploads"].append({"path": path, "seri": form.get("Seri"), "name": f["filename"], "size": f["size"]})
            return {"status": 1, "message": "Tải tệp lên thành công"}
        if path == "api/User/v2024/v1/update_avatar":
            f = form.get("Files")
            if not isinstance(f, dict) or f["size"] == 0:
                return {"status": 0, "message": "Không có ảnh"}
            if self.user(form.get("UserCode", ""))[1] is None:
                return {"status": 0, "message": "Không tìm thấy người dùng"}
            m["uploads"].append({"path": path, "seri": form.get("Seri"), "userCode": form.get("UserCode"),
                                 "replace": form.get("Replace"), "name": f["filename"], "size": f["size"]})
            return {"status": 1, "message": "Cập nhật ảnh mẫu thành công"}
        for prefix in ("api/Resource/v2024/get_link_image_resize/", "api/Resource/v2024/get_link_image/"):
            if path.startswith(prefix):
                return self.image(unquote(path[len(prefix):]))
        return 404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html"

    def known_image(self, ident):
        for group in ("teachers", "students"):
            for u in self.model[group].values():
                if ident == u.get("avatarId") or ident in u.get("authenImages", []):
                    return True
        return False

    def image(self, ident):
        if self.images_dir and "/" not in ident and ident not in ("", ".", ".."):
            p = os.path.join(self.images_dir, ident + ".jpg")
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    return 200, f.read(), "image/jpeg"
        face = backend_faces.photo_for(self.model, ident)
        if face is not None:
            return 200, face, "image/jpeg"
        if self.known_image(ident):
            return 200, DEFAULT_JPEG, "image/jpeg"
        return 404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html"


def make_handler(backend):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "sim-backend"
        # Headers and body go out in separate writes; without this, delayed
        # acknowledgements add 40 ms to every answer on a kept-open connection.
        disable_nagle_algorithm = True

        def log_message(self, fmt, *args):
            pass

        def send(self, status, data, ctype="application/json; charset=utf-8"):
            if isinstance(data, (dict, list)):
                data = json.dumps(data, ensure_ascii=False).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def do_GET(self):
            self.handle_any()

        def do_POST(self):
            self.handle_any()

        def do_PUT(self):
            self.handle_any()

        def handle_any(self):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n > 0 else b""
            parts = urlsplit(self.path)
            path = parts.path.lstrip("/")
            if path.startswith("_sim/"):
                return self.control(path[5:], raw)
            query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
            ctype = self.headers.get("Content-Type", "")
            js = None
            form = {}
            if ctype.startswith("multipart/form-data"):
                form = parse_multipart(raw, ctype)
            else:
                try:
                    js = json.loads(raw.decode("utf-8")) if raw else None
                except ValueError:
                    js = None
            backend.record({
                "time": time.time(), "method": self.command, "path": path, "query": query,
                "headers": {k: v for k, v in self.headers.items()},
                "body": raw.decode("utf-8", "replace") if not form else "",
                "json": js,
                "form": {k: ({kk: vv for kk, vv in v.items() if kk != "data"} if isinstance(v, dict) else v)
                         for k, v in form.items()},
            })
            mode = backend.take_mode(path)
            kind = mode["mode"]
            if kind == "down":
                self.close_connection = True
                return
            if kind == "slow":
                time.sleep(float(mode.get("delay", 30)))
            if kind == "empty":
                return self.send(200, b"")
            if kind == "html":
                return self.send(500, b"<!DOCTYPE html><html><head><title>500 Internal Server Error</title>"
                                 b"</head><body><h1>Internal Server Error</h1></body></html>", "text/html")
            if kind == "braces":
                return self.send(200, b"{}")
            if kind == "status0":
                return self.send(200, {"status": 0, "message": mode.get("message", "Lỗi máy chủ")})
            with backend.lock:
                result = backend.answer(self.command, path, query, js, form)
            if isinstance(result, tuple):
                return self.send(result[0], result[1], result[2])
            if kind == "status_string" and "status" in result:
                result = dict(result, status=str(result["status"]))
            if "message" in mode and "message" in result:
                result = dict(result, message=mode["message"])
            return self.send(200, result)

        def control(self, what, raw):
            try:
                body = json.loads(raw.decode("utf-8")) if raw else {}
            except ValueError:
                return self.send(400, {"error": "body is not JSON"})
            if what == "requests":
                with backend.lock:
                    return self.send(200, list(backend.requests))
            if what == "state":
                with backend.lock:
                    return self.send(200, backend.model)
            if what == "reset":
                backend.reset()
                return self.send(200, {"ok": True})
            if what == "mode":
                if body.get("mode") not in MODES:
                    return self.send(400, {"error": f"mode must be one of {sorted(MODES)}"})
                with backend.lock:
                    backend.mode = body
                return self.send(200, {"ok": True})
            if what == "model":
                with backend.lock:
                    for k, v in body.items():
                        if isinstance(v, dict) and isinstance(backend.model.get(k), dict):
                            backend.model[k].update(copy.deepcopy(v))
                        else:
                            backend.model[k] = copy.deepcopy(v)
                return self.send(200, {"ok": True})
            return self.send(404, {"error": "unknown control path"})

    return Handler


MODES = {"ok", "down", "slow", "empty", "html", "braces", "status0", "status_string"}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=8000, help="port (0: any free port)")
    ap.add_argument("--record", help="append every API request as one JSON line to this file")
    ap.add_argument("--model", help="JSON file merged into the default model at start")
    ap.add_argument("--images", help="folder of pictures served as <identifier>.jpg")
    ap.add_argument("--mode", default="ok", choices=sorted(MODES), help="failure mode at start")
    ap.add_argument("--delay", type=float, default=30.0, help="delay of the slow mode in seconds")
    ap.add_argument("--port-file", help="write the port here once listening")
    a = ap.parse_args(argv)

    backend = Backend(a.record, a.images)
    if a.model:
        with open(a.model, encoding="utf-8") as f:
            for k, v in json.load(f).items():
                if isinstance(v, dict) and isinstance(backend.model.get(k), dict):
                    backend.model[k].update(v)
                else:
                    backend.model[k] = v
    backend.mode = {"mode": a.mode, "delay": a.delay}
    server = ThreadingHTTPServer((a.host, a.port), make_handler(backend))
    server.daemon_threads = True
    port = server.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, a.port_file)
    print(f"sim backend listening on http://{a.host}:{port}/", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
