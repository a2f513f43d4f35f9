"""Shared pieces of the serial-line peers of the simulated board.

A peer holds the master side of a pseudo-terminal and links its slave under the
root at the device path the application opens (for example
"<root>/dev/ttyUSB1"), so the application uses the documented path unchanged.
A control FIFO (one text command per line) lets a person or a test steer the
peer while the application runs, and a JSON-lines journal records what the
peer saw and did.
"""
import errno
import json
import os
import select
import signal
import sys
import threading
import time
import tty


class SerialPeer:
    def __init__(self, root, device, name):
        self.root = os.path.abspath(root)
        self.name = name
        self.device = device
        self.link = os.path.join(self.root, device.lstrip("/"))
        simdir = os.path.join(self.root, "sim")
        os.makedirs(simdir, exist_ok=True)
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        self.ctl_path = os.path.join(simdir, f"{name}.ctl")
        self.journal_path = os.path.join(simdir, f"{name}.jsonl")
        self.ready_path = os.path.join(simdir, f"{name}.ready")
        self._lock = threading.Lock()
        self.running = True

        self.master, self.slave = os.openpty()
        # Raw from the start, so bytes sent before the application configures
        # the line are not echoed or cooked. The peer keeps the slave open so
        # the master never sees a hang-up while the application restarts.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        tmp = self.link + f".{os.getpid()}.tmp"
        os.symlink(os.ttyname(self.slave), tmp)
        os.replace(tmp, self.link)

        if os.path.exists(self.ctl_path) and not _is_fifo(self.ctl_path):
            os.unlink(self.ctl_path)
        if not os.path.exists(self.ctl_path):
            os.mkfifo(self.ctl_path, 0o600)
        self.ctl = os.open(self.ctl_path, os.O_RDONLY | os.O_NONBLOCK)
        # A writer of our own keeps the FIFO from reading end-of-file between
        # two commands.
        self._ctl_keep = os.open(self.ctl_path, os.O_WRONLY | os.O_NONBLOCK)
        self._ctl_buf = b""

        signal.signal(signal.SIGTERM, lambda *_: self.stop())
        signal.signal(signal.SIGINT, lambda *_: self.stop())

    def stop(self):
        self.running = False

    def journal(self, event, **fields):
        rec = {"time": time.time(), "event": event}
        rec.update(fields)
        with self._lock:
            with open(self.journal_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(rec, ensure_ascii=False) + "\n")

    def send(self, data):
        """Writes bytes to the application's side of the line."""
        view = memoryview(data)
        deadline = time.monotonic() + 5
        while view and time.monotonic() < deadline:
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.master], [], 0.1)

    def mark_ready(self):
        with open(self.ready_path, "w") as f:
            f.write(f"{os.getpid()}\n")

    def serve(self, on_bytes, on_command, on_tick=None, tick=0.1):
        """Main loop: line bytes to on_bytes, control lines to on_command."""
        self.mark_ready()
        try:
            while self.running:
                try:
                    r, _, _ = select.select([self.master, self.ctl], [], [], tick)
                except InterruptedError:
                    continue
                if self.master in r:
                    try:
                        data = os.read(self.master, 4096)
                    except OSError as e:
                        if e.errno not in (errno.EAGAIN, errno.EIO):
                            raise
                        data = b""
                    if data:
                        on_bytes(data)
                if self.ctl in r:
                    self._ctl_buf += os.read(self.ctl, 4096)
                    while b"\n" in self._ctl_buf:
                        line, self._ctl_buf = self._ctl_buf.split(b"\n", 1)
                        text = line.decode("utf-8", "replace").strip()
                        if text:
                            self.journal("control", command=text)
                            try:
                                on_command(text)
                            except Exception as e:  # a bad control line must not end the peer
                                self.journal("control-error", command=text, error=str(e))
                if on_tick:
                    on_tick()
        finally:
            self.close()

    def close(self):
        for path in (self.ready_path,):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        try:
            if os.path.islink(self.link) and os.readlink(self.link) == os.ttyname(self.slave):
                os.unlink(self.link)
        except OSError:
            pass
        for fd in (self.ctl, self._ctl_keep, self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def _is_fifo(path):
    import stat
    return stat.S_ISFIFO(os.stat(path).st_mode)


def send_control(root, name, command, timeout=5.0):
    """Writes one control line to a running peer's FIFO."""
    path = os.path.join(os.path.abspath(root), "sim", f"{name}.ctl")
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno not in (errno.ENXIO, errno.ENOENT) or time.monotonic() > deadline:
                sys.exit(f"{name}: no peer is listening on {path}")
            time.sleep(0.05)
    try:
        os.write(fd, (command.strip() + "\n").encode("utf-8"))
    finally:
        os.close(fd)
