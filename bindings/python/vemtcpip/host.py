"""A host's view of the library: load it once, open client and server
endpoints, hear of them through ordinary Python callables.

What may fail in the normal course of a host (a scale that does not answer a
probe, a refused connection) raises an exception where the call cannot have
done what it was asked (the endpoint object would be of no use), and is a
result where the library goes on working after it (a failed send is still
kept and re-sent) or where the call tidies up (disconnect, close).
Arguments that are wrong before the library is asked (a port out of range,
an address that is not dotted IPv4 text) raise ValueError or TypeError.
"""
from __future__ import annotations

import atexit
import ctypes
import ctypes.util
import os
import re
import sys
import enum
import errno
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, ClassVar, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import native
from ._calls import Callbacks, callbacks_running_here, report_unraisable
from ._servers import Ending, ServerChoice
from .native import SOCKET_STREAM
from .errors import (ConnectError, LibraryError, NoAnswerError, NotConnectedError, RegistrationError, VemtcpipError,
                     with_reason)
from .whole import Answer, Whole

__all__ = ["ENV_LIBRARY", "Library", "Client", "Server", "Received", "State", "ConnectionState",
           "ReceiveCallback", "StateCallback", "ClosedCallback", "VemtcpipError", "LibraryError",
           "RegistrationError", "ConnectError", "NotConnectedError", "NoAnswerError", "Whole"]

ENV_LIBRARY = "VEMTCPIP_LIBRARY"

StrPath = Union[str, "os.PathLike[str]"]
Bytes = Union[bytes, bytearray, memoryview]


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
    dw_tags: Tuple[int, int, int, int]

    @classmethod
    def from_native(cls, info: native.DATA_INFO) -> "Received":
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
    def from_native(cls, info: native.DATA_INFO) -> "State":
        state = ctypes.cast(info.pData, ctypes.POINTER(native.STATE_DATA)).contents
        return cls(state.wStateCode, _text(state.pszStateText), _text(info.szIP), info.wID,
                   info.wTag1, info.wTag2)


class ConnectionState(enum.IntEnum):
    """A connection's state (VemGetConnectionState). A connected client receives
    until the scale closes the connection or a receive fails; then it stays
    connected (GetConnected) until disconnect() or reconnect(). A server is
    RECEIVING while it listens."""

    NONE = native.CONNECTION_NONE
    RECEIVING = native.CONNECTION_RECEIVING
    SCALE_CLOSED = native.CONNECTION_SCALE_CLOSED
    RECEIVE_FAILED = native.CONNECTION_RECEIVE_FAILED


ReceiveCallback = Callable[[Received], Any]
"""on_receive: called with each Received block; its result is ignored."""
StateCallback = Callable[[State], Any]
"""on_state: called with each State; None or a true result acknowledges "Retry Over", False has it made again."""
ClosedCallback = Callable[[ConnectionState], Any]
"""on_closed: called with SCALE_CLOSED or RECEIVE_FAILED when the scale's side ends a client's connection."""


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("latin-1") if raw else ""


# Four decimal parts 0 to 255, leading zeros decimal, as the library reads them.
_DOTTED = re.compile(r"(0{0,2}[0-9]|0?[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])(\.(0{0,2}[0-9]|0?[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])){3}")


def _dotted(address: object, what: str = "address") -> bytes:
    """The address as the library keys endpoints by it: dotted IPv4 text."""
    if not isinstance(address, str):
        raise TypeError(f"{what} must be a str such as '127.0.0.1', not {type(address).__name__}")
    if not _DOTTED.fullmatch(address):
        raise ValueError(f"{what} {address!r} is not a dotted IPv4 address such as '127.0.0.1'")
    return address.encode("ascii")


def _whole(value: object, name: str, top: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value <= top:
        raise ValueError(f"{name} must be from 0 to {top}, not {value}")
    return value


def _callable_or_none(value: object, name: str) -> None:
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable or None, not {type(value).__name__}")


def _bytes(data: object) -> bytes:
    if isinstance(data, str):
        raise TypeError("data must be bytes, not str: encode it first (b'W\\r\\n' or text.encode())")
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"data must be bytes-like, not {type(data).__name__}")
    return bytes(data)


def _pointer_size_of(path: StrPath) -> Optional[int]:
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


