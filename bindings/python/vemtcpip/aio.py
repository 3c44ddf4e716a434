"""asyncio for hosts of the library: clients and servers whose answers and
reports are awaited on the event loop.

    async with await vemtcpip.aio.open_client(lib, "127.0.0.1", 4001, timeout_ms=1000, retries=3) as scale:
        await scale.connect()
        weight = await scale.ask(b"W\\r\\n", until=b"\\r\\n")
        async for event in scale.events():   # Received, State and Closed, in the order they came
            ...

The library's threads hand every report to the loop the endpoint was opened
on (loop.call_soon_threadsafe); calls that wait in the library (the probe,
connect, a send to a slow scale, close) run in the loop's executor, so the
loop never waits for a scale.
"""
from __future__ import annotations

import asyncio
import functools
import inspect
import itertools
import time
from dataclasses import dataclass
from typing import Any, AsyncIterator, Callable, Generic, Optional, Set, TypeVar, Union

from . import native
from .host import Bytes, Client, ConnectionState, Library, Received, Server, State
from .whole import Whole, decide

__all__ = ["Event", "Closed", "AsyncClient", "AsyncServer", "open_client", "open_server"]


@dataclass(frozen=True)
class Closed:
    """The scale's side ended a client's connection: SCALE_CLOSED or RECEIVE_FAILED."""

    reason: ConnectionState
    address: str


Event = Union[Received, State, Closed]
E = TypeVar("E", Client, Server)
T = TypeVar("T")
_ENDED = object()


