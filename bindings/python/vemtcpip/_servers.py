"""Which server the library takes a server's calls to.

The library takes most calls of type 5 (send, disconnect, close, the
queries) to the server registered or re-set (SetSocketInfo) last, not to the
one the record names. So a server's call is "make it the current one, then
call", and nothing else may change the current server in between: one holder
at a time, for the whole call. A thread may hold it again (a callback that
the library makes on the calling thread may call in).

A server's stop waits for its own threads, and one of them may be in a
callback that waits here for its turn: that call gives up (Ending) rather
than hold the stop up, since its server is going anyway.
"""
from __future__ import annotations

import threading
from contextlib import contextmanager
from typing import Any, Iterator, List, Optional

from ._calls import callbacks_running_here


class Ending(Exception):
    """The server is being stopped on another thread, which waits for this one."""


class ServerChoice:
    def __init__(self, native: Any) -> None:
        self._native = native
        self._changed = threading.Condition(threading.Lock())
        self._owner: Optional[int] = None
        self._depth = 0
        self._ending: List[object] = []
        self.current: Optional[object] = None  # what the library takes type 5 to; None: not known

    @contextmanager
    def held(self, server: object, ending: bool = False) -> Iterator[None]:
        """The turn, without choosing: for the calls that choose by themselves
        (AddSocketInfo of a server) or that change what is current."""
        me = threading.get_ident()
        with self._changed:
            while self._owner not in (None, me):
                if any(s is server for s in self._ending) and any(s is server for s in callbacks_running_here()):
                    raise Ending()
                self._changed.wait()
            self._owner = me
            self._depth += 1
            if ending:
                self._ending.append(server)
                self._changed.notify_all()  # its own threads' callbacks that wait here give up
        try:
            yield
        finally:
            with self._changed:
                if ending:
                    self._ending.remove(server)
                self._depth -= 1
                if self._depth == 0:
                    self._owner = None
                    self._changed.notify_all()

    @contextmanager
    def chosen(self, server: Any, ending: bool = False) -> Iterator[None]:
        """`server` current for the length of the block."""
        with self.held(server, ending):
            if self.current is not server:
                self._native.SetSocketInfo(server._address, 0, server._info)
                self.current = server
            yield

    def forget(self, server: Optional[object] = None) -> None:
        """After a removal: the library's current server is no longer known (any, or `server`)."""
        with self._changed:
            if server is None or self.current is server:
                self.current = None