_BUNDLED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native")


def bundled_library(folder: str = _BUNDLED, platform: str = sys.platform,
                    pointer_size: int = ctypes.sizeof(ctypes.c_void_p)) -> Optional[str]:
    """The library a wheel carries for this interpreter, or None: on Windows
    x86/VEMTCPIP.dll for a 32-bit Python and x64/VEMTCPIP.dll for a 64-bit one."""
    if platform == "win32":
        path = os.path.join(folder, "x86" if pointer_size == 4 else "x64", "VEMTCPIP.dll")
    else:
        path = os.path.join(folder, "libvemtcpip.so.1")
    return path if os.path.exists(path) else None


def _candidates(path: Optional[StrPath]) -> List[str]:
    if path:
        return [os.fspath(path)]
    if os.environ.get(ENV_LIBRARY):
        return [os.environ[ENV_LIBRARY]]
    if sys.platform == "win32":
        names = [bundled_library(), ctypes.util.find_library("VEMTCPIP"), "VEMTCPIP.dll"]
    else:
        names = [bundled_library(), ctypes.util.find_library("vemtcpip"), "libvemtcpip.so.1", "libvemtcpip.so"]
    return [name for name in names if name]


# What a non-blocking step leaves behind is never the reason a call failed.
_NOT_A_REASON = {0, errno.EINPROGRESS, errno.EALREADY, errno.EAGAIN, errno.EWOULDBLOCK, errno.EINTR}


def _call(function: Any, *args: Any) -> Tuple[int, int]:
    """function(*args) and, when it gave -1, the system's reason the library left
    on this thread (errno; WSAGetLastError on Windows), read before anything
    else can replace it; 0 where there is none."""
    if sys.platform == "win32":
        ctypes.set_last_error(0)
        result = int(function(*args))
        reason = ctypes.get_last_error() if result == -1 else 0
    else:
        ctypes.set_errno(0)
        result = int(function(*args))
        reason = ctypes.get_errno() if result == -1 else 0
    return result, 0 if reason in _NOT_A_REASON else reason


