"""The browser console of the simulated board (sim/console), in a real
browser: `bash scripts/run-sim.sh` prints its address; headless Chromium
(driven through chromedriver by Selenium) plays a short lesson by clicking
-- the student's photo on camera 0, the car parked, teacher and student by
card, start, finish, report, logouts -- and the page shows the replies, the
GNSS and verification records reaching the broker, the verification picture,
the session database and a live picture of each camera. No secret of the
board reaches the page. A screenshot of the page is kept beside the program
(console-screenshot.png in the build folder)."""
import configparser
import http.client
import json
import os
import re
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import QOR_BIN, wait_until
from sim_run import SimRun

TEACHER, STUDENT = "GV0001", "HV001"
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
SCREENSHOT = os.path.join(os.path.dirname(QOR_BIN), "console-screenshot.png")


@pytest.fixture
def sim(tmp_path):
    run = SimRun(tmp_path / "sim-root", tmp_path / "run-sim.out").start()
    try:
        yield run
    finally:
        run.stop()


@pytest.fixture
def browser(tmp_path):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1700,1250", f"--user-data-dir={tmp_path / 'chromium'}",
                "--autoplay-policy=no-user-gesture-required"):
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()


def css(driver, selector):
    return driver.find_elements(By.CSS_SELECTOR, selector)


def click(driver, selector, timeout=60):
    def ready():
        found = [e for e in css(driver, selector) if e.is_displayed() and e.is_enabled()]
        return found[0] if found else None
    wait_until(ready, timeout, interval=0.3, what=f"button {selector}").click()


def reply_lines(driver, action):
    return [(e.get_attribute("class"), e.text) for e in css(driver, f'#replies li[data-action="{action}"]')]


def wait_reply(driver, action, timeout):
    """The page's line for the device's answer to `action`: every attempt of
    it is shown; the step is done once one of them is accepted."""
    def done():
        lines = reply_lines(driver, action)
        return next((t for c, t in lines if c == "ok"), None)
    try:
        return wait_until(done, timeout, interval=0.5, what=f"the page's reply to {action!r}")
    except AssertionError:
        replies = "\n".join(e.text for e in css(driver, "#replies li"))
        raise AssertionError(f"no accepted {action!r} on the page; replies shown:\n{replies}") from None


def picture_shown(driver, selector):
    return driver.execute_script(
        "const i = document.querySelector(arguments[0]); return !!i && i.complete && i.naturalWidth > 0;", selector)


