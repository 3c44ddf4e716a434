"""When an answer is whole. A scale's answer may reach the host in several
blocks, and only the host knows its shape: a rule says where it ends (at a
terminator, after a length), or that it is whole once the scale has been
quiet for a while; with no rule the first block is the answer, as the
library's own wait for an answer takes it. The same rule as the C++ layer's
and the tool's (include/vemtcpip_whole.hpp)."""
from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import Optional, Union

from .errors import NoAnswerError


@dataclass(frozen=True)
class Whole:
    """until: up to and including the first occurrence of these bytes; length: the
    first `length` bytes (whichever of the two comes first); quiet: everything,
    once no byte has come for that many seconds."""

    until: Optional[bytes] = None
    length: Optional[int] = None
    quiet: Optional[float] = None

    def __post_init__(self) -> None:
        if self.until is not None and (not isinstance(self.until, bytes) or not self.until):
            raise TypeError("until must be non-empty bytes, such as b'\\r\\n'")
        if self.length is not None and (isinstance(self.length, bool) or not isinstance(self.length, int)
                                        or self.length < 1):
            raise ValueError(f"length must be a whole number of bytes from 1, not {self.length!r}")
        if self.quiet is not None and not self.quiet > 0:
            raise ValueError(f"quiet must be a time in seconds above 0, not {self.quiet!r}")

    @property
    def first_block(self) -> bool:
        return self.until is None and self.length is None and self.quiet is None

    def end_in(self, joined: bytes) -> Optional[int]:
        """How many leading bytes of `joined` are the whole answer by terminator or
        length, or by the first block; None while neither is met. The quiet is
        the waiting side's to measure."""
        end: Optional[int] = None
        if self.until is not None:
            at = joined.find(self.until)
            if at >= 0:
                end = at + len(self.until)
        if self.length is not None and len(joined) >= self.length and (end is None or self.length < end):
            end = self.length
        if end is None and self.first_block and joined:
            end = len(joined)
        return end


class Answer:
    """The blocks that come for one ask, from the library's receive thread, and
    the end of the wait when "Retry Over" or the endpoint's close comes first."""

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._joined = bytearray()
        self._last = 0.0
        self._over: Optional[str] = None

    def add(self, data: bytes) -> None:
        with self._changed:
            self._joined += data
            self._last = time.monotonic()
            self._changed.notify_all()

    def end(self, reason: str) -> None:
        with self._changed:
            self._over = self._over or reason
            self._changed.notify_all()

    def wait(self, rule: Whole, within: float) -> bytes:
        """The whole answer; NoAnswerError when it is not whole within `within` seconds."""
        deadline = time.monotonic() + within
        with self._changed:
            while True:
                verdict = decide(rule, bytes(self._joined), self._last, self._over, deadline, within)
                if isinstance(verdict, bytes):
                    return verdict
                self._changed.wait(verdict)


def decide(rule: Whole, joined: bytes, last: float, over: Optional[str], deadline: float,
           within: float) -> Union[bytes, float]:
    """The whole answer from what has come (`last`: when its last byte came), or
    how many seconds to wait before asking again; NoAnswerError when no more
    can come (`over` says why) or the deadline has passed."""
    end = rule.end_in(joined)
    if end is not None:
        return joined[:end]
    now = time.monotonic()
    quiet_end = last + rule.quiet if rule.quiet is not None and joined else None
    if quiet_end is not None and now >= quiet_end:
        return joined
    if over is not None:
        raise NoAnswerError(f"{over} before a whole answer", joined)
    if now >= deadline:
        raise NoAnswerError(f"no whole answer within {within:g} s", joined)
    return min(deadline, quiet_end or deadline) - now