class Library:
    """The loaded library: the 23 C functions as .native, and its endpoints.

    Library(path=None) loads, in this order, the file at path, the file named
    by $VEMTCPIP_LIBRARY, the library the installed wheel carries, or the
    system's (libvemtcpip.so.1, VEMTCPIP.dll). LibraryError when none loads,
    or when it is of the other word size than this Python.

    The library has one registry per process; so has this class: every
    Library() for the same file is the same object. Every call of it and of
    its endpoints may be made from any thread.
    """

    _loaded: ClassVar[Dict[str, "Library"]] = {}
    _lock: ClassVar[threading.Lock] = threading.Lock()

    path: str
    native: ctypes.CDLL
    _endpoints: Dict[Tuple[str, int], "_Endpoint"]
    _registry: threading.Condition
    _registering: int
    _wiping: bool
    _servers: ServerChoice

    def __new__(cls, path: Optional[StrPath] = None) -> "Library":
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

    def _load(self, path: str) -> None:
        ours = ctypes.sizeof(ctypes.c_void_p)
        theirs = _pointer_size_of(path)
        if theirs is not None and theirs != ours:
            raise LibraryError(f"{path} is a {theirs * 8}-bit library and this Python is "
                               f"{ours * 8}-bit: load the {ours * 8}-bit library "
                               f"({'x64' if ours == 8 else 'x86'}/VEMTCPIP.dll on Windows)")
        self.path = path
        try:
            self.native = native.declare(ctypes.CDLL(path, use_errno=True, use_last_error=True))
        except AttributeError as missing:  # a library older than this package
            raise LibraryError(f"{path} lacks a function this package calls ({missing}): "
                               "load the library this package came with") from None
        self._endpoints = {}  # (address, comm type) -> open endpoint
        self._registry = threading.Condition()  # _endpoints, _registering, _wiping, each endpoint's closing
        self._registering = 0  # endpoints claimed whose AddSocketInfo has not returned yet
        self._wiping = False  # close_all's DeleteSocketInfo("ALL") under way
        self._servers = ServerChoice(self.native)
        # Library threads must not call into an interpreter that is shutting down.
        atexit.register(self.close_all)

    def client(self, address: str, port: int, *, on_receive: Optional[ReceiveCallback] = None,
               on_state: Optional[StateCallback] = None, on_closed: Optional[ClosedCallback] = None,
               timeout_ms: int = 0, retries: int = 0,
               socket_type: int = SOCKET_STREAM, command: int = 0, id: int = 0, tag1: int = 0,
               tag2: int = 0, user_text: str = "", dw_tags: Sequence[int] = (0, 0, 0, 0)) -> "Client":
        """Register a client endpoint for the scale at address:port (AddSocketInfo).

        The library probes the scale first (one TCP connection, up to a
        second): RegistrationError when it does not accept one. Then
        connect() it. timeout_ms and retries arm the answer timer: without
        an answer a send is repeated `retries` times, then "Retry Over" is
        reported. on_receive gets every Received block, on_state every State
        report, on the library's threads. on_closed gets the reason
        (ConnectionState.SCALE_CLOSED or RECEIVE_FAILED) once per connection,
        on its receive thread, the moment the scale's side ends it; not for
        the host's own disconnect or close, and on_state does not see that
        report. command is the endpoint's default
        command byte; id, tag1, tag2 and dw_tags come back in its reports;
        user_text is kept for GetSocketInfo.

        ValueError for an address that is not dotted IPv4 text, a number out
        of its field's range, or an address that is already open as a client.
        """
        return Client(self, address, port, on_receive=on_receive, on_state=on_state, on_closed=on_closed,
                      timeout_ms=timeout_ms, retries=retries, socket_type=socket_type, command=command, id=id,
                      tag1=tag1, tag2=tag2, user_text=user_text, dw_tags=dw_tags)

    def server(self, address: str, port: int, *, on_receive: Optional[ReceiveCallback] = None,
               on_state: Optional[StateCallback] = None, socket_type: int = SOCKET_STREAM,
               command: int = 0, id: int = 0, tag1: int = 0, tag2: int = 0, user_text: str = "") -> "Server":
        """Register a server endpoint that will listen on address:port (not probed); connect() listens.

        Each scale it accepts is reported to on_state with code 12 and
        "address:port"; what the scales send reaches on_receive with
        comm_type COMM_PEER and their address. Arguments as for client().
        """
        return Server(self, address, port, on_receive=on_receive, on_state=on_state, socket_type=socket_type,
                      command=command, id=id, tag1=tag1, tag2=tag2, user_text=user_text)

    def clients(self, endpoints: Iterable[Tuple[str, int]], *, on_receive: Optional[ReceiveCallback] = None,
                on_state: Optional[StateCallback] = None, on_closed: Optional[ClosedCallback] = None,
                timeout_ms: int = 0, retries: int = 0,
                socket_type: int = SOCKET_STREAM, command: int = 0, id: int = 0, tag1: int = 0,
                tag2: int = 0, user_text: str = "",
                dw_tags: Sequence[int] = (0, 0, 0, 0)) -> List[Optional["Client"]]:
        """Probe many scales at once (AddSocketInfo_Multi, up to about 3 s) and open a Client for each that answers.

        endpoints: (address, port) pairs; the other arguments as for
        client(), given to every one. Returns a list in the same order, None
        where the scale did not accept the probe. ValueError when an address
        stands twice or is already open as a client.
        """
        made = [Client(self, address, port, on_receive=on_receive, on_state=on_state, on_closed=on_closed,
                       timeout_ms=timeout_ms, retries=retries, socket_type=socket_type, command=command, id=id,
                       tag1=tag1, tag2=tag2, user_text=user_text, dw_tags=dw_tags, register=False) for address, port in endpoints]
        keys = [c._key for c in made]
        if len(set(keys)) != len(keys):
            raise ValueError("each address may stand only once")
        if not made:
            return []
        self._claim(*made)
        try:
            records = (native.SOCKET_INFO * len(made))(*[c._info for c in made])
            flags = (ctypes.c_uint16 * len(made))()
            registered = self.native.AddSocketInfo_Multi(len(made), records, flags)
            result: List[Optional[Client]] = []
            for c, flag in zip(made, flags):
                if registered > 0 and flag == 1:
                    c._hear_ends()
                    c.closed = False
                    result.append(c)
                else:
                    self._unclaim(c)
                    c._callbacks.release()
                    result.append(None)
            return result
        finally:
            self._claimed(len(made))

    def check_ip(self, address: str, port: int = 0, count: int = 1) -> bool:
        """True when address accepts a TCP connection on port (within a second), or with
        port 0 answers one of count ICMP echo requests (each waited for up to a second)."""
        encoded = _dotted(address)
        port = _whole(port, "port", 0xFFFF)
        count = _whole(count, "count", 0xFFFFFFFF)
        return bool(self.native.CheckIp(count, encoded, port) == 1)

    def close_all(self) -> None:
        """Close every endpoint opened through this object, all together: about
        as long as closing one takes, however many there are."""
        with self._registry:
            self._registry.wait_for(lambda: not self._registering and not self._wiping)
            mine = [e for e in self._endpoints.values() if e._claim_close()]
            # Only when the library holds nothing else (what a host registered
            # through .native is the host's): "ALL" stops them all in one go.
            wipe = bool(mine) and len(mine) == len(self._endpoints) == self.native.GetSocketCount()
            self._wiping = wipe
        if wipe:
            try:
                self.native.DeleteSocketInfo(native.SOCKET_INFO(szIP=b"ALL"))
            finally:
                self._servers.forget()
                for endpoint in mine:
                    endpoint._closed_now()
                with self._registry:
                    self._wiping = False
                    self._registry.notify_all()
            return
        closers = [threading.Thread(target=endpoint._close_claimed, name=f"vemtcpip close {endpoint.address}")
                   for endpoint in mine]
        for closer in closers:
            closer.start()
        for closer in closers:
            closer.join()

    def _claim(self, *endpoints: "_Endpoint") -> None:
        with self._registry:
            self._registry.wait_for(lambda: not self._wiping)
            for endpoint in endpoints:
                if endpoint._key in self._endpoints:
                    raise ValueError(f"an endpoint of type {endpoint._key[1]} is already open for "
                                     f"{endpoint._key[0]}: the library knows endpoints by address alone")
            for endpoint in endpoints:
                self._endpoints[endpoint._key] = endpoint
            self._registering += len(endpoints)

    def _claimed(self, count: int = 1) -> None:
        with self._registry:
            self._registering -= count
            self._registry.notify_all()

    def _unclaim(self, endpoint: "_Endpoint") -> None:
        with self._registry:
            if self._endpoints.get(endpoint._key) is endpoint:
                del self._endpoints[endpoint._key]


