"""The asyncio layer under asyncio, with several scales at once: answers and
reports awaited on the loop, which never waits for a scale."""
import asyncio
import threading

import pytest

import vemtcpip
import vemtcpip.aio
from conftest import Recorder, free_port


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


def test_several_clients_ask_at_once_and_the_loop_keeps_running(lib, scales):
    ports = {n: scales.listening(address=f"127.0.0.{n}", answer=[b"SCALE%d" % n, b",+001.250kg\r\n"]).port
             for n in range(1, 5)}

    async def main():
        clients = [await vemtcpip.aio.open_client(lib, f"127.0.0.{n}", port) for n, port in ports.items()]
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.02)
                ticks += 1

        ticker = asyncio.ensure_future(tick())
        try:
            await asyncio.gather(*(c.connect() for c in clients))
            answers = await asyncio.gather(*(c.ask(b"W\r\n", until=b"\r\n") for c in clients))
            quiet = await clients[0].ask(b"W\r\n", quiet=0.3)
        finally:
            ticker.cancel()
            await asyncio.gather(*(c.close() for c in clients))
        return answers, quiet, ticks

    answers, quiet, ticks = run(main())
    assert answers == [b"SCALE%d,+001.250kg\r\n" % n for n in ports]
    assert quiet == b"SCALE1,+001.250kg\r\n"
    assert ticks >= 10  # the loop went on while the scales answered in their two blocks


def test_events_come_in_order_on_the_loop_until_the_close(lib, scales):
    scale = scales.listening(answer=[b"ST,+0", b"01.250kg\r\n"])

    async def main():
        loop_thread = threading.get_ident()
        seen = []
        async with await vemtcpip.aio.open_client(lib, "127.0.0.1", scale.port) as client:
            events = client.events()
            await client.connect()
            assert await client.ask(b"W\r\n", until=b"\r\n") == b"ST,+001.250kg\r\n"
            async for event in events:
                seen.append((event, threading.get_ident()))
                if isinstance(event, vemtcpip.Received) and event.data.endswith(b"\r\n"):
                    break
            closing = asyncio.ensure_future(client.close())
            rest = [event async for event in client.events()]
            await closing
        return loop_thread, seen, rest

    loop_thread, seen, rest = run(main())
    assert [e.text if isinstance(e, vemtcpip.State) else e.data for e, _ in seen] == [
        "OnConnect", "SendData", b"ST,+0", b"01.250kg\r\n"]
    assert {thread for _, thread in seen} == {loop_thread}
    assert rest == []


def test_a_server_hears_its_scales_and_answers_them(lib, scales):
    port = free_port()

    async def main():
        async with await vemtcpip.aio.open_server(lib, "127.0.0.1", port) as server:
            events = server.events()
            await server.connect()
            connected = [await asyncio.get_running_loop().run_in_executor(
                None, lambda a=address: scales.connecting(port, source=a)) for address in ("127.0.0.7", "127.0.0.8")]
            for scale in connected:
                scale.send(b"PLU\r\n")
            answered = set()
            async for event in events:
                if isinstance(event, vemtcpip.Received):
                    await server.send(b"OK " + event.address.encode(), to=event.address)
                    answered.add(event.address)
                    if len(answered) == 2:
                        break
            return connected

    connected = run(main())
    for scale, address in zip(connected, ("127.0.0.7", "127.0.0.8")):
        expected = b"OK " + address.encode()
        assert scale.wait_received(len(expected)) and scale.received() == expected


def test_no_answer_and_refused_callbacks(lib, scales):
    scale = scales.listening()

    async def main():
        with pytest.raises(TypeError):
            await vemtcpip.aio.open_client(lib, "127.0.0.1", scale.port, on_receive=print)
        async with await vemtcpip.aio.open_client(lib, "127.0.0.1", scale.port, timeout_ms=100, retries=1) as client:
            await client.connect()
            with pytest.raises(vemtcpip.NoAnswerError, match="Retry Over"):
                await client.ask(b"W\r\n", within=10)

    run(main())
