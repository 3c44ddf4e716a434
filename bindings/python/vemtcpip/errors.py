"""The errors this package raises, besides ValueError and TypeError for
arguments that are wrong before the library is asked. Each is shown and
pickled under the package's own name (vemtcpip.LibraryError), where hosts
import it from.

A failure the system gave a reason for (a refused connect, a port in use)
carries it as an OSError does: .errno and .strerror are set, and the error is
also of the OSError subclass Python picks for that errno, so both
`except vemtcpip.ConnectError` and `except ConnectionRefusedError` catch it.
"""
import errno as _errno
import os
from typing import Any, Dict, Tuple, Type, TypeVar


class VemtcpipError(Exception):
    """Base of the errors this package raises."""


class LibraryError(VemtcpipError, OSError):
    """The shared library cannot be found or loaded into this process."""


class _Reasoned(VemtcpipError, OSError):
    """A failure with the system's reason where the library gave one."""

    def __init__(self, message: str, *extra: Any, code: int = 0) -> None:
        if code:
            OSError.__init__(self, code, os.strerror(code))
        else:
            OSError.__init__(self, message)
        self.message = message
        self._made_with = (message, *extra)

    def __str__(self) -> str:
        return f"{self.message}: [Errno {self.errno}] {self.strerror}" if self.errno else self.message

    def __reduce__(self) -> Tuple[Any, ...]:
        return _restore, (_public_of(type(self)).__name__, self._made_with, self.errno or 0)


class RegistrationError(_Reasoned):
    """AddSocketInfo refused the endpoint: for a client, its scale did not accept a probe."""


class ConnectError(_Reasoned):
    """Connect did not give 1; .result holds what it gave (0 nothing to connect, -1 refused or failed)."""

    def __init__(self, message: str, result: int, *, code: int = 0) -> None:
        super().__init__(message, result, code=code)
        self.result = result


class NotConnectedError(_Reasoned):
    """A send reached no connection: the client is not connected, or the server has no such scale."""


class NoAnswerError(_Reasoned, TimeoutError):
    """ask() got no whole answer: "Retry Over" came first, or its time passed. .received holds
    what had come by then (perhaps part of the answer)."""

    def __init__(self, message: str, received: bytes = b"", *, code: int = _errno.ETIMEDOUT) -> None:
        super().__init__(message, received, code=code)
        self.received = received


PUBLIC = (VemtcpipError, LibraryError, RegistrationError, ConnectError, NotConnectedError, NoAnswerError)
for _error in PUBLIC:
    _error.__module__ = "vemtcpip"
del _error

E = TypeVar("E", bound=_Reasoned)
_kinds: Dict[Tuple[type, type], type] = {}


def _public_of(kind: type) -> type:
    return next(base for base in kind.__mro__ if base in PUBLIC)


def with_reason(error: Type[E], code: int, *args: Any) -> E:
    """error(*args) carrying the system's reason `code` (0: none known), of the
    OSError subclass for that code too (ConnectionRefusedError, TimeoutError, ...)."""
    builtin = type(OSError(code, "")) if code else OSError
    kind: type = error
    if not issubclass(error, builtin):
        key = (error, builtin)
        if key not in _kinds:  # a race makes two equal classes; either serves
            _kinds[key] = type(error.__name__, (error, builtin), {"__module__": "vemtcpip",
                                                                  "__qualname__": error.__qualname__})
        kind = _kinds[key]
    made: E = kind(*args, code=code)
    return made


def _restore(name: str, made_with: Tuple[Any, ...], code: int) -> _Reasoned:
    error = next(kind for kind in PUBLIC if kind.__name__ == name)
    assert issubclass(error, _Reasoned)
    return with_reason(error, code, *made_with)
