"""A host's view of the library: load it once, open client and server
endpoints, hear of them through ordinary Python callables.

What may fail in the normal course of a host (a scale that does not answer a
probe, a refused connection) raises an exception where the call cannot have
done what it was asked (the endpoint object would be of no use), and is a
result where the library goes on working after it (a failed send is still
kept and re-sent) or where the call tidies up (disconnect, close).
"""
import atexit
import ctypes
import ctypes.util
import os
import sys
import threading
import types
from dataclasses import dataclass

from . import native

ENV_LIBRARY = "VEMTCPIP_LIBRARY"


class VemtcpipError(Exception):
    """Base of the errors this package raises."""


class LibraryError(VemtcpipError, OSError):
    """The shared library cannot be found or loaded into this process."""


class RegistrationError(VemtcpipError):
    """AddSocketInfo refused the endpoint: for a client, its scale did not accept a probe."""


class ConnectError(VemtcpipError):
    """Connect did not give 1; .result holds what it gave (0 nothing to connect, -1 refused or failed)."""

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


class NotConnectedError(VemtcpipError):
    """A send reached no connection: the client is not connected, or the server has no such scale."""


@dataclass(frozen=True)
class Received:
    """One block of bytes that a scale sent (a receive report)."""

    data: bytes
    address: str  # the client's own address, or the address of the server's scale
    comm_type: int  # COMM_CLIENT, or COMM_PEER from a scale of a server
    command: int
    param: int
    id: int
    tag1: int
    tag2: int
    dw_tags: tuple

    @classmethod
    def from_native(cls, info):
        data = ctypes.string_at(info.pData, info.wLength) if info.pData and info.wLength else b""
        return cls(data, _text(info.szIP), info.btCommType, info.btCommand, info.wParam, info.wID,
                   info.wTag1, info.wTag2, (info.dwTag1, info.dwTag2, info.dwTag3, info.dwTag4))


@dataclass(frozen=True)
class State:
    """One state report: code and text, e.g. 8 and "Retry Over", or 12 and "127.0.0.7:40123"."""

    code: int
    text: str
    address: str  # the endpoint's own address
    id: int
    tag1: int
    tag2: int

    @classmethod
    def from_native(cls, info):
        state = ctypes.cast(info.pData, ctypes.POINTER(native.STATE_DATA)).contents
        return cls(state.wStateCode, _text(state.pszStateText), _text(info.szIP), info.wID,
                   info.wTag1, info.wTag2)


def _text(raw):
    return raw.decode("latin-1") if raw else ""


def _encoded(text):
    return text.encode("ascii") if isinstance(text, str) else bytes(text)


