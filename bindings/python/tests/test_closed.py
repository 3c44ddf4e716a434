"""The moment a scale drops: on_closed with the reason, once and at once (not
after the time-out and every re-send), the client's state, and reconnect();
in the threads' layer and under asyncio."""
import asyncio
import threading
import time

import pytest

import vemtcpip
import vemtcpip.aio
from vemtcpip import ConnectionState

ANSWER = b"ST,+001.250kg\r\n"
DROPS = [("close", ConnectionState.SCALE_CLOSED), ("reset", ConnectionState.RECEIVE_FAILED)]
# "Retry Over" would come only after 5 s x (3 + 1).
SLOW_RETRIES = dict(timeout_ms=5000, retries=3)


class Closes:
    """on_closed's calls: (reason, thread), and a bounded wait for them."""

    def __init__(self):
        self.calls = []
        self._changed = threading.Condition()

    def __call__(self, reason):
        with self._changed:
            self.calls.append((reason, threading.get_ident()))
            self._changed.notify_all()

    def reasons(self):
        with self._changed:
            return [reason for reason, _ in self.calls]

    def wait(self, count=1, timeout=1.0):
        with self._changed:
            return self._changed.wait_for(lambda: len(self.calls) >= count, timeout)


@pytest.mark.parametrize("drop,reason", DROPS, ids=[d for d, _ in DROPS])
def test_on_closed_tells_the_moment_the_scale_drops_and_reconnect_works(lib, host, scales, drop, reason):
    scale = scales.listening(drop=drop)
    closes = Closes()
    with lib.client("127.0.0.1", scale.port, on_state=host.on_state, on_closed=closes, **SLOW_RETRIES) as client:
        client.connect()
        assert client.state is ConnectionState.RECEIVING
        asked = time.monotonic()
        with pytest.raises(vemtcpip.NoAnswerError):
            client.ask(b"W\r\n", until=b"\r\n", within=30)
        assert closes.wait(timeout=1.0)
        assert time.monotonic() - asked < 5
        assert closes.reasons() == [reason] and closes.calls[0][1] != threading.get_ident()
        assert client.state is reason
        assert client.connected  # GetConnected says 1 as it always did

        scale.drop, scale.answer = None, ANSWER
        client.reconnect()
        assert client.state is ConnectionState.RECEIVING
        assert client.ask(b"W\r\n", until=b"\r\n") == ANSWER
        assert client.disconnect() == vemtcpip.native.WAIT_ENDED
        assert client.state is ConnectionState.NONE
        client.reconnect()
    # The host's own ends are not the scale's; on_state heard what it always heard.
    assert closes.reasons() == [reason]
    assert [s.text for s in host.states()] == ["OnConnect", "SendData", "OnConnect", "SendData", "OnConnect"]


def test_on_closed_may_reconnect_and_its_exception_reaches_the_unraisable_hook(lib, scales, monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    scale = scales.listening(answer=ANSWER)
    box = {}

    def on_closed(reason):
        box["client"].reconnect()
        raise ValueError(f"after the reconnect: {reason.name}")

    with lib.client("127.0.0.1", scale.port, on_closed=on_closed) as client:
        box["client"] = client
        client.connect()
        assert scale.wait_accepted(2)  # the probe's and the client's
        scale.end()
        assert scale.wait_accepted(3)
        assert client.ask(b"W\r\n", until=b"\r\n") == ANSWER
    assert [(u.exc_type, str(u.exc_value), u.object) for u in unraisable] == \
        [(ValueError, "after the reconnect: SCALE_CLOSED", on_closed)]


def test_clients_probed_together_hear_their_scales_drop(lib, scales):
    ends = [scales.listening(address=f"127.0.0.{n}", answer=ANSWER) for n in (1, 2)]
    closes = Closes()
    made = lib.clients([(f"127.0.0.{n}", scale.port) for n, scale in zip((1, 2), ends)], on_closed=closes)
    assert all(made)
    for client in made:
        client.connect()
    for n, (scale, (_, reason)) in enumerate(zip(ends, DROPS)):
        assert scale.wait_accepted(2)
        scale.end(reset=reason is ConnectionState.RECEIVE_FAILED)
        assert closes.wait(n + 1)
    assert closes.reasons() == [reason for _, reason in DROPS]
    assert [client.state for client in made] == [reason for _, reason in DROPS]


@pytest.mark.parametrize("drop,reason", DROPS, ids=[d for d, _ in DROPS])
def test_under_asyncio_a_closed_event_and_on_closed_on_the_loop(lib, scales, drop, reason):
    scale = scales.listening(drop=drop)

    async def main():
        loop_thread = threading.get_ident()
        heard = []
        reconnected = asyncio.Event()

        async def on_closed(why):
            heard.append((why, threading.get_ident()))
            scale.drop, scale.answer = None, ANSWER
            await client.reconnect()
            reconnected.set()

        client = await vemtcpip.aio.open_client(lib, "127.0.0.1", scale.port, on_closed=on_closed, **SLOW_RETRIES)
        async with client:
            events = client.events()
            await client.connect()
            asked = time.monotonic()
            with pytest.raises(vemtcpip.NoAnswerError):
                await client.ask(b"W\r\n", until=b"\r\n", within=30)
            assert time.monotonic() - asked < 5
            await asyncio.wait_for(reconnected.wait(), 5)
            assert client.state is ConnectionState.RECEIVING
            assert await client.ask(b"W\r\n", until=b"\r\n") == ANSWER
            await client.disconnect()
        closed = [e async for e in events if isinstance(e, vemtcpip.aio.Closed)]
        return heard, closed, loop_thread

    heard, closed, loop_thread = asyncio.run(asyncio.wait_for(main(), 30))
    assert heard == [(reason, loop_thread)]
    assert closed == [vemtcpip.aio.Closed(reason, "127.0.0.1")]
