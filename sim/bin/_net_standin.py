#!/usr/bin/python3
"""Network stand-ins of the simulated board: pidof, route, ip, insmod,
wpa_supplicant, udhcpc, hostapd, dnsmasq and wpa_cli.

Like the other stand-ins (_standin.py) every call is appended to
"$QOR_ROOT/sim/commands.jsonl" and "<tool>.out" / "<tool>.exit" in
"$QOR_ROOT/sim/" replace the answer. Nothing here touches the host's
interfaces, routes or daemons; the state lives under the root:

  sim/running             "name pid" lines; pidof reports the live ones only
  sim/wifi_networks.json  the networks around the board: a list of
                          {"ssid", "bssid", "freq", "signal", "psk"} ("psk"
                          null or missing: an open network)
  sys/class/net/ppp0      present: the modem link is up (route -n lists a
                          default route through ppp0)
  sys/class/net/wlan0     created by insmod of the Wi-Fi driver module
  var/run/wpa_supplicant/wlan0   control interface of a running wpa_supplicant

The daemons (wpa_supplicant -B, udhcpc, hostapd -B, dnsmasq) leave a process
behind that sleeps until SIGTERM, registered in sim/running; whoever started
them (the test) ends them by pid. The station is "joined" while wpa_supplicant
runs and its configuration names a network of the list with the right psk.
"""
import fcntl
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import _standin  # noqa: E402  (record and override of the shared stand-ins)

tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]
root = os.environ.get("QOR_ROOT", "").rstrip("/")
simdir = os.path.join(root, "sim") if root else None

STA_CONF = "/customer/Desktop/wifi/STA/wpa_supplicant.conf"
WLAN_MAC = "02:51:52:00:00:01"


def under_root(path):
    """A board path as the application names it, resolved under the root."""
    if root and not (path + "/").startswith(root + "/"):
        return root + path
    return path


