"""Every Python block of the READMEs, run as written (with the test's ports
for 4001 and 5001) against a loopback scale: each must print what it
promises, not merely end well."""
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import REPO, free_port

SOURCE = Path(os.environ.get("VEMTCPIP_PYTHON_SOURCE") or REPO / "bindings/python")
READMES = {"README.md": REPO / "README.md", "bindings/python/README.md": SOURCE / "README.md"}
WEIGHT = b"ST,+001.250kg\r\n"


def python_blocks():
    blocks = []
    for name, path in READMES.items():
        found = re.findall(r"^```python\n(.*?)^```$", path.read_text(), re.S | re.M)
        assert found, f"{name} has no python block"
        blocks += [pytest.param(code, id=f"{name} block {n}") for n, code in enumerate(found, 1)]
    return blocks


def run(lib, code, port_in_text, port):
    assert code.count(port_in_text) == 1, f"the block names {port_in_text} other than once"
    env = dict(os.environ, VEMTCPIP_LIBRARY=lib.path)
    return subprocess.Popen([sys.executable, "-c", code.replace(port_in_text, str(port))], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def connect_when_listening(port, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@pytest.mark.parametrize("code", python_blocks())
def test_a_readme_block_prints_the_answer(lib, scales, code):
    if "lib.server(" in code:
        port = free_port()
        block = run(lib, code, "5001", port)
        try:
            with connect_when_listening(port) as scale:
                scale.sendall(WEIGHT)
                got = b""
                while not got.endswith(b"OK\r\n"):
                    part = scale.recv(64)
                    assert part, f"the server closed before its OK; it got {got!r}"
                    got += part
            out, err = block.communicate(timeout=30)
        finally:
            block.kill()
        assert block.returncode == 0, err
        assert f"127.0.0.1 sent {WEIGHT!r}" in out
    else:
        # The weight in two blocks, as a scale's answer may reach the host.
        scale = scales.listening(answer=[WEIGHT[:7], WEIGHT[7:]])
        block = run(lib, code, "4001", scale.port)
        try:
            out, err = block.communicate(timeout=30)
        finally:
            block.kill()
        assert block.returncode == 0, err
        assert repr(WEIGHT) in out and "OnConnect" in out
