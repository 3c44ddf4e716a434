"""What a user of the package meets before any scale: arguments refused
before the library is asked, the errors under the package's own name, the
library a wheel carries chosen for the interpreter, and the wheels."""
import os
import pickle
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import vemtcpip
from vemtcpip import host
from conftest import REPO

SOURCE = Path(os.environ.get("VEMTCPIP_PYTHON_SOURCE") or REPO / "bindings/python")

WRONG = [
    ("port above 65535", lambda lib: lib.client("127.0.0.1", 70000), ValueError),
    ("negative port", lambda lib: lib.server("127.0.0.1", -1), ValueError),
    ("port as text", lambda lib: lib.client("127.0.0.1", "4001"), TypeError),
    ("port as bool", lambda lib: lib.client("127.0.0.1", True), TypeError),
    ("host name", lambda lib: lib.client("localhost", 4001), ValueError),
    ("address out of range", lambda lib: lib.server("127.0.0.256", 4001), ValueError),
    ("address with a port", lambda lib: lib.server("127.0.0.1:4001", 4001), ValueError),
    ("address in hex", lambda lib: lib.server("0x7f.0.0.1", 4001), ValueError),
    ("address of four digits a part", lambda lib: lib.server("127.0.0.0001", 4001), ValueError),
    ("address as bytes", lambda lib: lib.client(b"127.0.0.1", 4001), TypeError),
    ("time-out too long", lambda lib: lib.client("127.0.0.1", 4001, timeout_ms=70000), ValueError),
    ("three dw_tags", lambda lib: lib.client("127.0.0.1", 4001, dw_tags=(1, 2, 3)), ValueError),
    ("callback not callable", lambda lib: lib.server("127.0.0.1", 4001, on_receive="print"), TypeError),
    ("unknown option", lambda lib: lib.client("127.0.0.1", 4001, timeout=5), TypeError),
    ("check_ip of a host name", lambda lib: lib.check_ip("localhost", 80), ValueError),
    ("multi-probe of a host name", lambda lib: lib.clients([("scale-1", 4001)]), ValueError),
]


@pytest.mark.parametrize("call,error", [(c, e) for _, c, e in WRONG], ids=[name for name, _, _ in WRONG])
def test_wrong_arguments_are_refused_before_the_library_is_asked(lib, call, error):
    with pytest.raises(error):
        call(lib)
    assert lib.native.GetSocketCount() == 0 and not lib._endpoints


@pytest.mark.parametrize("address", ["192.168.001.010", "127.000.000.001", "255.255.255.255", "0.0.0.0"])
def test_padded_addresses_are_taken_as_the_library_reads_them(address):
    assert host._dotted(address) == address.encode("ascii")


def test_wrong_data_and_peer_address_on_open_endpoints(lib):
    with lib.server("127.0.0.1", 0) as server:
        with pytest.raises(ValueError):
            server.send(b"OK", to="scale-7")
        with pytest.raises(TypeError):
            server.send("OK", to="127.0.0.7")  # text must be encoded by the host
        with pytest.raises(ValueError):
            server.timeout_ms = 65536


def test_errors_are_the_package_roots_and_survive_pickling():
    for error in (vemtcpip.VemtcpipError, vemtcpip.LibraryError, vemtcpip.RegistrationError,
                  vemtcpip.ConnectError, vemtcpip.NotConnectedError):
        assert error.__module__ == "vemtcpip" and getattr(vemtcpip, error.__name__) is error
        assert issubclass(error, vemtcpip.VemtcpipError)
    assert issubclass(vemtcpip.LibraryError, OSError)
    refused = pickle.loads(pickle.dumps(vemtcpip.ConnectError("Connect of 127.0.0.1:1 gave -1", -1)))
    assert (type(refused), refused.result, str(refused)) == (vemtcpip.ConnectError, -1, "Connect of 127.0.0.1:1 gave -1")


@pytest.mark.parametrize("platform,pointer_size,carried,chosen", [
    ("linux", 8, ["libvemtcpip.so.1"], "libvemtcpip.so.1"),
    ("linux", 8, [], None),
    ("win32", 4, ["x86/VEMTCPIP.dll", "x64/VEMTCPIP.dll"], "x86/VEMTCPIP.dll"),
    ("win32", 8, ["x86/VEMTCPIP.dll", "x64/VEMTCPIP.dll"], "x64/VEMTCPIP.dll"),
    ("win32", 8, ["x86/VEMTCPIP.dll"], None),  # then the system's, or the reason it cannot load
])
def test_the_carried_library_matches_the_interpreter(tmp_path, platform, pointer_size, carried, chosen):
    for name in carried:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    found = host.bundled_library(str(tmp_path), platform, pointer_size)
    assert found == (str(tmp_path / chosen) if chosen else None)


def fake_dll(path, machine):
    header = bytearray(0x80)
    header[:2] = b"MZ"
    header[0x3C:0x40] = struct.pack("<I", 0x40)
    header[0x40:0x46] = b"PE\0\0" + struct.pack("<H", machine)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(header))


def build_wheel(native, out):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["VEMTCPIP_WHEEL_NATIVE"] = str(native)
    return subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-index",
                           "--no-deps", "-w", str(out), str(SOURCE)],
                          capture_output=True, text=True, timeout=180, env=env)


@pytest.mark.parametrize("dlls,tag", [({"x86": 0x014C}, "win32"), ({"x86": 0x014C, "x64": 0x8664}, "win32.win_amd64")])
def test_a_windows_wheel_carries_each_dll_of_the_sdk(tmp_path, dlls, tag):
    sdk_bin = tmp_path / "bin"  # the SDK zip's bin/x86 and bin/x64
    for folder, machine in dlls.items():
        fake_dll(sdk_bin / folder / "VEMTCPIP.dll", machine)
    run = build_wheel(sdk_bin, tmp_path / "dist")
    assert run.returncode == 0, run.stderr
    (wheel,) = (tmp_path / "dist").iterdir()
    assert wheel.name == f"vemtcpip-{vemtcpip.__version__}-py3-none-{tag}.whl"
    names = zipfile.ZipFile(wheel).namelist()
    assert sorted(n for n in names if "_native" in n) == sorted(f"vemtcpip/_native/{f}/VEMTCPIP.dll" for f in dlls)
    metadata = zipfile.ZipFile(wheel).read(f"vemtcpip-{vemtcpip.__version__}.dist-info/METADATA").decode()
    for line in ("License: MIT", "Requires-Python: >=3.9", "Classifier: Typing :: Typed"):
        assert line in metadata


def test_a_dll_of_the_wrong_machine_is_refused(tmp_path):
    fake_dll(tmp_path / "bin/x64/VEMTCPIP.dll", 0x014C)  # a 32-bit DLL where the 64-bit one belongs
    run = build_wheel(tmp_path / "bin", tmp_path / "dist")
    assert run.returncode != 0 and "not a win_amd64 DLL" in run.stderr + run.stdout
