"""The device API server of the real binary: framing, not-found, whole-request
reading, one request at a time, allowed peers."""
import re
import socket
import time

from conftest import free_port, wait_until

# The flags follow the board (the timers set them within seconds of the start),
# so only the layout is fixed: six members, each 0 or 1, 87 bytes in all.
STATUS_BODY = re.compile(rb'\{\n  "gnss": [01],\n  "storage": [01],\n  "gsm": [01],\n  "server": [01],\n'
                         rb'  "camera": [01],\n  "wifi": [01]\n\}\n\Z')


def is_status_reply(reply):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 87\r\n\r\n"
    return reply.startswith(head) and STATUS_BODY.match(reply[len(head):]) is not None


def ends_with_status(data):
    return len(data) >= 87 and STATUS_BODY.match(data[-87:]) is not None
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n404 Not Found"


def exchange(port, data, timeout=10.0):
    """Sends `data` (may be empty) and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if data:
            s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def start_app(board, app_factory, **settings):
    port = free_port()
    args = [f"--settings=device_api.port={port}"]
    args += [f"--settings={k.replace('__', '.')}={v}" for k, v in settings.items()]
    board.provision(*args)
    app = app_factory(board).start()
    return app, port


def wait_serving(port):
    def up():
        try:
            return exchange(port, b"GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n", timeout=3)
        except OSError:
            return None
    return wait_until(up, timeout=20, interval=0.2, what="device API")


def test_status_not_found_and_whole_requests(board, app_factory):
    app, port = start_app(board, app_factory)
    wait_serving(port)

    reply = exchange(port, b"GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    assert is_status_reply(reply), reply

    assert exchange(port, b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n") == NOT_FOUND
    # A body or header naming an endpoint does not trigger it.
    body = b"api/GetStatus/GetDeviceStatus"
    assert exchange(port, b"POST /favicon.ico HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)) \
        == NOT_FOUND
    assert exchange(port, b"GET / HTTP/1.1\r\nX-Path: api/GetStatus/GetDeviceStatus\r\n\r\n") == NOT_FOUND

    # A request in several segments is read whole (the body after a pause).
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\nContent-Length: 10\r\n\r\n")
        time.sleep(0.3)
        s.sendall(b"0123456789")
        got = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            got += b
    assert ends_with_status(got), got

    # Oversized requests are refused.
    big = exchange(port, b"POST /api/Log/DOD HTTP/1.1\r\nContent-Length: 70000\r\n\r\n")
    assert big.startswith(b"HTTP/1.1 413 ")

    log = board.log()
    assert "Gọi API của thiết bị: GET /api/GetStatus/GetDeviceStatus HTTP/1.1" in log


def read_to_eof(s):
    chunks = []
    while True:
        b = s.recv(65536)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def test_silent_clients_do_not_hold_up_a_whole_request(board, app_factory):
    app, port = start_app(board, app_factory)
    wait_serving(port)
    # Clients that connect and say nothing (or dribble) are read alongside the
    # others: the whole request is answered while they still wait for their 2 s.
    silent = [socket.create_connection(("127.0.0.1", port), timeout=15) for _ in range(5)]
    silent[0].sendall(b"GET /api/GetInfo/GetGnssInfo HT")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=15) as display:
            # LF-only line ends, no body: complete at the blank line.
            display.sendall(b"GET /api/GetStatus/GetDeviceStatus HTTP/1.1\nHost: qor\n\n")
            reply = read_to_eof(display)
        assert reply.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 87\r\n\r\n"
                                b'{\n  "gnss": ')
        for s in silent:
            s.setblocking(False)
            try:
                early = s.recv(1)
            except BlockingIOError:
                early = None
            assert early is None, "a silent client was answered before the whole request"
        # Their time runs out: each gets the answer to what it sent.
        for s in silent:
            s.settimeout(15)
        assert read_to_eof(silent[0]).startswith(b"HTTP/1.1 200 OK")  # the GNSS endpoint
        for s in silent[1:]:
            assert read_to_eof(s) == NOT_FOUND
    finally:
        for s in silent:
            s.close()


def test_oversized_request_gets_its_refusal_not_a_reset(board, app_factory):
    app, port = start_app(board, app_factory)
    wait_serving(port)
    assert refusal_of_a_large_request(port, b"POST /api/Log/DOD HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n"
                                      + b"x" * (1 << 20)).startswith(b"HTTP/1.1 413 Payload Too Large\r\n")


def refusal_of_a_large_request(port, request):
    """Sends `request` from a thread while reading; what came back (a reset fails)."""
    import threading
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        def send():
            try:
                s.sendall(request)
            except OSError:
                pass  # the server stopped reading after its bounded drain
        t = threading.Thread(target=send)
        t.start()
        got = read_to_eof(s)  # a ConnectionResetError fails the test
        t.join()
        return got


def test_peers_outside_the_allowed_networks_are_closed(board, app_factory):
    app, port = start_app(board, app_factory, device_api__allowed_peers="192.168.113.0/24")

    def refused():
        try:
            return exchange(port, b"GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n", timeout=3) == b""
        except OSError:
            return False
    wait_until(refused, timeout=20, interval=0.2, what="listening device API")
    assert refused()
    app.wait_log(r"Device API: Từ chối kết nối từ 127\.0\.0\.1")
    assert board.log().count("Từ chối kết nối từ 127.0.0.1") == 1
    assert "Gọi API của thiết bị" not in board.log()
