"""The console's event hub: what the page is told, kept for pages that join
late and handed to every open server-sent-events stream.

Two kinds of events: a *state* (the latest value of something, e.g. the
real-time summary) replaces the previous one of its name; a *line* (a device
reply, a broker record, a JT808 frame, a log line) is appended to a bounded
list of its name. A page that connects gets every state and the kept lines,
then each new event as it happens.
"""
import collections
import json
import threading

KEEP_LINES = 400


class Hub:
    def __init__(self, redact):
        self._redact = redact  # text -> text with every secret masked
        self._cond = threading.Condition()
        self._seq = 0
        self._states = {}  # name -> (seq, payload text)
        self._lines = {}  # name -> deque of (seq, payload text)
        self._log = collections.deque(maxlen=4 * KEEP_LINES)  # (seq, name, payload text) in order

    def _encode(self, data):
        return self._redact(json.dumps(data, ensure_ascii=False))

    def state(self, name, data):
        text = self._encode(data)
        with self._cond:
            old = self._states.get(name)
            if old is not None and old[1] == text:
                return  # unchanged: nothing to tell
            self._seq += 1
            self._states[name] = (self._seq, text)
            self._log.append((self._seq, name, text))
            self._cond.notify_all()

    def line(self, name, data):
        text = self._encode(data)
        with self._cond:
            self._seq += 1
            self._lines.setdefault(name, collections.deque(maxlen=KEEP_LINES)).append((self._seq, text))
            self._log.append((self._seq, name, text))
            self._cond.notify_all()

    def latest(self, name):
        with self._cond:
            item = self._states.get(name)
        return json.loads(item[1]) if item else None

    def snapshot(self):
        """Every state and kept line in order, and the sequence number reached."""
        with self._cond:
            items = [(seq, name, text) for name, (seq, text) in self._states.items()]
            for name, lines in self._lines.items():
                items.extend((seq, name, text) for seq, text in lines)
            return sorted(items), self._seq

    def wait_after(self, seq, timeout):
        """Events after `seq` (waits up to `timeout` s for one), and the new sequence number.
        A reader that fell behind the kept events gets the snapshot again."""
        with self._cond:
            if self._seq == seq:
                self._cond.wait(timeout)
            if self._seq == seq:
                return [], seq
            if self._log and self._log[0][0] > seq + 1:
                resync = True
            else:
                resync = False
                out = [e for e in self._log if e[0] > seq]
                return out, self._seq
        if resync:
            return self.snapshot()
