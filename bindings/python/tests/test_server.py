"""A server endpoint and the scales that connect to it; the multi-probe."""
import pytest

import vemtcpip
from conftest import free_port


def test_server_receives_from_a_connecting_scale_and_answers_it(lib, host, scales):
    port = free_port()
    with lib.server("127.0.0.1", port, id=31, on_receive=host.on_receive, on_state=host.on_state) as server:
        server.connect()
        assert server.connected
        assert [(s.code, s.text) for s in host.states()] == [(11, "OnListen")]

        scale = scales.connecting(port, source="127.0.0.7")
        assert host.wait_state(vemtcpip.STATE_ACCEPTED)
        accepted = host.states(vemtcpip.STATE_ACCEPTED)[0]
        assert (accepted.text, accepted.address, accepted.id) == (f"127.0.0.7:{scale.port}", "127.0.0.1", 31)

        scale.send(b"PLU,0042\r\n")
        assert host.wait(lambda h: h.received() == b"PLU,0042\r\n")
        report = host.reports[-1][1]
        assert (report.comm_type, report.address) == (vemtcpip.COMM_PEER, "127.0.0.7")

        assert server.send(b"OK\r\n", to="127.0.0.7") == 4
        assert scale.wait_received(4) and scale.received() == b"OK\r\n"
        with pytest.raises(vemtcpip.NotConnectedError):
            server.send(b"OK\r\n", to="127.0.0.8")

        server.disconnect()
        assert not server.connected


def test_each_server_object_reaches_its_own_endpoint(lib, host, scales):
    """The library takes server calls to the server registered last; a Server
    object must still act on its own one."""
    port_a, port_b = free_port(), free_port("127.0.0.2")
    first = lib.server("127.0.0.1", port_a, on_state=host.on_state)
    first.connect()
    second = lib.server("127.0.0.2", port_b)
    second.connect()
    scale = scales.connecting(port_a, source="127.0.0.9")
    assert host.wait_state(vemtcpip.STATE_ACCEPTED)

    assert first.send(b"TO-A", to="127.0.0.9") == 4
    assert scale.wait_received(4)
    first.close()
    assert lib.native.GetSocketCount() == 1
    assert second.connected and first.closed
    second.close()


def test_multi_probe_opens_a_client_for_each_scale_that_answers(lib, host, scales):
    a, b = scales.listening(answer=b"A"), scales.listening(address="127.0.0.3", answer=b"B")
    clients = lib.clients([("127.0.0.1", a.port), ("127.0.0.2", free_port("127.0.0.2")), ("127.0.0.3", b.port)],
                          on_receive=host.on_receive)
    assert [c is not None for c in clients] == [True, False, True]
    assert lib.native.GetSocketCount() == 2
    for client in (clients[0], clients[2]):
        client.connect()
        client.send(b"?")
    assert host.wait(lambda h: sorted(h.received()) == sorted(b"AB"))
    assert lib.clients([]) == []


def test_multi_probe_refuses_an_address_twice(lib):
    with pytest.raises(ValueError):
        lib.clients([("127.0.0.1", 1), ("127.0.0.1", 2)])
    assert lib.native.GetSocketCount() == 0 and not lib._endpoints