class _Setting:
    """A setting of the endpoint's record, read and written through the library."""

    def __init__(self, field: str, get: str, put: str, doc: str) -> None:
        self.field, self.get, self.put, self.__doc__ = field, get, put, doc

    def __get__(self, endpoint: Optional["_Endpoint"], owner: type) -> Any:
        if endpoint is None:
            return self
        return int(endpoint._reach(self.get))

    def __set__(self, endpoint: "_Endpoint", value: int) -> None:
        setattr(endpoint._info, self.field, _whole(value, self.field, 0xFFFF))
        endpoint._reach(self.put)


class _Endpoint:
    comm_type: ClassVar[int]

    def __init__(self, library: Library, address: str, port: int, *, on_receive: Optional[ReceiveCallback] = None,
                 on_state: Optional[StateCallback] = None, socket_type: int = SOCKET_STREAM,
                 command: int = 0, id: int = 0, tag1: int = 0, tag2: int = 0, user_text: str = "",
                 timeout_ms: int = 0, retries: int = 0, dw_tags: Sequence[int] = (0, 0, 0, 0),
                 register: bool = True) -> None:
        encoded = _dotted(address)
        port = _whole(port, "port", 0xFFFF)
        words = {name: _whole(value, name, 0xFFFF) for name, value in
                 (("id", id), ("tag1", tag1), ("tag2", tag2), ("timeout_ms", timeout_ms), ("retries", retries))}
        socket_type, command = _whole(socket_type, "socket_type", 0xFF), _whole(command, "command", 0xFF)
        tags = tuple(dw_tags)
        if len(tags) != 4:
            raise ValueError(f"dw_tags must be four numbers, not {len(tags)}")
        tags = tuple(_whole(tag, "dw_tags", 0xFFFFFFFF) for tag in tags)
        if not isinstance(user_text, str):
            raise TypeError(f"user_text must be a str, not {type(user_text).__name__}")
        _callable_or_none(on_receive, "on_receive")
        _callable_or_none(on_state, "on_state")
        self.library = library
        self.address = address
        self.port = port
        self._address = encoded
        # The library keeps this pointer for GetSocketInfo: it must live as long as the endpoint.
        self._user_text = ctypes.create_string_buffer(user_text.encode("latin-1"))
        self._callbacks = Callbacks(self)
        self._on_receive, self._on_state = on_receive, on_state
        self._closing = False
        info = native.SOCKET_INFO()
        info.wID, info.szIP, info.wPort = words["id"], self._address, port
        info.wTag1, info.wTag2 = words["tag1"], words["tag2"]
        info.wTimeOut, info.wRetryCount = words["timeout_ms"], words["retries"]
        info.btCommType, info.btNotifyMode = self.comm_type, native.NOTIFY_CALLBACK
        info.btSocketType, info.btCommand = socket_type, command
        info.szUserText = ctypes.cast(self._user_text, ctypes.c_char_p)
        if on_receive is not None or self._hears_always():
            info.RecvProc = self._callbacks.thunk(native.RECV_PROC, self._received, on_receive,
                                                  "receive callback", 0)
        if on_state is not None or self._hears_always():
            # A failing callback acknowledges "Retry Over", so that it is not made again every millisecond.
            info.StateProc = self._callbacks.thunk(native.STATE_PROC, self._reported, on_state, "state callback", 1)
        info.dwTag1, info.dwTag2, info.dwTag3, info.dwTag4 = tags
        self._info = info
        self._key = (address, self.comm_type)
        self.closed = not register
        if register:
            library._claim(self)
            try:
                result = self._register()
            finally:
                library._claimed()
            if result != 1:
                library._unclaim(self)
                self.closed = True
                raise RegistrationError(f"{address}:{port} was not registered"
                                        + (": the scale did not accept a probe"
                                           if self.comm_type == native.COMM_CLIENT else ""))

    def _hears_always(self) -> bool:
        return False

    def _received(self, info: native.DATA_INFO) -> int:
        if self._on_receive is not None:
            self._on_receive(Received.from_native(info))
        return 0

    def _reported(self, info: native.DATA_INFO) -> int:
        if self._on_state is None:
            return 1
        result = self._on_state(State.from_native(info))
        return 1 if result is None or result else 0

    def _register(self) -> int:
        return int(self.library.native.AddSocketInfo(self._info))

    def _ready(self) -> native.SOCKET_INFO:
        """The record to pass, once the library will find this endpoint by it."""
        if self.closed:
            raise VemtcpipError(f"{self.address} is closed")
        return self._info

    def _reach(self, call: str, *args: Any) -> int:
        return _call(getattr(self.library.native, call), self._ready(), *args)[0]

    @property
    def connected(self) -> bool:
        """True while a client is connected, or a server listens (GetConnected)."""
        return self._reach("GetConnected") == 1

    @property
    def state(self) -> ConnectionState:
        """The connection's state (VemGetConnectionState): what connected cannot
        tell, whether a connected client's scale is still there."""
        self._ready()
        return ConnectionState(self.library.native.VemGetConnectionState(self._address, self.comm_type))

    timeout_ms = _Setting("wTimeOut", "GetTimeOut", "SetTimeOut", "the answer time-out in milliseconds")
    retries = _Setting("wRetryCount", "GetRetryCount", "SetRetryCount", "re-sends before \"Retry Over\"")

    def connect(self) -> None:
        """Connect a client to its scale ("OnConnect"), or make a server listen ("OnListen").

        ConnectError when the library gives anything but 1 (.result: 0
        nothing to connect, -1 refused or failed); with -1 it carries the
        system's reason where the library gave one (.errno, and it is a
        ConnectionRefusedError, TimeoutError, ... too)."""
        result, reason = _call(self.library.native.Connect, self._ready())
        if result != 1:
            raise with_reason(ConnectError, reason, f"Connect of {self.address}:{self.port} gave {result}", result)

    def disconnect(self) -> int:
        """The library's result, not raised: 0 done (or nothing to do), 258 a worker
        thread did not end in time, -1 waiting for it failed."""
        return 0 if self.closed else self._reach("Disconnect")

    def close(self) -> bool:
        """Stop and unregister the endpoint (DeleteSocketInfo); safe to call twice,
        from several threads, and from the endpoint's own callbacks. True when
        the library removed it."""
        with self.library._registry:
            if not self._claim_close():
                return False
        return self._close_claimed()

    def _claim_close(self) -> bool:
        """Under the library's registry lock: True for the one caller that closes."""
        if self.closed or self._closing:
            return False
        self._closing = True
        return True

    def _close_claimed(self) -> bool:
        try:
            return self._delete() == 1
        finally:
            self._closed_now()

    def _delete(self) -> int:
        return int(self.library.native.DeleteSocketInfo(self._info))

    def _closed_now(self) -> None:
        self.closed = True
        self.library._unclaim(self)
        self._ended("the endpoint was closed")
        self._callbacks.release()

    def _ended(self, reason: str) -> None:
        pass

    def _send(self, data: Bytes, address: bytes, command: int, param: int) -> int:
        payload = _bytes(data)
        command, param = _whole(command, "command", 0xFF), _whole(param, "param", 0xFFFF)
        length = len(payload)
        long_send = command == native.COMMAND_LONG and self.comm_type == native.COMM_CLIENT
        if length > 0xFFFF and not long_send:
            raise ValueError("more than 65535 bytes need command=COMMAND_LONG (clients only)")
        buffer = ctypes.create_string_buffer(payload, length)
        record = native.DATA_INFO()
        record.szIP, record.btCommType = address, self.comm_type
        record.btCommand, record.wParam = command, param
        record.wLength, record.dwLength = length & 0xFFFF, length
        record.pData = ctypes.cast(buffer, ctypes.c_void_p)
        self._ready()
        result = self._send_record(record)
        if result == 0 and length > 0:
            raise with_reason(NotConnectedError, errno.ENOTCONN, f"nothing was sent to {address.decode()}: not connected")
        return result

    def _send_record(self, record: native.DATA_INFO) -> int:
        return int(self.library.native.SendData(record))

    def __enter__(self) -> "_Endpoint":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.address}:{self.port}{' closed' if self.closed else ''}>"