class _Endpoint(Generic[E]):
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._queue: Optional[asyncio.Queue[object]] = None  # made by the first events()
        self._arrivals = itertools.count()  # blocks as the library's threads received them
        self.endpoint: E

    # On the library's threads: only hand over.
    def _from_library(self, handle: Callable[..., None], *args: Any) -> None:
        try:
            self._loop.call_soon_threadsafe(handle, *args)
        except RuntimeError:  # the loop is closed: nobody is left to hear it
            pass

    def _heard_receive(self, report: Received) -> None:
        self._from_library(self._received, next(self._arrivals), report)

    def _heard_state(self, report: State) -> None:
        self._from_library(self._stated, report)

    # On the loop.
    def _received(self, arrival: int, report: Received) -> None:
        self._event(report)

    def _stated(self, report: State) -> None:
        self._event(report)

    def _event(self, event: object) -> None:
        if self._queue is not None:
            self._queue.put_nowait(event)

    async def _run(self, call: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        return await self._loop.run_in_executor(None, functools.partial(call, *args, **kwargs))

    @property
    def closed(self) -> bool:
        return self.endpoint.closed

    async def connect(self) -> None:
        """As Client.connect() and Server.connect(); ConnectError when it fails."""
        await self._run(self.endpoint.connect)

    async def disconnect(self) -> int:
        return await self._run(self.endpoint.disconnect)

    async def close(self) -> bool:
        """Stop and unregister the endpoint; the events() iterations end."""
        try:
            return await self._run(self.endpoint.close)
        finally:
            self._event(_ENDED)

    def events(self) -> AsyncIterator[Event]:
        """Every Received and State from this call on, until the endpoint is
        closed: kept for whoever iterates, in the order they came."""
        if self._queue is None:
            self._queue = asyncio.Queue()
            if self.endpoint.closed:
                self._queue.put_nowait(_ENDED)
        return self._iterate(self._queue)

    async def _iterate(self, queue: "asyncio.Queue[object]") -> AsyncIterator[Event]:
        while True:
            event = await queue.get()
            if event is _ENDED:
                queue.put_nowait(_ENDED)  # for every other iteration
                return
            assert isinstance(event, (Received, State, Closed))
            yield event


class AsyncClient(_Endpoint[Client]):
    """A Client on an event loop; made by open_client()."""

    def __init__(self, loop: asyncio.AbstractEventLoop, on_closed: Optional[Callable[[ConnectionState], Any]]) -> None:
        super().__init__(loop)
        self._asking = asyncio.Lock()
        self._answer: Optional[_Answer] = None
        self._on_closed = on_closed
        self._tasks: Set["asyncio.Future[Any]"] = set()  # what on_closed started, kept until done

    @property
    def state(self) -> ConnectionState:
        """As Client.state; returns at once."""
        return self.endpoint.state

    def _heard_closed(self, reason: ConnectionState) -> None:
        self._from_library(self._closed, reason)

    def _closed(self, reason: ConnectionState) -> None:
        if self._answer is not None:
            self._answer.end("the scale closed the connection" if reason == ConnectionState.SCALE_CLOSED
                             else "the receive failed")
        self._event(Closed(reason, self.endpoint.address))
        if self._on_closed is not None:
            result = self._on_closed(reason)
            if inspect.isawaitable(result):
                task = asyncio.ensure_future(result)
                self._tasks.add(task)
                task.add_done_callback(self._tasks.discard)

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def _received(self, arrival: int, report: Received) -> None:
        if self._answer is not None:
            self._answer.add(arrival, report.data)
        super()._received(arrival, report)

    def _stated(self, report: State) -> None:
        if self._answer is not None and report.code == native.STATE_RETRY_OVER:
            self._answer.end('"Retry Over" came')
        super()._stated(report)

    async def reconnect(self) -> None:
        """As Client.reconnect(): connect again; ConnectError when it fails."""
        await self._run(self.endpoint.reconnect)

    async def send(self, data: Bytes, *, command: int = 0, param: int = 0) -> int:
        """As Client.send()."""
        return await self._run(self.endpoint.send, data, command=command, param=param)

    async def ask(self, data: Bytes, *, until: Optional[bytes] = None, length: Optional[int] = None,
                  quiet: Optional[float] = None, within: float = 5.0, command: int = 0, param: int = 0) -> bytes:
        """As Client.ask(): the whole answer, NoAnswerError (a TimeoutError) when
        "Retry Over", the scale's end of the connection, the close or `within`
        seconds come first. One at a time."""
        rule = Whole(until, length, quiet)
        if isinstance(within, bool) or not isinstance(within, (int, float)) or not within > 0:
            raise ValueError(f"within must be a time in seconds above 0, not {within!r}")
        async with self._asking:
            # Blocks the library received before this ask are not its answer,
            # even those still on their way to the loop.
            self._answer = answer = _Answer(next(self._arrivals) + 1)
            try:
                await self.send(data, command=command, param=param)
                return await answer.wait(rule, within)
            finally:
                self._answer = None

    async def close(self) -> bool:
        try:
            return await super().close()
        finally:
            if self._answer is not None:
                self._answer.end("the client was closed")


class AsyncServer(_Endpoint[Server]):
    """A Server on an event loop; made by open_server()."""

    async def __aenter__(self) -> "AsyncServer":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def send(self, data: Bytes, *, to: str) -> int:
        """As Server.send()."""
        return await self._run(self.endpoint.send, data, to=to)


class _Answer:
    """The blocks of one ask, on the loop."""

    def __init__(self, first_arrival: int) -> None:
        self._first = first_arrival
        self._joined = bytearray()
        self._last = 0.0
        self._over: Optional[str] = None
        self._changed = asyncio.Event()

    def add(self, arrival: int, data: bytes) -> None:
        if arrival >= self._first:
            self._joined += data
            self._last = time.monotonic()
            self._changed.set()

    def end(self, reason: str) -> None:
        self._over = self._over or reason
        self._changed.set()

    async def wait(self, rule: Whole, within: float) -> bytes:
        deadline = time.monotonic() + within
        while True:
            verdict = decide(rule, bytes(self._joined), self._last, self._over, deadline, within)
            if isinstance(verdict, bytes):
                return verdict
            self._changed.clear()
            try:
                await asyncio.wait_for(self._changed.wait(), verdict)
            except asyncio.TimeoutError:
                pass


def _no_callbacks(options: dict[str, Any]) -> None:
    for name in ("on_receive", "on_state"):
        if name in options:
            raise TypeError(f"{name} is not for the async layer: iterate events() instead")


async def open_client(library: Library, address: str, port: int, *,
                      on_closed: Optional[Callable[[ConnectionState], Any]] = None, **options: Any) -> AsyncClient:
    """Library.client() on the running loop (options as there, without on_receive
    and on_state): the probe runs in the loop's executor. on_closed is called
    on the loop with the reason when the scale's side ends the connection (a
    coroutine it returns is run as a task), as a Closed event comes to events()."""
    _no_callbacks(options)
    if on_closed is not None and not callable(on_closed):
        raise TypeError(f"on_closed must be callable or None, not {type(on_closed).__name__}")
    made = AsyncClient(asyncio.get_running_loop(), on_closed)
    made.endpoint = await made._run(library.client, address, port, on_receive=made._heard_receive,
                                    on_state=made._heard_state, on_closed=made._heard_closed, **options)
    return made


async def open_server(library: Library, address: str, port: int, **options: Any) -> AsyncServer:
    """Library.server() on the running loop (options as there, without the callbacks)."""
    _no_callbacks(options)
    made = AsyncServer(asyncio.get_running_loop())
    made.endpoint = await made._run(library.server, address, port, on_receive=made._heard_receive,
                                    on_state=made._heard_state, **options)
    return made
