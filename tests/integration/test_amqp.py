"""Broker records against a real RabbitMQ node.

A private node (scripts/start-broker.sh) runs for the whole module; a backend
stand-in answers the photo uploads and the session totals; a pika consumer
bound to "tracking.fleetyard" with both keys receives the records. The records
are produced by the application's own publishing code, run one case at a time
from the unit-test binary (the AmqpBroker cases), with the same scenario values
as here. Expected bodies are written here from the documented layout.
"""
import calendar
import email.parser
import email.policy
import json
import math
import os
import struct
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from amqp_consumer import EXCHANGE, Consumer, amqp_broker, port_closed  # noqa: F401 (fixture)
from conftest import QOR_BIN, free_port, wait_until

UNIT_TESTS = os.environ.get("QOR_UNIT_TESTS") or os.path.join(os.path.dirname(QOR_BIN), "tests", "unit_tests")


# ---- backend stand-in ------------------------------------------------------------------------

class Backend:
    """Answers "api/Resource/v2024/upload_auth" (multipart) and
    "api/Session/v2024/fetch-current-session"; keeps every request."""

    def __init__(self):
        self.requests = []
        self.upload_answers = []  # answer texts for the next uploads, in order
        backend = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n)
                req = {"path": self.path, "content_type": self.headers.get("Content-Type", ""), "body": body}
                backend.requests.append(req)
                if self.path.endswith("/api/Resource/v2024/upload_auth"):
                    req["parts"] = parse_multipart(req["content_type"], body)
                    answer = backend.upload_answers.pop(0) if backend.upload_answers else \
                        '{"status": 1, "message": "ok", "filePath": "uploads\\\\auth\\\\x.jpg"}'
                elif self.path.endswith("/api/Session/v2024/fetch-current-session"):
                    answer = '{"status": 1, "message": "ok", "totalDis": 1234.5, "totalTime": 600,' \
                             ' "totalTimeIn24h": 3600}'
                else:
                    answer = "<html>not found</html>"
                data = answer.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def uploads(self):
        return [r for r in self.requests if "parts" in r]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def parse_multipart(content_type, body):
    """name -> (filename or None, bytes) of a multipart/form-data body."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = {}
    for part in msg.iter_parts():
        parts[part.get_param("name", header="content-disposition")] = (
            part.get_filename(), part.get_payload(decode=True))
    return parts


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.close()


def run_case(broker, case, backend=None, extra_env=None, timeout=120):
    """Runs one AmqpBroker case of the unit-test binary against `broker`."""
    env = dict(os.environ, QOR_TEST_BROKER_PORT=str(broker.port), QOR_TEST_BROKER_PASSWORD=broker.password)
    if backend is not None:
        env["QOR_TEST_BACKEND_URL"] = backend.url
    env.update(extra_env or {})
    out = subprocess.run([UNIT_TESTS, f"--gtest_filter=AmqpBroker.{case}", "--gtest_brief=0"], env=env,
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-2000:]
    assert "[  PASSED  ] 1 test" in out.stdout, out.stdout[-3000:]
    return out


# ---- expected bodies, from the documented layout ----------------------------------------------

def f32(x):
    """The value as the device holds it (a 32-bit float)."""
    return struct.unpack("f", struct.pack("f", x))[0]


def haversine(lat1, lon1, lat2, lon2):
    r = 6371000.0
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = math.radians(lat2 - lat1), math.radians(lon2 - lon1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return r * 2 * math.atan2(math.sqrt(a), math.sqrt(1 - a))


def clock(iso):
    """Device clock value of a local (UTC+7) wall time."""
    return calendar.timegm(time.strptime(iso, "%Y-%m-%dT%H:%M:%S"))


class Num(str):
    """A number already formatted: written bare."""


def layout(members):
    lines = []
    for key, value in members:
        v = json.dumps(value, ensure_ascii=False) if isinstance(value, str) and not isinstance(value, Num) else value
        lines.append(f'  "{key}": {v}')
    return "{\n" + ",\n".join(lines) + "\n}\n"


def gps_body(t, user, dis, lat, lng, vel, fix, seri, sent, teacher, sid):
    return layout([("Time", t - 25200), ("Status", "0001"), ("UserCode", user), ("Dir", "null"),
                   ("Dis", Num("%.1f" % f32(dis))), ("Lat", Num("%.7f" % f32(lat))),
                   ("Lng", Num("%.7f" % f32(lng))), ("Vel", Num("%.1f" % f32(vel))), ("GpsStatus", fix), ("GsmStatus", -1), ("Seri", seri),
                   ("Sent", sent), ("TeacherCode", teacher), ("SessionId", sid)])


def auth_body(resent, t, seri, user, status, file_path, lat, lng, dis, teacher, sid, local, speed):
    pos, d, sp = ("%.7f", "%.1f", "%.1f") if resent else ("%f", "%f", "%.02f")
    return layout([("Time", t), ("Seri", seri), ("UserCode", user), ("Status", status), ("FilePath", file_path),
                   ("Lat", Num(pos % f32(lat))), ("Lng", Num(pos % f32(lng))), ("Dis", Num(d % f32(dis))),
                   ("TeacherCode", teacher), ("SessionId", sid), ("Sent", 0), ("FilePathLocal", local),
                   ("Speed", Num(sp % f32(speed)))])


# ---- tests ------------------------------------------------------------------------------------

SERI = "QOR2-SIM-000000000001"
STUDENT = 'HV"01\\'


def test_live_and_resent_bodies_arrive_exactly(amqp_broker, backend):
    consumer = Consumer(amqp_broker)
    backend.upload_answers = [
        '{"status": 1, "message": "ok", "filePath": "uploads\\\\auth\\\\live.jpg"}',
        '{"status": 1, "message": "ok", "filePath": "uploads\\\\auth\\\\resent.jpg"}',
    ]
    try:
        run_case(amqp_broker, "LiveAndResentRecords", backend)
        got = consumer.take(6)
    finally:
        consumer.close()
    assert len(got) == 6, got

    a, b = (21.0285, 105.8542), (21.0295, 105.8552)
    d_ab = f32(haversine(f32(a[0]), f32(a[1]), f32(b[0]), f32(b[1])))
    folder = "/customer/storage/qor/2025/3/1/HV01/S-LIVE-1"
    expected = [
        ("qor.gps", gps_body(clock("2025-03-01T08:00:13"), STUDENT, 0.0, *a, 12.34, 1, SERI, 0, "GV001", "S-LIVE-1")),
        ("qor.gps", gps_body(clock("2025-03-01T08:00:23"), STUDENT, d_ab, *b, 30.5, 1, SERI, 0, "GV001", "S-LIVE-1")),
        ("qor.authen", auth_body(False, clock("2025-03-01T08:05:03"), SERI, STUDENT, "1", "uploads/auth/live.jpg",
                                 *b, 0.0, "GV001", "S-LIVE-1", "/tmp/auth.jpg", 30.5)),
        ("qor.gps", gps_body(clock("2025-03-01T08:00:13"), STUDENT, 0.0, *a, 12.3, 1, SERI, 0, "GV001", "S-LIVE-1")),
        ("qor.authen", auth_body(True, clock("2025-03-01T08:05:03"), SERI, STUDENT, "1", "uploads/auth/resent.jpg",
                                 *a, 153.27, "GV001", "S-LIVE-1", folder + "/image/080503.jpg", 12.34)),
        ("qor.authen", auth_body(True, clock("2025-03-01T08:10:03"), SERI, STUDENT, "0", "",
                                 *a, 0.0, "GV001", "S-LIVE-1", folder + "/image/081003.jpg", 0.0)),
    ]
    for i, ((key, props, body), (want_key, want_body)) in enumerate(zip(got, expected)):
        assert key == want_key, i
        assert props.content_type == "text/plain", i
        assert props.delivery_mode == 2, i  # persistent: kept by a durable queue over a restart
        doc = json.loads(body)  # valid JSON despite the quote and backslash in the code
        assert doc["UserCode"] == STUDENT
        assert body == want_body, f"record {i}:\n{body}\n!=\n{want_body}"

    # The photos went up as files, every other field as a plain value.
    ups = backend.uploads()
    assert len(ups) == 2
    live, resent = ups
    assert live["parts"]["File"] == ("auth.jpg", b"J" * 2048)
    assert resent["parts"]["File"] == ("080503.jpg", b"K" * 1500)
    for up in ups:
        parts = up["parts"]
        for name, value in (("Seri", SERI), ("UserCode", STUDENT), ("Confidence", "string"), ("Username", "string"),
                            ("CurrentUserId", "0db38a91-6199-8373-a9ea-1b542e31dbc5")):
            assert parts[name] == (None, value.encode()), name
    # The totals were fetched after each GNSS record.
    assert sum(r["path"].endswith("fetch-current-session") for r in backend.requests) == 2


def test_text_fields_that_look_like_file_syntax_stay_text(amqp_broker, backend):
    """A code such as "@/etc/passwd" or "<file" is sent as that text."""
    consumer = Consumer(amqp_broker)
    try:
        run_case(amqp_broker, "FileSyntaxCodes", backend)
        got = consumer.take(1)
    finally:
        consumer.close()
    ups = backend.uploads()
    assert len(ups) == 1
    assert ups[0]["parts"]["UserCode"] == (None, b"@/etc/passwd")
    assert ups[0]["parts"]["Seri"] == (None, b"<seri")
    assert len(got) == 1 and json.loads(got[0][2])["UserCode"] == "@/etc/passwd"


def test_missing_exchange_is_a_failure(amqp_broker):
    admin = amqp_broker.connection()
    ch = admin.channel()
    ch.exchange_delete(EXCHANGE)
    try:
        run_case(amqp_broker, "ExchangeMissing")
    finally:
        ch.exchange_declare(EXCHANGE, exchange_type="topic", durable=True)
        admin.close()


def test_returned_and_nacked_records_are_failures(amqp_broker):
    """An unroutable record (returned) and a rejected one (nack) count as unsent."""
    admin = amqp_broker.connection()
    ch = admin.channel()
    ch.queue_declare("full", arguments={"x-max-length": 0, "x-overflow": "reject-publish"})
    ch.queue_bind("full", EXCHANGE, routing_key="qor.full")
    try:
        run_case(amqp_broker, "ReturnedAndNacked")
    finally:
        ch.queue_delete("full")
        admin.close()


def test_login_refused_is_a_failure(amqp_broker):
    run_case(amqp_broker, "LoginRefused")


def test_publish_racing_a_broker_restart(amqp_broker, backend, tmp_path):
    """Records published while the broker stops and starts again: every record
    reported as sent is in the ordinary durable queue afterwards (persistent
    delivery), and the ones published while it was down are reported unsent."""
    setup = Consumer(amqp_broker, queue="race", durable=True)
    setup.close()
    results = tmp_path / "results.txt"
    stop = tmp_path / "stop"
    env = dict(os.environ, QOR_TEST_BROKER_PORT=str(amqp_broker.port), QOR_TEST_BROKER_PASSWORD=amqp_broker.password,
               QOR_TEST_BACKEND_URL=backend.url, QOR_TEST_RESULT_FILE=str(results), QOR_TEST_STOP_FILE=str(stop))
    driver_out = tmp_path / "driver.txt"
    with open(driver_out, "w") as out:  # a file: the driver logs every record to its console
        driver = subprocess.Popen([UNIT_TESTS, "--gtest_filter=AmqpBroker.PublishLoop"], env=env,
                                  stdout=out, stderr=subprocess.STDOUT)

    def lines():
        try:
            return [tuple(map(int, l.split())) for l in results.read_text().splitlines() if l.strip()]
        except FileNotFoundError:
            return []

    try:
        wait_until(lambda: sum(s for _, s in lines()) >= 20, timeout=60, what="records before the restart")
        amqp_broker.stop()
        assert port_closed(amqp_broker.port)
        down = len(lines())
        wait_until(lambda: len(lines()) >= down + 3, timeout=30, what="records while the broker is down")
        amqp_broker.start()
        up = len(lines())
        wait_until(lambda: sum(s for _, s in lines()[up:]) >= 20, timeout=60, what="records after the restart")
    finally:
        stop.write_text("stop")
        driver.wait(timeout=60)
    assert driver.returncode == 0, driver_out.read_text()[-4000:]

    consumer = Consumer(amqp_broker, queue="race", durable=True)
    try:
        received = {json.loads(body)["SessionId"] for _, _, body in consumer.drain()}
        consumer.ch.queue_delete("race")
    finally:
        consumer.close()
    rows = lines()
    sent = {f"RACE-{n}" for n, s in rows if s == 1}
    unsent = [n for n, s in rows if s == 0]
    assert sent <= received, sorted(sent - received)
    assert unsent, "no record was published while the broker was down"
