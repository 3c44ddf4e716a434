"""The errors this package raises, besides ValueError and TypeError for
arguments that are wrong before the library is asked. Each is shown and
pickled under the package's own name (vemtcpip.LibraryError), where hosts
import it from."""


class VemtcpipError(Exception):
    """Base of the errors this package raises."""


class LibraryError(VemtcpipError, OSError):
    """The shared library cannot be found or loaded into this process."""


class RegistrationError(VemtcpipError):
    """AddSocketInfo refused the endpoint: for a client, its scale did not accept a probe."""


class ConnectError(VemtcpipError):
    """Connect did not give 1; .result holds what it gave (0 nothing to connect, -1 refused or failed)."""

    def __init__(self, message: str, result: int) -> None:
        super().__init__(message, result)
        self.result = result

    def __str__(self) -> str:
        return str(self.args[0])


class NotConnectedError(VemtcpipError):
    """A send reached no connection: the client is not connected, or the server has no such scale."""


for _error in (VemtcpipError, LibraryError, RegistrationError, ConnectError, NotConnectedError):
    _error.__module__ = "vemtcpip"
del _error
