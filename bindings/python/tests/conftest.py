"""Fixtures of the bindings' tests: the built library, a recorder of what the
library reports, and scales played on loopback by plain Python sockets."""
import os
import socket
import struct
import threading
import time
from pathlib import Path

import pytest

import vemtcpip

REPO = Path(__file__).resolve().parents[3]


@pytest.fixture(scope="session")
def lib():
    path = os.environ.get(vemtcpip.ENV_LIBRARY) or REPO / "build/plain/src/libvemtcpip.so"
    if not Path(path).exists():
        pytest.fail(f"no library at {path}: build it, or set {vemtcpip.ENV_LIBRARY}")
    return vemtcpip.Library(path)


@pytest.fixture(autouse=True)
def nothing_left_open(lib):
    """Every test leaves the registry as it found it: empty."""
    yield
    lib.close_all()
    assert lib.native.GetSocketCount() == 0


class Recorder:
    """Collects receive and state reports from the library's threads; every wait is bounded."""

    def __init__(self):
        self.reports = []  # (kind, report, thread)
        self._changed = threading.Condition()
        self.state_results = {}  # code -> result to give, else None

    def on_receive(self, report):
        self._add("receive", report)

    def on_state(self, report):
        self._add("state", report)
        result = self.state_results.get(report.code)
        return result(report) if callable(result) else result

    def _add(self, kind, report):
        with self._changed:
            self.reports.append((kind, report, threading.get_ident()))
            self._changed.notify_all()

    def received(self):
        return b"".join(r.data for kind, r, _ in self.reports if kind == "receive")

    def states(self, code=None):
        return [r for kind, r, _ in self.reports if kind == "state" and code in (None, r.code)]

    def threads(self, kind, code=None):
        return [t for k, r, t in self.reports if k == kind and (kind == "receive" or r.code == code)]

    def wait(self, condition, timeout=5.0):
        with self._changed:
            return self._changed.wait_for(lambda: condition(self), timeout)

    def wait_state(self, code, count=1, timeout=5.0):
        return self.wait(lambda r: len(r.states(code)) >= count, timeout)


@pytest.fixture
def host():
    return Recorder()


class Scale:
    """A scale on loopback: listens (or connects to a server endpoint), records
    what it gets and answers each block with `answer` unless that is None;
    an answer given as a list goes out one part at a time, `gap` seconds apart,
    as a scale whose answer reaches the host in several blocks. With drop
    "close" or "reset" it ends the connection that way when a block comes,
    in place of an answer."""

    gap = 0.1

    def __init__(self, sock, answer=None, listening=True, drop=None):
        self.answer = answer
        self.drop = drop
        self.blocks = []
        self._sock = sock
        self._connections = []
        self._changed = threading.Condition()
        self._stop = threading.Event()
        self._threads = []
        if listening:
            sock.listen(8)
            self.port = sock.getsockname()[1]
            self._start(self._accept_loop)
        else:
            self.port = sock.getsockname()[1]
            self._connections.append(sock)
            self._start(self._serve, sock)

    @classmethod
    def listening(cls, address="127.0.0.1", answer=None, drop=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((address, 0))
        return cls(sock, answer, drop=drop)

    @classmethod
    def connecting(cls, port, to="127.0.0.1", source="127.0.0.1", answer=None):
        sock = socket.create_connection((to, port), timeout=5, source_address=(source, 0))
        return cls(sock, answer, listening=False)

    def _start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept_loop(self):
        self._sock.settimeout(0.05)
        while not self._stop.is_set():
            try:
                connection, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            with self._changed:
                self._connections.append(connection)
                self._changed.notify_all()
            self._start(self._serve, connection)

    def _serve(self, connection):
        connection.settimeout(0.05)
        while not self._stop.is_set():
            try:
                block = connection.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not block:
                return
            with self._changed:
                self.blocks.append((time.monotonic(), block))
                self._changed.notify_all()
            if self.drop:
                end(connection, reset=self.drop == "reset")
                return
            answer = self.answer
            if isinstance(answer, list):
                for i, part in enumerate(answer):
                    if i:
                        time.sleep(self.gap)
                    connection.sendall(part)
            elif answer is not None:
                connection.sendall(answer)

    def received(self):
        with self._changed:
            return b"".join(block for _, block in self.blocks)

    def wait_received(self, size, timeout=5.0):
        with self._changed:
            return self._changed.wait_for(lambda: sum(len(b) for _, b in self.blocks) >= size, timeout)

    def wait_accepted(self, count, timeout=5.0):
        with self._changed:
            return self._changed.wait_for(lambda: len(self._connections) >= count, timeout)

    def send(self, data):
        """Sends on the connection accepted last."""
        with self._changed:
            self._connections[-1].sendall(data)

    def end(self, reset=False):
        """Ends the connection accepted last: closed in order, or reset."""
        with self._changed:
            end(self._connections[-1], reset)

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(2.0)
        for s in [self._sock, *self._connections]:
            s.close()


def end(connection, reset):
    if reset:  # an abortive close: the peer reads a reset
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        connection.shutdown(socket.SHUT_RDWR)
    connection.close()


@pytest.fixture
def scales():
    """Makes scales and closes every one after the test."""
    made = []

    class Make:
        @staticmethod
        def listening(**kwargs):
            made.append(Scale.listening(**kwargs))
            return made[-1]

        @staticmethod
        def connecting(port, **kwargs):
            made.append(Scale.connecting(port, **kwargs))
            return made[-1]

    yield Make
    for scale in made:
        scale.close()


def free_port(address="127.0.0.1"):
    """A port nothing listens on: bound, then let go."""
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]
