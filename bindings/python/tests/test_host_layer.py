"""What the Python layer adds: callbacks and texts kept alive for the library,
errors where a call could not do its work, loading the right library."""
import ctypes
import gc
import os
import re
import struct
import types

import pytest

import vemtcpip
import vemtcpip._calls
from vemtcpip import native
from conftest import REPO, free_port


def open_and_forget(lib, port, host):
    """Opens a client whose callbacks exist nowhere but in the objects the
    Library keeps; the caller holds no reference to any of them."""
    client = lib.client("127.0.0.1", port, user_text="till 3, aisle 7",
                        on_receive=lambda r: host.on_receive(r), on_state=lambda s: host.on_state(s))
    client.connect()


def test_callbacks_and_user_text_outlive_the_callers_references(lib, host, scales):
    scale = scales.listening()
    open_and_forget(lib, scale.port, host)
    gc.collect()
    assert scale.wait_accepted(2)
    scale.send(b"still heard")
    assert host.wait(lambda h: h.received() == b"still heard")

    # The library kept only the pointer to the user text: it must still be there.
    address, user_text = ctypes.create_string_buffer(64), ctypes.create_string_buffer(64)
    info = native.SOCKET_INFO(btCommType=native.COMM_CLIENT)
    info.szIP = ctypes.cast(address, ctypes.c_char_p)
    info.szUserText = ctypes.cast(user_text, ctypes.c_char_p)
    assert lib.native.GetSocketInfo(b"127.0.0.1", 0, ctypes.byref(info)) == 0
    assert (address.value, user_text.value, info.wPort) == (b"127.0.0.1", b"till 3, aisle 7", scale.port)


def test_a_thunk_still_running_is_not_freed_by_close(lib, host, scales):
    scale = scales.listening(answer=b"A")
    box = {}

    def on_receive(report):
        box["closed"] = box["client"].close()
        gc.collect()  # were the thunk freed now, returning from it would crash the process
        box["retired"] = len(vemtcpip._calls.Callbacks.retired)

    box["client"] = lib.client("127.0.0.1", scale.port, on_receive=on_receive, on_state=host.on_state)
    box["client"].connect()
    box["client"].send(b"Q")
    assert host.wait(lambda h: "retired" in box)
    assert box["closed"] and box["retired"] == 1
    # The next endpoint that closes sweeps the thunks nobody runs in any more.
    with lib.client("127.0.0.1", scale.port):
        pass
    assert vemtcpip._calls.Callbacks.retired == []


def test_errors_where_the_call_could_not_do_its_work(lib, scales):
    with pytest.raises(vemtcpip.RegistrationError):
        lib.client("127.0.0.1", free_port())  # nothing listens: the probe fails
    assert lib.native.GetSocketCount() == 0

    scale = scales.listening()
    with lib.client("127.0.0.1", scale.port) as client:
        with pytest.raises(ValueError):
            lib.client("127.0.0.1", scale.port)  # one client per address
        scale.close()
        with pytest.raises(vemtcpip.ConnectError) as refused:
            client.connect()
        assert refused.value.result == -1
    assert client.close() is False  # a second close does nothing
    with pytest.raises(vemtcpip.VemtcpipError):
        client.connect()

    server = lib.server("127.0.0.1", 0)
    with pytest.raises(vemtcpip.ConnectError) as no_port:
        server.connect()
    assert no_port.value.result == 0
    server.close()


def test_time_out_and_retry_count_read_and_set_the_endpoints_record(lib, scales):
    scale = scales.listening()
    with lib.client("127.0.0.1", scale.port, timeout_ms=700, retries=3) as client:
        assert (client.timeout_ms, client.retries) == (700, 3)
        client.timeout_ms, client.retries = 1500, 0
        assert (client.timeout_ms, client.retries) == (1500, 0)


def elf_header(word_class):
    return b"\x7fELF" + bytes([word_class]) + bytes(59)


def pe_header(machine):
    header = bytearray(0x80)
    header[:2] = b"MZ"
    header[0x3C:0x40] = struct.pack("<I", 0x40)
    header[0x40:0x46] = b"PE\0\0" + struct.pack("<H", machine)
    return bytes(header)


@pytest.mark.parametrize("header,bits", [(elf_header(1), 32), (elf_header(2), 64),
                                         (pe_header(0x014C), 32), (pe_header(0x8664), 64)])
def test_a_library_of_the_other_word_size_is_refused_with_a_reason(tmp_path, header, bits):
    if bits == ctypes.sizeof(ctypes.c_void_p) * 8:
        pytest.skip("same word size as this Python: loading it is the platform's business")
    path = tmp_path / "VEMTCPIP.dll"
    path.write_bytes(header)
    with pytest.raises(vemtcpip.LibraryError, match=f"{bits}-bit library"):
        vemtcpip.Library(path)


def test_a_library_without_the_extension_is_refused_with_a_reason(tmp_path, monkeypatch):
    older = types.SimpleNamespace(**{name: types.SimpleNamespace() for name in native.FUNCTIONS
                                     if not name.startswith("Vem")})  # the 23 alone
    monkeypatch.setattr(vemtcpip.host.ctypes, "CDLL", lambda *args, **kwargs: older)
    path = tmp_path / "libvemtcpip.so.1"
    path.write_bytes(elf_header(2 if ctypes.sizeof(ctypes.c_void_p) == 8 else 1))
    with pytest.raises(vemtcpip.LibraryError, match="lacks a function.*VemGetConnectionState"):
        vemtcpip.Library(path)


def test_library_is_found_by_path_or_variable_and_loaded_once(lib, tmp_path, monkeypatch):
    assert vemtcpip.Library(lib.path) is lib
    assert vemtcpip.Library(os.path.relpath(lib.path)) is lib
    monkeypatch.setenv(vemtcpip.ENV_LIBRARY, str(lib.path))
    assert vemtcpip.Library() is lib
    with pytest.raises(vemtcpip.LibraryError, match="not found"):
        vemtcpip.Library(tmp_path / "missing.so")


def test_the_placeholders_and_library_info(lib):
    info = (ctypes.c_uint8 * 7)(0, 200)
    assert lib.native.GetLibraryInfo(info) == 200 and list(info) == [0, 200, 2, 1, 6, 8, 9]
    assert [lib.native.SetCommand(5), lib.native.ScanScale(), lib.native.SetSocketList(1, 2),
            lib.native.RunCommand(3, 4)] == [0, 0, 0, 0]
    assert (lib.native.Initialize(1), lib.native.Initialize(6), lib.native.Initialize(0)) == (1, 1, 0)


def test_every_function_of_the_header_is_declared_with_its_arguments():
    header = (REPO / "include/vemtcpip.h").read_text()
    declared = {name: 0 if args.strip() == "void" else args.count(",") + 1
                for name, args in re.findall(r"VEMTCPIP_API int VEMTCPIP_CALL (\w+)\(([^)]*)\);", header)}
    assert len(declared) == 25
    assert declared == {name: len(argtypes) for name, (_, argtypes) in native.FUNCTIONS.items()}