def test_a_short_lesson_played_by_clicking_in_the_browser_console(sim, browser):
    url = sim.wait_output(r"run-sim: console: (http://127\.0\.0\.1:\d+/)", timeout=180).group(1)
    assert url == f"http://127.0.0.1:{sim.ports['console']}/"
    browser.get(url)
    wait_until(lambda: css(browser, f'#cards-teacher button[data-code="{TEACHER}"]'), 60, what="card buttons")

    # The student in front of camera 0 (the backend's samples of HV001 are this photo).
    Select(css(browser, "#cam-form select[name=cam]")[0]).select_by_value("0")
    Select(css(browser, "#cam-source")[0]).select_by_value("man_smile.jpg")
    click(browser, "#cam-form button")
    wait_until(lambda: "man_smile.jpg" in css(browser, "#peer-state")[0].text, 20, what="camera 0 switched")
    # The device's status flags and a GNSS fix come from the device API.
    wait_until(lambda: css(browser, '#flags span[data-flag="gnss"].on'), 90, what="GNSS flag on the page")
    click(browser, '#scenarios button[data-scenario="stopped"]')

    click(browser, f'#cards-teacher button[data-code="{TEACHER}"]')
    wait_reply(browser, f"teacher login by card {TEACHER}", 60)
    wait_until(lambda: picture_shown(browser, "#avatar-teacher"), 30, what="teacher avatar")
    click(browser, f'#cards-student button[data-code="{STUDENT}"]')
    wait_reply(browser, f"student login by card {STUDENT}", 60)
    wait_until(lambda: picture_shown(browser, "#avatar-student"), 60, what="student avatar")
    wait_until(lambda: STUDENT in css(browser, "#who-student")[0].text, 20, what="student in the summary")

    click(browser, "#btn-start")
    started = wait_reply(browser, "start", 150)
    assert '"status": 1' in started

    # Records reaching the broker, the session database and its verification picture.
    wait_until(lambda: len(css(browser, '#records li[data-key="qor.gps"]')) >= 2, 90, interval=1,
               what="two GNSS records on the page")
    wait_until(lambda: css(browser, '#records li[data-key="qor.authen"]'), 90, interval=1,
               what="a verification record on the page")
    wait_until(lambda: css(browser, '#db table[data-table] tr:nth-child(2)'), 60, what="session database rows")
    wait_until(lambda: browser.execute_script(
        "return [...document.querySelectorAll('#pictures img')].some(i => i.complete && i.naturalWidth > 0)"),
        60, interval=1, what="a verification picture on the page")
    for cam in ("cam0", "cam1", "live"):
        wait_until(lambda: picture_shown(browser, f"#live-{cam}"), 60, what=f"live picture {cam}")
    assert "đúng học viên" in sim.output() or "đúng học viên" in browser.page_source

    click(browser, "#btn-finish")
    wait_reply(browser, "finish", 150)
    wait_until(lambda: picture_shown(browser, "#picture-logout"), 10, what="logout picture")
    click(browser, "#btn-export")
    wait_reply(browser, "report export", 90)
    # A prompt the device played (the start prompt at least) is listed to play.
    wait_until(lambda: css(browser, "#prompts li audio"), 30, what="voice prompts listed")
    time.sleep(1.5)  # one more round of pictures and summaries for the screenshot
    browser.save_screenshot(SCREENSHOT)
    assert os.path.getsize(SCREENSHOT) > 50000
    click(browser, 'button.logout[data-who="student"]')
    wait_reply(browser, "student logout", 30)
    click(browser, 'button.logout[data-who="teacher"]')
    wait_reply(browser, "teacher logout", 30)

    refused = [t for c, t in ((e.get_attribute("class"), e.text) for e in css(browser, "#replies li"))
               if c == "refused"]
    assert not refused, refused

    # No secret of the board reaches the page, neither shown nor in its events.
    cp = configparser.ConfigParser(interpolation=None)
    cp.read_string(sim.settings())
    secrets = [cp.get("ftp", "password"), "795318q!"]
    with urllib.request.urlopen(url + "events", timeout=10) as r:
        events = b""
        t0 = time.monotonic()
        while time.monotonic() - t0 < 3 and len(events) < 4_000_000:
            events += r.read1(65536)
    page = browser.page_source
    for s in secrets:
        assert s and s not in page and s.encode() not in events, "a secret reached the page"


