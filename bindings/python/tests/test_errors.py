"""Errors with the system's reason: an OSError of the kind Python gives that
errno, still one of the package's own, shown and pickled as such; and a
callback's exception, which no caller can receive, reported the way Python
reports one."""
import ctypes
import errno
import os
import pickle
import subprocess
import sys
import threading
import traceback

import pytest

import vemtcpip
from conftest import free_port

KINDS = [
    (errno.ECONNREFUSED, ConnectionRefusedError),
    (errno.ETIMEDOUT, TimeoutError),
    (errno.ECONNRESET, ConnectionResetError),
    (errno.EACCES, PermissionError),
    (errno.EADDRINUSE, OSError),  # Python has no kind of its own for it
]


@pytest.mark.parametrize("code,kind", KINDS, ids=[errno.errorcode[c] for c, _ in KINDS])
def test_a_failed_connect_carries_the_reason_the_library_left_in_errno(lib, scales, monkeypatch, code, kind):
    def failing_connect(info):  # as the library fails: -1, and errno on this thread
        ctypes.set_errno(code)
        return -1

    scale = scales.listening()
    with lib.client("127.0.0.1", scale.port) as client:
        monkeypatch.setattr(lib.native, "Connect", failing_connect)
        with pytest.raises(vemtcpip.ConnectError) as failed:
            client.connect()
    error = failed.value
    assert isinstance(error, kind) and isinstance(error, vemtcpip.VemtcpipError)
    assert (error.errno, error.strerror, error.result) == (code, os.strerror(code), -1)
    assert str(error) == f"Connect of 127.0.0.1:{scale.port} gave -1: [Errno {code}] {os.strerror(code)}"
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), again.errno, again.result, str(again)) == (type(error), code, -1, str(error))
    assert type(error).__module__ == "vemtcpip" and type(error).__name__ == "ConnectError"


def test_real_failures_carry_a_reason_that_fits_them(lib, scales):
    scale = scales.listening()
    with lib.client("127.0.0.1", scale.port) as client:
        scale.close()
        with pytest.raises(vemtcpip.ConnectError) as refused:
            client.connect()
        with pytest.raises(vemtcpip.NotConnectedError) as not_connected:
            client.send(b"W")
    taken = scales.listening()  # its port is in use on 127.0.0.1
    with lib.server("127.0.0.1", taken.port) as server:
        with pytest.raises(vemtcpip.ConnectError) as in_use:
            server.connect()
    # The library keeps errno after a failed call until the layer has read it.
    assert refused.value.errno == errno.ECONNREFUSED and isinstance(refused.value, ConnectionRefusedError)
    assert in_use.value.errno == errno.EADDRINUSE
    assert isinstance(not_connected.value, OSError) and not_connected.value.errno == errno.ENOTCONN


def test_errors_without_a_reason_read_as_before():
    error = vemtcpip.ConnectError("Connect of 127.0.0.1:1 gave 0", 0)
    assert (error.errno, error.result, str(error)) == (None, 0, "Connect of 127.0.0.1:1 gave 0")
    assert isinstance(error, OSError) and not isinstance(error, ConnectionError)


def weigh_failed(report):
    raise ValueError("bad weight " + report.data.decode())


def test_a_callbacks_exception_reaches_the_unraisable_hook_with_its_own_traceback(lib, scales, monkeypatch):
    seen = []
    heard = threading.Event()

    def hook(unraisable):
        seen.append(unraisable)
        heard.set()

    monkeypatch.setattr(sys, "unraisablehook", hook)
    scale = scales.listening(answer=b"ST")
    with lib.client("127.0.0.1", scale.port, on_receive=weigh_failed) as client:
        client.connect()
        client.send(b"W")
        assert heard.wait(5)
    (unraisable,) = seen
    assert (unraisable.exc_type, str(unraisable.exc_value)) == (ValueError, "bad weight ST")
    assert unraisable.exc_value.__traceback__ is unraisable.exc_traceback
    assert traceback.extract_tb(unraisable.exc_traceback)[-1].name == "weigh_failed"
    assert unraisable.object is weigh_failed and "receive callback" in unraisable.err_msg


HOST = """
import socket, sys, threading, vemtcpip
from test_errors import weigh_failed


class Stderr:  # the real one, and a word when the report's last line is out
    def __init__(self, real):
        self.real, self.done = real, threading.Event()

    def write(self, text):
        self.real.write(text)
        if "ValueError" in text:
            self.done.set()

    def flush(self):
        self.real.flush()


sys.stderr = Stderr(sys.stderr)
scale = socket.create_server(("127.0.0.1", 0))
lib = vemtcpip.Library()
with lib.client("127.0.0.1", scale.getsockname()[1], on_receive=weigh_failed) as client:
    client.connect()
    scale.accept()  # the probe's
    connection, _ = scale.accept()
    connection.sendall(b"ST")
    assert sys.stderr.done.wait(10)
"""


def test_without_a_hook_of_the_hosts_the_traceback_is_printed(lib):
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, VEMTCPIP_LIBRARY=lib.path,
               PYTHONPATH=os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])))
    run = subprocess.run([sys.executable, "-c", HOST], capture_output=True, text=True, timeout=30, env=env)
    assert run.returncode == 0, run.stderr
    assert "Exception ignored in vemtcpip receive callback: <function weigh_failed" in run.stderr
    assert "Traceback (most recent call last):" in run.stderr and "in weigh_failed" in run.stderr
    assert "ValueError: bad weight ST" in run.stderr and "TypeError" not in run.stderr