# ---- processes ---------------------------------------------------------------

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def running():
    """Live processes of sim/running: {name: [pid, ...]} in file order."""
    procs = {}
    p = os.path.join(simdir, "running") if simdir else None
    if p and os.path.exists(p):
        with open(p, encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[1].isdigit() and alive(int(parts[1])):
                    procs.setdefault(parts[0], []).append(parts[1])
    return procs


def is_running(name):
    return bool(running().get(name))


def edit_running(fn):
    # Writers take turns on a lock file; readers (pidof, the tests, the launcher)
    # read without one, so the list is replaced whole by a rename and never seen
    # empty or half-written while a daemon registers or leaves.
    os.makedirs(simdir, exist_ok=True)
    p = os.path.join(simdir, "running")
    with open(p + ".lock", "a", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(p, encoding="utf-8") as f:
                lines = [l for l in f.read().splitlines() if l.strip()]
        except FileNotFoundError:
            lines = []
        lines = fn(lines)
        tmp = f"{p}.{os.getpid()}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("".join(l + "\n" for l in lines))
        os.replace(tmp, p)


def daemon(name, background, on_start=None, on_stop=None):
    """Plays a daemon: registers a process under `name` in sim/running that
    sleeps until SIGTERM. With `background` the caller returns at once, as
    after the real daemon's fork."""
    if background:
        r, w = os.pipe()
        child = os.fork()
        if child != 0:
            os.close(w)
            os.read(r, 1)  # registered: pidof sees it from now on
            os.waitpid(child, 0)
            return 0
        os.close(r)
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        fd = os.open("/dev/null", os.O_RDWR)
        for n in (0, 1, 2):
            os.dup2(fd, n)
        os.closerange(3, w)
        os.closerange(w + 1, 65536)
    pid = os.getpid()
    # SIGTERM/SIGINT stay blocked from before the registration on and are taken
    # with sigwait: a signal sent the moment the pid shows in sim/running is
    # held until the daemon waits for it (pause() would miss one that lands
    # between the handler's check and the call, and leave the daemon behind).
    stops = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    if on_start:
        on_start()
    edit_running(lambda lines: lines + [f"{name} {pid}"])
    if background:
        os.write(w, b"1")
        os.close(w)
    signal.sigwait(stops)
    edit_running(lambda lines: [l for l in lines if l.split()[-1:] != [str(pid)]])
    if on_stop:
        on_stop()
    os._exit(0)


# ---- Wi-Fi -------------------------------------------------------------------

def networks():
    p = os.path.join(simdir, "wifi_networks.json") if simdir else None
    try:
        with open(p, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, TypeError, ValueError):
        return []


def sta_networks(conf):
    """The network blocks of a wpa_supplicant configuration: [{ssid, psk}]."""
    out, cur = [], None
    try:
        with open(conf, encoding="utf-8", errors="surrogateescape") as f:
            for raw in f:
                line = raw.strip()
                if line.startswith("network={"):
                    cur = {"ssid": None, "psk": None}
                elif line == "}" and cur is not None:
                    out.append(cur)
                    cur = None
                elif cur is not None and "=" in line:
                    k, v = line.split("=", 1)
                    if v.startswith('"') and v.endswith('"') and len(v) >= 2:
                        v = v[1:-1]
                    if k in ("ssid", "psk"):
                        cur[k] = v
    except OSError:
        pass
    return out


def joined():
    """The sim network the station is associated with, or None."""
    if not is_running("wpa_supplicant"):
        return None
    conf = under_root(STA_CONF)
    state = os.path.join(simdir, "wpa_supplicant.conf_path")
    if os.path.exists(state):
        with open(state, encoding="utf-8") as f:
            conf = f.read().strip() or conf
    for want in sta_networks(conf):
        for net in networks():
            if net.get("ssid") == want["ssid"] and (net.get("psk") or None) == want["psk"]:
                return net
    return None


def printf_encode(text):
    """SSID as wpa_cli prints it: printable ASCII, the rest as \\xNN."""
    out = []
    for b in text.encode("utf-8", "surrogateescape"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def flags_of(net):
    return "[WPA2-PSK-CCMP][ESS]" if net.get("psk") else "[ESS]"


def wpa_cli():
    words, i = [], 0
    while i < len(args):
        if args[i] in ("-i", "-p", "-g", "-P", "-G", "-a"):
            i += 2
            continue
        words.append(args[i])
        i += 1
    cmd = words[0] if words else "status"
    if not is_running("wpa_supplicant"):
        print("Failed to connect to non-global ctrl_ifname: wlan0  error: No such file or directory")
        return 255
    net = joined()
    if cmd == "status":
        if net:
            print(f"bssid={net.get('bssid', '02:00:00:00:00:01')}")
            print(f"freq={net.get('freq', 2437)}")
            print(f"ssid={printf_encode(net['ssid'])}")
            print("id=0\nmode=station\npairwise_cipher=CCMP\ngroup_cipher=CCMP")
            print("key_mgmt=" + ("WPA2-PSK" if net.get("psk") else "NONE"))
            print("wpa_state=COMPLETED")
            if is_running("udhcpc"):
                print("ip_address=192.168.1.23")
        else:
            print("wpa_state=SCANNING")
        print(f"address={WLAN_MAC}")
        return 0
    if cmd == "signal_poll":
        if not net:
            print("FAIL")
            return 0
        print(f"RSSI={net.get('signal', -60)}\nLINKSPEED=72\nNOISE=9999\nFREQUENCY={net.get('freq', 2437)}")
        return 0
    if cmd == "scan_results":
        print("bssid / frequency / signal level / flags / ssid")
        for n in networks():
            print(f"{n.get('bssid', '02:00:00:00:00:01')}\t{n.get('freq', 2437)}\t{n.get('signal', -60)}\t"
                  f"{flags_of(n)}\t{printf_encode(n.get('ssid', ''))}")
        return 0
    print("OK")
    return 0


def touch(path, present):
    if present:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "a").close()
    elif os.path.exists(path):
        os.unlink(path)


def wpa_supplicant():
    conf = None
    if "-c" in args and args.index("-c") + 1 < len(args):
        conf = under_root(args[args.index("-c") + 1])
    if conf is None or not os.path.exists(conf):
        print(f"Failed to read or parse configuration '{conf}'.", file=sys.stderr)
        return 255
    os.makedirs(simdir, exist_ok=True)
    with open(os.path.join(simdir, "wpa_supplicant.conf_path"), "w", encoding="utf-8") as f:
        f.write(conf + "\n")
    ctrl = under_root("/var/run/wpa_supplicant/wlan0")
    return daemon("wpa_supplicant", "-B" in args,
                  on_start=lambda: touch(ctrl, True), on_stop=lambda: touch(ctrl, False))


# ---- routes ------------------------------------------------------------------

def route():
    print("Kernel IP routing table")
    print("Destination     Gateway         Genmask         Flags Metric Ref    Use Iface")
    rows = []
    if is_running("udhcpc") and joined():
        rows += [("0.0.0.0", "192.168.1.1", "0.0.0.0", "UG", "wlan0"),
                 ("192.168.1.0", "0.0.0.0", "255.255.255.0", "U", "wlan0")]
    if is_running("hostapd"):
        rows.append(("192.168.4.0", "0.0.0.0", "255.255.255.0", "U", "wlan0"))
    if os.path.isdir(under_root("/sys/class/net/ppp0")):
        rows += [("0.0.0.0", "10.64.64.64", "0.0.0.0", "UG", "ppp0"),
                 ("10.64.64.64", "0.0.0.0", "255.255.255.255", "UH", "ppp0")]
    for d, g, m, fl, iface in rows:
        print(f"{d:<15} {g:<15} {m:<15} {fl:<5} 0      0        0 {iface}")
    return 0


# ---- dispatch ----------------------------------------------------------------

def answer():
    if tool == "pidof":
        procs = running()
        pids = [pid for a in args for pid in procs.get(a, [])]
        if pids:
            print(" ".join(pids))
            return 0
        return 1
    if tool == "route":
        return route()
    if tool == "wpa_cli":
        return wpa_cli()
    if tool == "insmod":
        ko = args[0] if args else ""
        if not os.path.exists(under_root(ko)):
            print(f"insmod: can't read '{ko}': No such file or directory", file=sys.stderr)
            return 1
        wlan = under_root("/sys/class/net/wlan0")
        if os.path.basename(ko) == "8733bu.ko":
            if os.path.isdir(wlan):
                print(f"insmod: can't insert '{ko}': File exists", file=sys.stderr)
                return 1
            os.makedirs(os.path.join(wlan, "statistics"), exist_ok=True)
        return 0
    if tool == "wpa_supplicant":
        return wpa_supplicant()
    if tool == "udhcpc":
        return daemon("udhcpc", "-f" not in args and "-q" not in args)
    if tool == "hostapd":
        return daemon("hostapd", "-B" in args)
    if tool == "dnsmasq":
        return daemon("dnsmasq", "-d" not in args and "-k" not in args)
    return 0  # ip: the routes of the sim are not changed by it


def main():
    _standin.record()
    out = _standin.override("out")
    code = _standin.override("exit")
    if out is not None:
        sys.stdout.write(out)
        rc = 0
    else:
        rc = answer()
    if code is not None:
        rc = int(code.strip() or 0)
    sys.stdout.flush()
    return rc


if __name__ == "__main__":
    sys.exit(main())
