"""The C interface as ctypes sees it: constants, the three records, the two
callback types, the 23 functions with their C names and the extension's two.

The records keep the field order of include/vemtcpip.h with natural
alignment, so ctypes lays them out as the C compiler does: the 32-bit layout
of VEMTCPIP.dll in a 32-bit process, the LP64 layout of libvemtcpip.so in a
64-bit one. LAYOUTS pins both, and check_layout() runs at import, so a
mistyped field can never reach the library.
"""
import ctypes
from typing import Any, Dict, List, Tuple, Type
from ctypes import POINTER, c_char_p, c_int, c_uint8, c_uint16, c_uint32, c_void_p

# Communication types (btCommType).
COMM_CLIENT = 1
COMM_SERVER = 5
COMM_PEER = 7

# Notify modes (btNotifyMode).
NOTIFY_CALLBACK = 0
NOTIFY_TARGET = 1

# Socket types (btSocketType).
SOCKET_STREAM = 1
SOCKET_DATAGRAM = 2

# btCommand values that change how a client sends.
COMMAND_LONG = 0x4C
COMMAND_NO_ANSWER_E = 0x45
COMMAND_NO_ANSWER_H = 0x48

# State reports: wStateCode and pszStateText.
STATE_ON_CONNECT = 1
STATE_SEND_DATA = 5
STATE_RETRY = 7
STATE_RETRY_OVER = 8
STATE_ON_LISTEN = 11
STATE_ACCEPTED = 12

TEXT_ON_CONNECT = "OnConnect"
TEXT_SEND_DATA = "SendData"
TEXT_RETRY = "Retry"
TEXT_RETRY_OVER = "Retry Over"
TEXT_ON_LISTEN = "OnListen"

STATE_REPORT_COMMAND = 4
DEFAULT_RECV_PARAM = 25
MAX_RECV_BLOCK = 8193

# The extension: a client's connection state, and its report when the scale's side ends it.
CONNECTION_NONE = 0
CONNECTION_RECEIVING = 1
CONNECTION_SCALE_CLOSED = 2
CONNECTION_RECEIVE_FAILED = 3
STATE_CLOSED = 20
TEXT_SCALE_CLOSED = "Scale Closed"
TEXT_RECEIVE_FAILED = "Receive Failed"

WAIT_ENDED = 0
WAIT_TIMEOUT = 258
WAIT_FAILED = -1


class DATA_INFO(ctypes.Structure):
    _fields_ = [
        ("wID", c_uint16),
        ("szIP", c_char_p),
        ("btCommType", c_uint8),
        ("btFlag", c_uint8),
        ("btCommand", c_uint8),
        ("wTag1", c_uint16),
        ("wTag2", c_uint16),
        ("wParam", c_uint16),
        ("wLength", c_uint16),
        ("pData", c_void_p),
        ("dwTag1", c_uint32),
        ("dwTag2", c_uint32),
        ("dwTag3", c_uint32),
        ("dwTag4", c_uint32),
        ("dwLength", c_uint32),
        ("btUnused", c_uint8 * 4),
    ]


class STATE_DATA(ctypes.Structure):
    _fields_ = [
        ("wStateCode", c_uint16),
        ("pszStateText", c_char_p),
    ]


# cdecl on every platform: CFUNCTYPE, never WINFUNCTYPE.
RECV_PROC = ctypes.CFUNCTYPE(c_int, DATA_INFO)
STATE_PROC = ctypes.CFUNCTYPE(c_int, DATA_INFO)


class SOCKET_INFO(ctypes.Structure):
    _fields_ = [
        ("wID", c_uint16),
        ("szIP", c_char_p),
        ("wPort", c_uint16),
        ("wTag1", c_uint16),
        ("wTag2", c_uint16),
        ("wTimeOut", c_uint16),
        ("wRetryCount", c_uint16),
        ("btCommType", c_uint8),
        ("btNotifyMode", c_uint8),
        ("btSocketType", c_uint8),
        ("btCommand", c_uint8),
        ("dwRecvTarget", c_uint32),
        ("dwStateTarget", c_uint32),
        ("btTag", c_uint8),
        ("szUserText", c_char_p),
        ("RecvProc", RECV_PROC),
        ("StateProc", STATE_PROC),
        ("dwTag1", c_uint32),
        ("dwTag2", c_uint32),
        ("dwTag3", c_uint32),
        ("dwTag4", c_uint32),
        ("btUnused", c_uint8 * 8),
    ]