class Client(_Endpoint):
    """A client endpoint (type 1): the library connects to a scale.

    Made by Library.client(). Registering probes the scale (one TCP
    connection with a one-second limit); RegistrationError when it does not
    accept one. timeout_ms and retries arm the answer timer: without an
    answer the data is re-sent `retries` times, then "Retry Over" is
    reported; on_state's result counts for that report only (None or true:
    acknowledged; 0 or False: reported again on every pass of about a
    millisecond).
    """

    comm_type = native.COMM_CLIENT

    def __init__(self, *args: Any, on_closed: Optional[ClosedCallback] = None, **kwargs: Any) -> None:
        _callable_or_none(on_closed, "on_closed")
        self._asking = threading.Lock()  # one ask at a time
        self._answer: Optional[Answer] = None
        self._on_closed = on_closed
        super().__init__(*args, **kwargs)

    def _register(self) -> int:
        result = super()._register()
        if result == 1:
            self._hear_ends()
        return result

    def _hear_ends(self) -> None:
        # This layer's clients hear at once when the scale's side ends their
        # connection: on_closed, and an ask under way gives up.
        self.library.native.VemSetCloseReport(self._address, native.COMM_CLIENT, 1)

    def __enter__(self) -> "Client":
        return self

    def _hears_always(self) -> bool:
        return True  # ask() needs the blocks and "Retry Over", with or without the host's callbacks

    def _received(self, info: native.DATA_INFO) -> int:
        answer = self._answer
        if answer is not None:
            answer.add(ctypes.string_at(info.pData, info.wLength) if info.pData and info.wLength else b"")
        return super()._received(info)

    def _reported(self, info: native.DATA_INFO) -> int:
        answer = self._answer
        state = ctypes.cast(info.pData, ctypes.POINTER(native.STATE_DATA)).contents
        if state.wStateCode == native.STATE_CLOSED:
            scale_closed = state.pszStateText == native.TEXT_SCALE_CLOSED.encode()
            if answer is not None:
                answer.end("the scale closed the connection" if scale_closed else "the receive failed")
            if self._on_closed is not None:
                try:
                    self._on_closed(ConnectionState.SCALE_CLOSED if scale_closed else ConnectionState.RECEIVE_FAILED)
                except BaseException:
                    report_unraisable(self._on_closed, "closed callback")
            return 1
        if answer is not None and state.wStateCode == native.STATE_RETRY_OVER:
            answer.end('"Retry Over" came')
        return super()._reported(info)

    def _ended(self, reason: str) -> None:
        answer = self._answer
        if answer is not None:
            answer.end(reason)

    def reconnect(self) -> None:
        """Connect again, also from on_closed: what is left of the connection
        closes first (as connect() does on a connected client). Raises as connect()."""
        self.connect()

    def send(self, data: Bytes, *, command: int = 0, param: int = 0) -> int:
        """Send bytes to the scale; the number sent, or -1 for a failed send that the
        library still keeps and re-sends (the reports tell the rest).
        NotConnectedError when the client is not connected; more than 65535
        bytes need command=COMMAND_LONG."""
        return self._send(data, self._address, command, param)

    def ask(self, data: Bytes, *, until: Optional[bytes] = None, length: Optional[int] = None,
            quiet: Optional[float] = None, within: float = 5.0, command: int = 0, param: int = 0) -> bytes:
        """Send bytes and give the scale's whole answer, joined from the blocks it
        came in: up to and including the first `until` (b"\\r\\n"), the first
        `length` bytes, or (quiet, in seconds) everything once the scale has been
        quiet that long; with none of them, the first block. Blocks of the
        answer still reach on_receive; bytes after its end are not part of it.

        NoAnswerError (a TimeoutError; .received holds what came) when
        "Retry Over" comes first, the scale's side ends the connection, the
        client is closed, or `within` seconds pass. NotConnectedError as send(). One ask at a time per client;
        never from the client's own callbacks (the answer would come on the
        thread that waits for it).
        """
        rule = Whole(until, length, quiet)
        if isinstance(within, bool) or not isinstance(within, (int, float)) or not within > 0:
            raise ValueError(f"within must be a time in seconds above 0, not {within!r}")
        if any(endpoint is self for endpoint in callbacks_running_here()):
            raise VemtcpipError("ask() from the client's own callback would wait for itself")
        with self._asking:
            self._answer = answer = Answer()
            try:
                self.send(data, command=command, param=param)
                return answer.wait(rule, within)
            finally:
                self._answer = None