def test_the_console_refuses_what_is_not_its_own(sim):
    """Only loopback; unknown actions and files outside the session folders are refused."""
    url = sim.wait_output(r"run-sim: console: (http://127\.0\.0\.1:\d+/)", timeout=180).group(1)
    # Its listening socket is bound to loopback alone (read from the kernel's
    # table, so nothing is sent to any other address).
    out = subprocess.run(["ss", "-ltnH", f"sport = :{sim.ports['console']}"], capture_output=True,
                         text=True).stdout
    bound = [line.split()[3] for line in out.splitlines() if line.strip()]
    assert bound and all(b == f"127.0.0.1:{sim.ports['console']}" for b in bound), out

    def status(path, body=None, headers=None):
        req = urllib.request.Request(url + path.lstrip("/"), data=body, method="POST" if body else "GET",
                                     headers=headers or {"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
    assert status("/session-file?p=customer/Desktop/settings.ini") == 404
    assert status("/session-file?p=../../etc/passwd") == 404
    assert status("/prompt/../customer/Desktop/settings.ini") == 404
    assert status("/action", b'{"do": "rm -rf"}') == 400
    assert status("/action", b'{"do": "scenario", "name": "; reboot"}') == 400
    assert status("/action", b'{"do": "jt808", "command": "9999", "args": "h u p x"}') == 202  # refused on the page
    # Another site's page in the same browser: a form post, or JSON from its origin.
    assert status("/action", b'{"do": "start"}', {"Content-Type": "text/plain"}) == 403
    assert status("/action", b'{"do": "start"}', {"Content-Type": "application/json",
                                                   "Origin": "http://example.invalid"}) == 403



def read_events(url, until, timeout):
    """Reads the console's event stream until `until(events)` holds; the
    events as (name, data) pairs."""
    events = []
    deadline = time.monotonic() + timeout
    with urllib.request.urlopen(url + "events", timeout=20) as r:
        name = None
        while time.monotonic() < deadline:
            line = r.readline().decode("utf-8")
            if line.startswith("event: "):
                name = line[7:].strip()
            elif line.startswith("data: ") and name:
                events.append((name, json.loads(line[6:])))
                if until(events):
                    return events
    raise AssertionError(f"timed out after {timeout}s; last events: {events[-15:]}")


def post_action(url, **body):
    req = urllib.request.Request(url + "action", data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 202


def test_the_peers_controls_act_on_the_peers(sim):
    url = sim.wait_output(r"run-sim: console: (http://127\.0\.0\.1:\d+/)", timeout=180).group(1)
    root = sim.root

    def reply_seen(action):
        return lambda evs: any(n == "reply" and d["action"] == action and d["ok"] is not None for n, d in evs)

    def latest(name):
        return lambda evs: next((d for n, d in reversed(evs) if n == name), None)

    read_events(url, lambda evs: (latest("broker")(evs) or {}).get("connected") is True, 60)
    read_events(url, latest("realtime"), 90)  # the device answers

    post_action(url, do="storage_card", verb="pull")
    read_events(url, reply_seen("storage card pull"), 20)
    assert not os.path.exists(os.path.join(root, "dev/mmcblk0"))
    post_action(url, do="storage_card", verb="put")
    read_events(url, reply_seen("storage card put"), 20)
    assert os.path.exists(os.path.join(root, "dev/mmcblk0p1"))

    post_action(url, do="camera", cam="1", source="astronaut.jpg")
    wait_until(lambda: "[sim] camera 1: showing" in sim.output(), 20, what="camera 1 switched")

    post_action(url, do="firmware", name="SSR106", step="offer")
    read_events(url, reply_seen("firmware"), 20)
    with urllib.request.urlopen(f"http://127.0.0.1:{sim.ports['backend']}/_sim/state", timeout=10) as r:
        assert json.loads(r.read())["version"]["version"] == "SSR106SSD45"

    journal = os.path.join(root, "sim/jt808_platform.jsonl")
    wait_until(lambda: '"event": "in"' in open(journal, encoding="utf-8").read(), 90, interval=1,
               what="the device's JT808 link")
    post_action(url, do="jt808", command="8104", args="")
    read_events(url, reply_seen("JT808 8104"), 20)
    wait_until(lambda: '"event": "out", "what": "8104"' in open(journal, encoding="utf-8").read(), 20,
               what="0x8104 sent by the platform")

    post_action(url, do="scenario", name="nofix")
    read_events(url, lambda evs: (latest("realtime")(evs) or {}).get("gps", {}).get("status") == 0, 60)

    post_action(url, do="sms", number="+84901234567", text="Xin chào console")
    read_events(url, reply_seen("SMS"), 20)

    def backend_answers():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{sim.ports['backend']}/api/Device/get-version-qor",
                                        timeout=10) as r:
                return r.status == 200
        except (OSError, http.client.HTTPException):
            return False
    post_action(url, do="backend_mode", mode="down")
    read_events(url, reply_seen("backend mode"), 20)
    assert not backend_answers()
    post_action(url, do="backend_mode", mode="ok")
    read_events(url, lambda evs: sum(n == "reply" and d["action"] == "backend mode" for n, d in evs) >= 2, 20)
    assert backend_answers()

    post_action(url, do="broker", verb="stop")
    read_events(url, lambda evs: (latest("broker")(evs) or {}).get("connected") is False, 120)
    post_action(url, do="broker", verb="start")  # while the stop may still be under way
    read_events(url, lambda evs: (latest("broker")(evs) or {}).get("connected") is True, 180)

    evs = read_events(url, reply_seen("broker start"), 30)
    refused = [d for n, d in evs if n == "reply" and d["ok"] is False]
    assert not refused, refused