# The layout is the contract: each record's size and every field's offset,
# as (32-bit, LP64). The 32-bit column is the layout that existing Windows
# hosts were built against.
LAYOUT = {
    "SOCKET_INFO": ((72, 96), {
        "wID": (0, 0), "szIP": (4, 8), "wPort": (8, 16), "wTag1": (10, 18), "wTag2": (12, 20),
        "wTimeOut": (14, 22), "wRetryCount": (16, 24), "btCommType": (18, 26), "btNotifyMode": (19, 27),
        "btSocketType": (20, 28), "btCommand": (21, 29), "dwRecvTarget": (24, 32), "dwStateTarget": (28, 36),
        "btTag": (32, 40), "szUserText": (36, 48), "RecvProc": (40, 56), "StateProc": (44, 64),
        "dwTag1": (48, 72), "dwTag2": (52, 76), "dwTag3": (56, 80), "dwTag4": (60, 84), "btUnused": (64, 88)}),
    "DATA_INFO": ((48, 64), {
        "wID": (0, 0), "szIP": (4, 8), "btCommType": (8, 16), "btFlag": (9, 17), "btCommand": (10, 18),
        "wTag1": (12, 20), "wTag2": (14, 22), "wParam": (16, 24), "wLength": (18, 26), "pData": (20, 32),
        "dwTag1": (24, 40), "dwTag2": (28, 44), "dwTag3": (32, 48), "dwTag4": (36, 52), "dwLength": (40, 56),
        "btUnused": (44, 60)}),
    "STATE_DATA": ((8, 16), {"wStateCode": (0, 0), "pszStateText": (4, 8)}),
}

# The same by pointer size: {4 or 8: {record: (size, {field: offset})}}.
LAYOUTS = {
    pointer_size: {name: (sizes[column], {field: at[column] for field, at in fields.items()})
                   for name, (sizes, fields) in LAYOUT.items()}
    for column, pointer_size in enumerate((4, 8))
}

RECORDS: Dict[str, Type[ctypes.Structure]] = {"SOCKET_INFO": SOCKET_INFO, "DATA_INFO": DATA_INFO, "STATE_DATA": STATE_DATA}


def layout_of(record: Type[ctypes.Structure]) -> Tuple[int, Dict[str, int]]:
    """(size, {field: offset}) of a ctypes record as this process lays it out."""
    return ctypes.sizeof(record), {name: getattr(record, name).offset for name, *_ in record._fields_}


def check_layout(pointer_size: int = ctypes.sizeof(c_void_p)) -> None:
    """Raise ImportError unless every record matches the table for this process."""
    expected = LAYOUTS.get(pointer_size)
    if expected is None:
        raise ImportError(f"vemtcpip has no record layout for {pointer_size}-byte pointers")
    for name, record in RECORDS.items():
        if layout_of(record) != expected[name]:
            raise ImportError(f"vemtcpip: {name} is laid out as {layout_of(record)}, "
                              f"the library expects {expected[name]}")


check_layout()

# name: (result, argument types), in the header's order.
FUNCTIONS: Dict[str, Tuple[Any, List[Any]]] = {
    "AddSocketInfo": (c_int, [SOCKET_INFO]),
    "AddSocketInfo_Multi": (c_int, [c_int, POINTER(SOCKET_INFO), POINTER(c_uint16)]),
    "CheckIp": (c_int, [c_uint32, c_char_p, c_int]),
    "Connect": (c_int, [SOCKET_INFO]),
    "DeleteSocketInfo": (c_int, [SOCKET_INFO]),
    "Disconnect": (c_int, [SOCKET_INFO]),
    "GetConnected": (c_int, [SOCKET_INFO]),
    "GetLibraryInfo": (c_int, [POINTER(c_uint8)]),
    "GetRetryCount": (c_int, [SOCKET_INFO]),
    "GetSocketCount": (c_int, []),
    "GetSocketInfo": (c_int, [c_char_p, c_uint32, POINTER(SOCKET_INFO)]),
    "GetTimeOut": (c_int, [SOCKET_INFO]),
    "Initialize": (c_int, [c_int]),
    "RunCommand": (c_int, [c_uint32, c_uint32]),
    "ScanScale": (c_int, []),
    "SendData": (c_int, [DATA_INFO]),
    "SetCommand": (c_int, [c_uint32]),
    "SetRecvProc": (c_int, [SOCKET_INFO]),
    "SetRetryCount": (c_int, [SOCKET_INFO]),
    "SetSocketInfo": (c_int, [c_char_p, c_uint32, SOCKET_INFO]),
    "SetSocketList": (c_int, [c_uint32, c_uint32]),
    "SetStateProc": (c_int, [SOCKET_INFO]),
    "SetTimeOut": (c_int, [SOCKET_INFO]),
    "VemGetConnectionState": (c_int, [c_char_p, c_int]),
    "VemSetCloseReport": (c_int, [c_char_p, c_int, c_int]),
}


def declare(cdll: ctypes.CDLL) -> ctypes.CDLL:
    """Give every function of a loaded library its C signature; returns cdll.

    A ctypes.CDLL (never PyDLL) lets the GIL go for the length of each call, so
    the library's threads can call back into Python while a host thread waits
    in Connect or Disconnect.
    """
    for name, (restype, argtypes) in FUNCTIONS.items():
        function = getattr(cdll, name)
        function.restype = restype
        function.argtypes = argtypes
    return cdll