def _pointer_size_of(path):
    """4 or 8 for an ELF or PE file, None when the file cannot tell."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    if head[:4] == b"\x7fELF" and len(head) > 4:
        return {1: 4, 2: 8}.get(head[4])
    if head[:2] == b"MZ" and len(head) >= 0x40:
        pe = int.from_bytes(head[0x3C:0x40], "little")
        if head[pe:pe + 4] == b"PE\0\0":
            machine = int.from_bytes(head[pe + 4:pe + 6], "little")
            return {0x014C: 4, 0x8664: 8, 0xAA64: 8}.get(machine)
    return None


def _candidates(path):
    if path:
        return [os.fspath(path)]
    if os.environ.get(ENV_LIBRARY):
        return [os.environ[ENV_LIBRARY]]
    if sys.platform == "win32":
        names = [ctypes.util.find_library("VEMTCPIP"), "VEMTCPIP.dll"]
    else:
        names = [ctypes.util.find_library("vemtcpip"), "libvemtcpip.so.1", "libvemtcpip.so"]
    return [name for name in names if name]


class _Callbacks:
    """An endpoint's ctypes thunks, with a count of the calls running in them.

    The library holds the thunks' addresses, not Python references: a thunk
    freed while the library may still call it crashes the process. So thunks
    live as long as their endpoint is registered, and after that until the
    last call running in them has returned (an endpoint may close itself from
    its own callback, on the very thread that runs in the thunk).
    """

    retired = []  # closed, with calls still running in them
    _retiring = threading.Lock()

    def __init__(self):
        self.thunks = []
        self.running = 0
        self._count = threading.Lock()  # two library threads may call at once

    def _enter(self, step):
        with self._count:
            self.running += step

    def receive(self, callback):
        def call(info):
            self._enter(1)
            try:
                callback(Received.from_native(info))
            except BaseException:
                _report_unraisable(callback, "receive callback")
            finally:
                self._enter(-1)
            return 0

        return self._keep(native.RECV_PROC(call))

    def state(self, callback):
        def call(info):
            self._enter(1)
            try:
                result = callback(State.from_native(info))
            except BaseException:
                _report_unraisable(callback, "state callback")
                result = None  # a failing callback must not have "Retry Over" repeated every millisecond
            finally:
                self._enter(-1)
            return 1 if result is None or result else 0

        return self._keep(native.STATE_PROC(call))

    def _keep(self, thunk):
        self.thunks.append(thunk)
        return thunk

    def release(self):
        # A call that has counted itself out only returns through ctypes, which
        # no longer reads the thunk once it has let the GIL go.
        with _Callbacks._retiring:
            if self.running:
                _Callbacks.retired.append(self)
            _Callbacks.retired[:] = [c for c in _Callbacks.retired if c.running]


def _report_unraisable(callback, where):
    exc_type, exc_value, exc_traceback = sys.exc_info()
    sys.unraisablehook(types.SimpleNamespace(
        exc_type=exc_type, exc_value=exc_value, exc_traceback=exc_traceback,
        err_msg=f"Exception in vemtcpip {where}", object=callback))


class Library:
    """The loaded library: the 23 C functions as .native, and its endpoints.

    The library has one registry per process; so has this class: every
    Library() for the same file is the same object.
    """

    _loaded = {}
    _lock = threading.Lock()

    def __new__(cls, path=None):
        errors = []
        for candidate in _candidates(path):
            if os.path.exists(candidate):  # one object per file, however it is named
                candidate = os.path.realpath(candidate)
            with cls._lock:
                if candidate in cls._loaded:
                    return cls._loaded[candidate]
                try:
                    library = super().__new__(cls)
                    library._load(candidate)
                except LibraryError:
                    raise
                except OSError as error:
                    errors.append(f"{candidate}: {error}")
                    continue
                cls._loaded[candidate] = library
                return library
        raise LibraryError("vemtcpip library not found (pass a path or set "
                           f"{ENV_LIBRARY}): " + ("; ".join(errors) or "no candidate"))

    def _load(self, path):
        ours = ctypes.sizeof(ctypes.c_void_p)
        theirs = _pointer_size_of(path)
        if theirs is not None and theirs != ours:
            raise LibraryError(f"{path} is a {theirs * 8}-bit library and this Python is "
                               f"{ours * 8}-bit: VEMTCPIP.dll needs a 32-bit Python")
        self.path = path
        self.native = native.declare(ctypes.CDLL(path))
        self._endpoints = {}  # (address, comm type) -> open endpoint
        self._current_server = None
        # Library threads must not call into an interpreter that is shutting down.
        atexit.register(self.close_all)

    def client(self, address, port, **options):
        return Client(self, address, port, **options)

    def server(self, address, port, **options):
        return Server(self, address, port, **options)

    def clients(self, endpoints, **options):
        """Probe many scales at once (AddSocketInfo_Multi) and open a Client for each that answers.

        endpoints: (address, port) pairs; options as for Client. Returns a list
        in the same order, None where the scale did not accept the probe.
        """
        made = [Client(self, address, port, register=False, **options) for address, port in endpoints]
        keys = [c._key for c in made]
        if len(set(keys)) != len(keys):
            raise ValueError("each address may stand only once")
        for key in keys:
            if key in self._endpoints:
                raise ValueError(f"a client is already open for {key[0]}")
        for c in made:
            self._claim(c)
        records = (native.SOCKET_INFO * len(made))(*[c._info for c in made])
        flags = (ctypes.c_uint16 * len(made))()
        registered = self.native.AddSocketInfo_Multi(len(made), records, flags) if made else 0
        result = []
        for c, flag in zip(made, flags):
            if registered > 0 and flag == 1:
                c.closed = False
                result.append(c)
            else:
                self._endpoints.pop(c._key, None)
                c._callbacks.release()
                result.append(None)
        return result

    def check_ip(self, address, port=0, count=1):
        """True when address accepts a TCP connection on port (within a second), or with
        port 0 answers one of count ICMP echo requests."""
        return self.native.CheckIp(count, _encoded(address), port) == 1

    def close_all(self):
        """Close every endpoint opened through this object."""
        for endpoint in list(self._endpoints.values()):
            endpoint.close()

    def _claim(self, endpoint):
        if endpoint._key in self._endpoints:
            raise ValueError(f"an endpoint of type {endpoint._key[1]} is already open for "
                             f"{endpoint._key[0]}: the library knows endpoints by address alone")
        self._endpoints[endpoint._key] = endpoint


def _setting(field, get, put, doc):
    """A setting of the endpoint's record, read and written through the library."""

    def read(self):
        return self._reach(get)

    def write(self, value):
        setattr(self._info, field, value)
        self._reach(put)

    return property(read, write, doc=doc)


