"""vemtcpip for Python hosts: the C interface over ctypes (vemtcpip.native) and
a small layer on top of it (Library, Client, Server).

    import vemtcpip
    lib = vemtcpip.Library()   # a path, $VEMTCPIP_LIBRARY, the wheel's own library, or the system's
    with lib.client("127.0.0.1", 4001, timeout_ms=1000, retries=3, on_state=lambda s: print(s.text)) as scale:
        scale.connect()
        print(scale.ask(b"W\\r\\n", until=b"\\r\\n"))   # the whole answer

vemtcpip.aio has the same for asyncio (await client.ask(...), async for event in client.events()).

Errors: what could not do its work raises a VemtcpipError (LibraryError,
RegistrationError, ConnectError, NotConnectedError, NoAnswerError), with the
system's reason as an OSError's errno where the library gave one; arguments wrong before
the library is asked raise ValueError or TypeError; what the library carries
on with is a result.
"""
from .errors import ConnectError, LibraryError, NoAnswerError, NotConnectedError, RegistrationError, VemtcpipError
from .host import (ENV_LIBRARY, ClosedCallback, Client, ConnectionState, Library, Received, ReceiveCallback, Server,
                   State, StateCallback)
from .whole import Whole
from .native import (COMM_CLIENT, COMM_PEER, COMM_SERVER, COMMAND_LONG, COMMAND_NO_ANSWER_E,
                     COMMAND_NO_ANSWER_H, SOCKET_DATAGRAM, SOCKET_STREAM, STATE_ACCEPTED, STATE_ON_CONNECT,
                     STATE_ON_LISTEN, STATE_RETRY, STATE_RETRY_OVER, STATE_SEND_DATA)

__all__ = [
    "Library", "Client", "Server", "Received", "State", "ConnectionState", "ReceiveCallback", "StateCallback",
    "ClosedCallback", "ENV_LIBRARY",
    "VemtcpipError", "LibraryError", "RegistrationError", "ConnectError", "NotConnectedError", "NoAnswerError",
    "Whole",
    "COMM_CLIENT", "COMM_PEER", "COMM_SERVER", "COMMAND_LONG", "COMMAND_NO_ANSWER_E", "COMMAND_NO_ANSWER_H",
    "SOCKET_DATAGRAM", "SOCKET_STREAM", "STATE_ACCEPTED", "STATE_ON_CONNECT", "STATE_ON_LISTEN",
    "STATE_RETRY", "STATE_RETRY_OVER", "STATE_SEND_DATA",
]
__version__ = "1.1.0"
