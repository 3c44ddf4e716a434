"""vemtcpip for Python hosts: the C interface over ctypes (vemtcpip.native) and
a small layer on top of it (Library, Client, Server).

    import vemtcpip
    lib = vemtcpip.Library()   # a path, $VEMTCPIP_LIBRARY, or the installed library
    with lib.client("127.0.0.1", 4001, timeout_ms=1000, retries=3,
                    on_receive=lambda r: print(r.data), on_state=lambda s: print(s.text)) as scale:
        scale.connect()
        scale.send(b"W\\r\\n")
"""
from .host import (ENV_LIBRARY, ConnectError, Client, Library, LibraryError, NotConnectedError, Received,
                   RegistrationError, Server, State, VemtcpipError)
from .native import (COMM_CLIENT, COMM_PEER, COMM_SERVER, COMMAND_LONG, COMMAND_NO_ANSWER_E,
                     COMMAND_NO_ANSWER_H, SOCKET_DATAGRAM, SOCKET_STREAM, STATE_ACCEPTED, STATE_ON_CONNECT,
                     STATE_ON_LISTEN, STATE_RETRY, STATE_RETRY_OVER, STATE_SEND_DATA)

__all__ = [name for name in dir() if not name.startswith("_") and name not in ("host", "native")]
__version__ = "1.0.0"
