"""ask(): the scale's whole answer, joined from the blocks it came in, by the
rule the C++ layer and the tool use."""
import errno
import threading
import time

import pytest

import vemtcpip

WHOLE = [
    ("terminator across two blocks", [b"ST,+001", b".250kg\r\n"], dict(until=b"\r\n"), b"ST,+001.250kg\r\n"),
    ("bytes after the terminator", [b"ST,+001", b".250kg\r\nNEXT"], dict(until=b"\r\n"), b"ST,+001.250kg\r\n"),
    ("length across two blocks", [b"0123456", b"789ABCDEF"], dict(length=15), b"0123456789ABCDE"),
    ("length before the terminator", [b"AB\r", b"\nCD"], dict(until=b"\r\n", length=3), b"AB\r"),
    ("terminator before the length", [b"AB\r", b"\nCD"], dict(until=b"\r\n", length=5), b"AB\r\n"),
    ("quiet joins every block", [b"0123456", b"789"], dict(quiet=0.4), b"0123456789"),
    ("no rule: the first block", [b"0123456", b"789"], {}, b"0123456"),
]


@pytest.mark.parametrize("parts,rule,answer", [c[1:] for c in WHOLE], ids=[c[0] for c in WHOLE])
def test_ask_gives_the_whole_answer(lib, host, scales, parts, rule, answer):
    scale = scales.listening(answer=parts)
    with lib.client("127.0.0.1", scale.port, on_receive=host.on_receive) as client:
        client.connect()
        assert client.ask(b"W\r\n", within=5, **rule) == answer
        # Every block still reaches on_receive.
        assert host.wait(lambda h: h.received() == b"".join(parts))


def test_an_ask_after_the_first_is_not_given_the_first_ones_rest(lib, scales):
    scale = scales.listening(answer=[b"ONE\r\nTAIL"])
    with lib.client("127.0.0.1", scale.port) as client:
        client.connect()
        assert client.ask(b"1", until=b"\r\n") == b"ONE\r\n"
        scale.answer = [b"TWO", b"\r\n"]
        assert client.ask(b"2", until=b"\r\n") == b"TWO\r\n"


@pytest.mark.parametrize("parts,timeout_ms,within,received", [
    (None, 100, 10.0, b""),  # "Retry Over" ends the wait long before `within`
    ([b"ST,+0"], 0, 0.5, b"ST,+0"),  # part of the answer, then nothing
])
def test_no_whole_answer_raises_a_timeout_with_what_came(lib, scales, parts, timeout_ms, within, received):
    scale = scales.listening(answer=parts)
    with lib.client("127.0.0.1", scale.port, timeout_ms=timeout_ms, retries=1 if timeout_ms else 0) as client:
        client.connect()
        began = time.monotonic()
        with pytest.raises(vemtcpip.NoAnswerError) as none:
            client.ask(b"W\r\n", until=b"\r\n", within=within)
        assert time.monotonic() - began < within + 2
        if timeout_ms:
            assert time.monotonic() - began < 5 and "Retry Over" in str(none.value)
    assert isinstance(none.value, TimeoutError) and none.value.errno == errno.ETIMEDOUT
    assert none.value.received == received


def test_asks_from_several_threads_each_get_their_own_scales_answer(lib, scales):
    clients = []
    for n in range(1, 5):
        scale = scales.listening(address=f"127.0.0.{n}", answer=[b"SCALE", b"%d\r\n" % n])
        clients.append(lib.client(f"127.0.0.{n}", scale.port))
        clients[-1].connect()
    answers = {}

    def ask(n, client):
        answers[n] = [client.ask(b"W", until=b"\r\n") for _ in range(3)]

    threads = [threading.Thread(target=ask, args=(n, c)) for n, c in enumerate(clients, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert answers == {n: [b"SCALE%d\r\n" % n] * 3 for n in range(1, 5)}


def test_ask_refuses_what_cannot_work(lib, scales):
    scale = scales.listening(answer=b"A")
    box = {}
    refused = threading.Event()

    def on_receive(report):
        try:
            box["client"].ask(b"again")
        except vemtcpip.VemtcpipError as error:
            box["error"] = error
            refused.set()

    with lib.client("127.0.0.1", scale.port, on_receive=on_receive) as client:
        box["client"] = client
        with pytest.raises(vemtcpip.NotConnectedError):
            client.ask(b"W")
        client.connect()
        for wrong in (dict(until=""), dict(length=0), dict(quiet=0), dict(within=0)):
            with pytest.raises((TypeError, ValueError)):
                client.ask(b"W", **wrong)
        client.ask(b"W")
        assert refused.wait(5)
    assert "own callback" in str(box["error"])