class Server(_Endpoint):
    """A server endpoint (type 5): the library listens and accepts scales.

    Made by Library.server(). Each accepted scale is reported with code 12
    and "address:port"; what it sends comes to on_receive with comm_type
    COMM_PEER and its address.
    """

    comm_type = native.COMM_SERVER

    def __enter__(self) -> "Server":
        return self

    def _register(self) -> int:
        servers = self.library._servers
        with servers.held(self):  # AddSocketInfo makes a server the current one itself
            result = super()._register()
            servers.current = self if result == 1 else None
        return result

    def _reach(self, call: str, *args: Any) -> int:
        try:
            with self.library._servers.chosen(self):
                return super()._reach(call, *args)
        except Ending:
            raise with_reason(NotConnectedError, errno.ENOTCONN, f"{self.address} is being closed") from None

    @property
    def connected(self) -> bool:
        """True while the server listens (GetConnected)."""
        try:
            return super().connected
        except NotConnectedError:
            return False

    def disconnect(self) -> int:
        if self.closed:
            return 0
        try:
            with self.library._servers.chosen(self, ending=True):
                return _call(self.library.native.Disconnect, self._ready())[0]
        except Ending:
            return 0  # the server is being closed on another thread, which waits for this one

    def _delete(self) -> int:
        servers = self.library._servers
        with servers.chosen(self, ending=True):
            result = super()._delete()
            servers.current = None
        return result

    def _send_record(self, record: native.DATA_INFO) -> int:
        try:
            with self.library._servers.chosen(self):
                return super()._send_record(record)
        except Ending:
            return 0  # its connections are going: nothing reaches them

    def send(self, data: Bytes, *, to: str) -> int:
        """Send bytes to the accepted scale with address `to`; the number sent, -1 when
        its connection is gone. NotConnectedError when no such scale is connected."""
        return self._send(data, _dotted(to, "to"), 0, 0)