class _Endpoint:
    comm_type = None

    def __init__(self, library, address, port, *, on_receive=None, on_state=None,
                 socket_type=native.SOCKET_STREAM, command=0, id=0, tag1=0, tag2=0,
                 user_text="", timeout_ms=0, retries=0, dw_tags=(0, 0, 0, 0), register=True):
        self.library = library
        self.address = address
        self.port = port
        self._address = _encoded(address)
        # The library keeps this pointer for GetSocketInfo: it must live as long as the endpoint.
        self._user_text = ctypes.create_string_buffer(_encoded(user_text))
        self._callbacks = _Callbacks()
        info = native.SOCKET_INFO()
        info.wID, info.szIP, info.wPort = id, self._address, port
        info.wTag1, info.wTag2 = tag1, tag2
        info.wTimeOut, info.wRetryCount = timeout_ms, retries
        info.btCommType, info.btNotifyMode = self.comm_type, native.NOTIFY_CALLBACK
        info.btSocketType, info.btCommand = socket_type, command
        info.szUserText = ctypes.cast(self._user_text, ctypes.c_char_p)
        if on_receive is not None:
            info.RecvProc = self._callbacks.receive(on_receive)
        if on_state is not None:
            info.StateProc = self._callbacks.state(on_state)
        info.dwTag1, info.dwTag2, info.dwTag3, info.dwTag4 = dw_tags
        self._info = info
        self._key = (address, self.comm_type)
        self.closed = not register
        if register:
            library._claim(self)
            if library.native.AddSocketInfo(info) != 1:
                library._endpoints.pop(self._key, None)
                self.closed = True
                raise RegistrationError(f"{address}:{port} was not registered"
                                        + (": the scale did not accept a probe"
                                           if self.comm_type == native.COMM_CLIENT else ""))
            self._registered()

    def _registered(self):
        pass

    def _ready(self):
        """The record to pass, once the library will find this endpoint by it."""
        if self.closed:
            raise VemtcpipError(f"{self.address} is closed")
        return self._info

    def _reach(self, call, *args):
        return getattr(self.library.native, call)(self._ready(), *args)

    @property
    def connected(self):
        return self._reach("GetConnected") == 1

    timeout_ms = _setting("wTimeOut", "GetTimeOut", "SetTimeOut", "the answer time-out in milliseconds")
    retries = _setting("wRetryCount", "GetRetryCount", "SetRetryCount", "re-sends before \"Retry Over\"")

    def connect(self):
        result = self.library.native.Connect(self._ready())
        if result != 1:
            raise ConnectError(f"Connect of {self.address}:{self.port} gave {result}", result)

    def disconnect(self):
        """The library's result, not raised: 0 done (or nothing to do), 258 a worker
        thread did not end in time, -1 waiting for it failed."""
        return 0 if self.closed else self._reach("Disconnect")

    def close(self):
        """Stop and unregister the endpoint (DeleteSocketInfo); safe to call twice,
        and from the endpoint's own callbacks. True when the library removed it."""
        if self.closed:
            return False
        removed = self._reach("DeleteSocketInfo") == 1
        self.closed = True
        self.library._endpoints.pop(self._key, None)
        self._closed()
        self._callbacks.release()
        return removed

    def _closed(self):
        pass

    def _send(self, data, address, command, param):
        data = bytes(data)
        length = len(data)
        long_send = command == native.COMMAND_LONG and self.comm_type == native.COMM_CLIENT
        if length > 0xFFFF and not long_send:
            raise ValueError("more than 65535 bytes need command=COMMAND_LONG (clients only)")
        buffer = ctypes.create_string_buffer(data, length)
        record = native.DATA_INFO()
        record.szIP, record.btCommType = _encoded(address), self.comm_type
        record.btCommand, record.wParam = command, param
        record.wLength, record.dwLength = length & 0xFFFF, length
        record.pData = ctypes.cast(buffer, ctypes.c_void_p)
        self._ready()
        result = self.library.native.SendData(record)
        if result == 0 and length > 0:
            raise NotConnectedError(f"nothing was sent to {address}: not connected")
        return result

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<{type(self).__name__} {self.address}:{self.port}{' closed' if self.closed else ''}>"


class Client(_Endpoint):
    """A client endpoint (type 1): the library connects to a scale.

    Registering probes the scale (one TCP connection with a one-second
    limit); RegistrationError when it does not accept one. timeout_ms and
    retries arm the answer timer: without an answer the data is re-sent
    `retries` times, then "Retry Over" is reported; on_state's result counts
    for that report only (None or true: acknowledged; 0 or False: reported
    again on every pass of about a millisecond).
    """

    comm_type = native.COMM_CLIENT

    def send(self, data, *, command=0, param=0):
        """Send bytes to the scale; the number sent, or -1 for a failed send that the
        library still keeps and re-sends (the reports tell the rest).
        NotConnectedError when the client is not connected."""
        return self._send(data, self.address, command, param)


class Server(_Endpoint):
    """A server endpoint (type 5): the library listens and accepts scales.

    Each accepted scale is reported with code 12 and "address:port"; what it
    sends comes to on_receive with comm_type COMM_PEER and its address.
    """

    comm_type = native.COMM_SERVER

    def _registered(self):
        self.library._current_server = self

    def _ready(self):
        # The library takes most calls of type 5 to the server registered or
        # re-set last; make it this one before each of them.
        info = super()._ready()
        if self.library._current_server is not self:
            self.library.native.SetSocketInfo(self._address, 0, info)
            self.library._current_server = self
        return info

    def _closed(self):
        if self.library._current_server is self:
            self.library._current_server = None

    def send(self, data, *, to):
        """Send bytes to the accepted scale with address `to`; the number sent, -1 when
        its connection is gone. NotConnectedError when no such scale is connected."""
        return self._send(data, to, 0, 0)
