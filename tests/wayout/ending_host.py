"""A Python host that ends while one of the library's threads is inside its
callback: the interpreter ends that thread (a forced unwind) when the
callback asks for the interpreter lock back.

    ending_host.py LIBRARY ctypes|package recv|state ADDRESS PORT

The scale greets the connection and answers nothing. recv: RecvProc holds on
in the greeting; state: StateProc holds on in "Retry" of a block sent after it. Prints "inside" once the callback holds on,
then leaves the interpreter at once. Exit code 5: the scene did not come
about in time.
"""
import ctypes
import sys
import threading
import time
from ctypes import c_char_p, c_int, c_uint8, c_uint16, c_uint32, c_void_p

library, how, where, address, port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].encode(), int(sys.argv[5])
RETRY = 7
inside = threading.Event()
greeted = threading.Event()  # the scale's greeting is in: what comes next has no answer


def hold():
    inside.set()
    # The interpreter ends meanwhile; this thread never runs Python again.
    time.sleep(2.0)


def plain_ctypes():
    """The C records declared here, as a host without the package does."""
    class DATA_INFO(ctypes.Structure):
        _fields_ = [("wID", c_uint16), ("szIP", c_char_p), ("btCommType", c_uint8), ("btFlag", c_uint8),
                    ("btCommand", c_uint8), ("wTag1", c_uint16), ("wTag2", c_uint16), ("wParam", c_uint16),
                    ("wLength", c_uint16), ("pData", c_void_p), ("dwTag1", c_uint32), ("dwTag2", c_uint32),
                    ("dwTag3", c_uint32), ("dwTag4", c_uint32), ("dwLength", c_uint32),
                    ("btUnused", c_uint8 * 4)]

    class STATE_DATA(ctypes.Structure):
        _fields_ = [("wStateCode", c_uint16), ("pszStateText", c_char_p)]

    PROC = ctypes.CFUNCTYPE(c_int, DATA_INFO)

    class SOCKET_INFO(ctypes.Structure):
        _fields_ = [("wID", c_uint16), ("szIP", c_char_p), ("wPort", c_uint16), ("wTag1", c_uint16),
                    ("wTag2", c_uint16), ("wTimeOut", c_uint16), ("wRetryCount", c_uint16),
                    ("btCommType", c_uint8), ("btNotifyMode", c_uint8), ("btSocketType", c_uint8),
                    ("btCommand", c_uint8), ("dwRecvTarget", c_uint32), ("dwStateTarget", c_uint32),
                    ("btTag", c_uint8), ("szUserText", c_char_p), ("RecvProc", PROC), ("StateProc", PROC),
                    ("dwTag1", c_uint32), ("dwTag2", c_uint32), ("dwTag3", c_uint32), ("dwTag4", c_uint32),
                    ("btUnused", c_uint8 * 8)]

    def on_receive(info):
        greeted.set()
        if where == "recv":
            hold()
        return 1

    def on_state(info):
        if where == "state" and ctypes.cast(info.pData, ctypes.POINTER(STATE_DATA))[0].wStateCode == RETRY:
            hold()
        return 1

    lib = ctypes.CDLL(library)
    info = SOCKET_INFO()
    info.szIP, info.wPort, info.btCommType, info.btSocketType = address, port, 1, 1
    info.wTimeOut, info.wRetryCount = (100, 3) if where == "state" else (0, 0)
    info.RecvProc, info.StateProc = PROC(on_receive), PROC(on_state)
    if lib.AddSocketInfo(info) != 1 or lib.Connect(info) != 1:
        sys.exit(5)
    if not greeted.wait(20.0):
        sys.exit(5)
    text = ctypes.create_string_buffer(b"ping")
    data = DATA_INFO()
    data.szIP, data.btCommType, data.wLength, data.pData = address, 1, 4, ctypes.cast(text, c_void_p)
    lib.SendData(data)
    return info  # the callbacks must outlive the interpreter's last line


def package():
    import vemtcpip

    def on_receive(report):
        greeted.set()
        if where == "recv":
            hold()

    def on_state(state):
        if where == "state" and state.code == vemtcpip.STATE_RETRY:
            hold()

    timeout, retries = (100, 3) if where == "state" else (0, 0)
    client = vemtcpip.Library(library).client(address.decode(), port, timeout_ms=timeout, retries=retries,
                                              on_receive=on_receive, on_state=on_state)
    client.connect()
    if not greeted.wait(20.0):
        sys.exit(5)
    client.send(b"ping")
    return client


kept = plain_ctypes() if how == "ctypes" else package()
if not inside.wait(20.0):
    sys.exit(5)
print("inside", flush=True)
