"""A client endpoint against a scale played on loopback: the exchange, the
re-sends that end in "Retry Over", and callbacks that call back in."""
import threading

import pytest

import vemtcpip
from vemtcpip import native

ANSWER = b"ST,+001.250kg\r\n"


def test_exchange_reports_connect_send_and_the_answer(lib, host, scales):
    scale = scales.listening(answer=ANSWER)
    with lib.client("127.0.0.1", scale.port, id=9, tag1=0x1234, dw_tags=(1, 2, 3, 4), command=0x41,
                    on_receive=host.on_receive, on_state=host.on_state) as client:
        client.connect()
        assert client.connected
        assert [(s.code, s.text, s.address) for s in host.states()] == [(1, "OnConnect", "127.0.0.1")]

        assert client.send(b"W\r\n", command=0x57, param=7) == 3
        assert host.wait(lambda h: h.received() == ANSWER)
        assert scale.received() == b"W\r\n"
        assert [s.text for s in host.states()] == ["OnConnect", "SendData"]

        report = [r for kind, r, _ in host.reports if kind == "receive"][0]
        assert (report.comm_type, report.address, report.command, report.param) == (1, "127.0.0.1", 0x57, 7)
        assert (report.id, report.tag1, report.dw_tags) == (9, 0x1234, (1, 2, 3, 4))
        # "OnConnect" and "SendData" on the caller's thread, the answer on the library's.
        me = threading.get_ident()
        assert host.threads("state", 1) == [me] and host.threads("state", 5) == [me]
        assert host.threads("receive") != [me]

        assert client.disconnect() == native.WAIT_ENDED
        assert not client.connected
        with pytest.raises(vemtcpip.NotConnectedError):
            client.send(b"W\r\n")
    assert client.closed and lib.native.GetSocketCount() == 0


def test_answer_before_any_send_carries_the_defaults(lib, host, scales):
    scale = scales.listening()
    with lib.client("127.0.0.1", scale.port, command=0x41, on_receive=host.on_receive) as client:
        client.connect()
        assert scale.wait_accepted(2)  # the probe's connection, then the client's
        scale.send(b"0123456789")
        assert host.wait(lambda h: h.received() == b"0123456789")
        report = host.reports[0][1]
        assert (report.command, report.param) == (0x41, native.DEFAULT_RECV_PARAM)


def test_long_send_goes_out_whole(lib, host, scales):
    scale = scales.listening()
    data = bytes(range(256)) * 400  # 102400 bytes: more than wLength holds
    with lib.client("127.0.0.1", scale.port) as client:
        client.connect()
        with pytest.raises(ValueError):
            client.send(data)
        assert client.send(data, command=vemtcpip.COMMAND_LONG) == len(data)
        assert scale.wait_received(len(data))
        assert scale.received() == data


@pytest.mark.parametrize("overs_before_ack", [1, 4])
def test_silent_scale_gets_each_retry_then_retry_over_until_acknowledged(lib, host, scales, overs_before_ack):
    # None acknowledges "Retry Over"; False has it made again on the next pass.
    host.state_results[vemtcpip.STATE_RETRY_OVER] = (
        lambda s: None if len(host.states(vemtcpip.STATE_RETRY_OVER)) >= overs_before_ack else False)
    scale = scales.listening()
    with lib.client("127.0.0.1", scale.port, timeout_ms=200, retries=2,
                    on_state=host.on_state) as client:
        client.connect()
        client.send(b"WEIGH")
        assert host.wait_state(vemtcpip.STATE_RETRY_OVER, overs_before_ack, timeout=5)
        assert not host.wait_state(vemtcpip.STATE_RETRY_OVER, overs_before_ack + 1, timeout=0.6)
        assert [s.text for s in host.states()] == (
            ["OnConnect", "SendData", "Retry", "Retry"] + ["Retry Over"] * overs_before_ack)
        assert scale.wait_received(15) and scale.received() == b"WEIGH" * 3
        assert client.connected  # "Retry Over" leaves the connection standing


def test_a_raising_state_callback_is_reported_and_acknowledges_retry_over(lib, scales, monkeypatch):
    raised = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: raised.append(info.exc_value))
    overs = []

    def on_state(state):
        if state.code == vemtcpip.STATE_RETRY_OVER:
            overs.append(state)
            raise RuntimeError("host bug")

    scale = scales.listening()
    with lib.client("127.0.0.1", scale.port, timeout_ms=100, retries=1, on_state=on_state) as client:
        client.connect()
        client.send(b"X")
        assert scale.wait_received(2)
        threading.Event().wait(0.8)  # time for "Retry Over" to be made again, were it not acknowledged
    assert len(overs) == 1
    assert [str(e) for e in raised] == ["host bug"]


def test_callbacks_that_call_back_in(lib, host, scales):
    """The answer to each question asks the next one from the receive thread;
    the last, unanswered, ends in "Retry Over", whose callback closes its own
    endpoint on the library's timer thread."""
    scale = scales.listening(answer=b"A")
    questions = [b"Q1", b"Q2", b"Q3"]
    holder = {}
    closed = threading.Event()

    def on_receive(report):
        host.on_receive(report)
        if questions:
            question = questions.pop(0)
            if not questions:
                scale.answer = None
            holder["client"].send(question)

    def on_state(state):
        host.on_state(state)
        if state.code == vemtcpip.STATE_RETRY_OVER:
            holder["closed"] = holder["client"].close()
            closed.set()

    client = lib.client("127.0.0.1", scale.port, timeout_ms=150, retries=1,
                        on_receive=on_receive, on_state=on_state)
    holder["client"] = client
    client.connect()
    client.send(b"Q0")
    assert closed.wait(10)
    assert holder["closed"] is True and client.closed
    assert lib.native.GetSocketCount() == 0
    assert scale.received() == b"Q0Q1Q2Q3Q3"
    assert host.received() == b"AAA"
