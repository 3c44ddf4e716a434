"""Calls from the library's threads into Python: the ctypes thunks an
endpoint gives the library, which thread is inside which endpoint's
callback, and an exception that no caller can receive."""
from __future__ import annotations

import sys
import threading
import traceback
from types import TracebackType
from typing import Any, Callable, ClassVar, List, NamedTuple, Optional, Type

from . import native

_inside = threading.local()


def callbacks_running_here() -> List[object]:
    """The endpoints (owners of _Callbacks) whose callbacks this thread is inside, innermost last."""
    stack: List[object] = getattr(_inside, "stack", [])
    return stack


class UnraisableHookArgs(NamedTuple):
    """What sys.unraisablehook is given, under the names it reads."""

    exc_type: Type[BaseException]
    exc_value: BaseException
    exc_traceback: Optional[TracebackType]
    err_msg: Optional[str]
    object: object


def report_unraisable(callback: object, where: str) -> None:
    """Hand the exception being handled to sys.unraisablehook, as Python does
    with one it cannot raise (in __del__, a finaliser, a ctypes callback)."""
    exc_type, exc_value, exc_traceback = sys.exc_info()
    if exc_type is None or exc_value is None:
        return
    args = UnraisableHookArgs(exc_type, exc_value, exc_traceback, f"Exception ignored in vemtcpip {where}",
                              callback)
    hook = sys.unraisablehook
    # The interpreter's own hook accepts only its own record type, which
    # Python code cannot make: print what it would print.
    if hook is not sys.__unraisablehook__:
        try:
            hook(args)  # type: ignore[arg-type]
            return
        except BaseException:  # a failing hook is reported the way the interpreter does
            failed_type, failed, failed_traceback = sys.exc_info()
            if failed_type is not None and failed is not None:
                print_unraisable(UnraisableHookArgs(failed_type, failed, failed_traceback,
                                                    "Exception ignored in sys.unraisablehook", hook))
    print_unraisable(args)


def print_unraisable(args: UnraisableHookArgs) -> None:
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(f"{args.err_msg}: {args.object!r}\n")
        stream.write("".join(traceback.format_exception(args.exc_type, args.exc_value, args.exc_traceback)))
        stream.flush()
    except BaseException:  # nowhere left to report to
        pass


class Callbacks:
    """An endpoint's ctypes thunks, with a count of the calls running in them.

    The library holds the thunks' addresses, not Python references: a thunk
    freed while the library may still call it crashes the process. So thunks
    live as long as their endpoint is registered, and after that until the
    last call running in them has returned (an endpoint may close itself from
    its own callback, on the very thread that runs in the thunk).
    """

    retired: ClassVar[List["Callbacks"]] = []  # closed, with calls still running in them
    _retiring: ClassVar[threading.Lock] = threading.Lock()

    def __init__(self, owner: object) -> None:
        self.owner = owner
        self.thunks: List[Any] = []
        self.running = 0
        self._count = threading.Lock()  # two library threads may call at once

    def _enter(self, step: int) -> None:
        with self._count:
            self.running += step

    def thunk(self, kind: Any, call: Callable[[native.DATA_INFO], int], callback: object, where: str,
              failed: int) -> Any:
        """A thunk of type `kind` running call(info); an exception in it is
        reported as the host's `callback`'s, and the library gets `failed`."""
        def run(info: native.DATA_INFO) -> int:
            self._enter(1)
            stack = callbacks_running_here()
            if not stack:
                _inside.stack = stack
            stack.append(self.owner)
            try:
                return call(info)
            except BaseException:
                report_unraisable(callback, where)
                return failed
            finally:
                stack.pop()
                self._enter(-1)

        made = kind(run)
        self.thunks.append(made)
        return made

    def release(self) -> None:
        # A call that has counted itself out only returns through ctypes, which
        # no longer reads the thunk once it has let the GIL go.
        with Callbacks._retiring:
            if self.running:
                Callbacks.retired.append(self)
            Callbacks.retired[:] = [c for c in Callbacks.retired if c.running]
