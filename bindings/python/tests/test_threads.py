"""The layer from several threads on several endpoints: each server's sends
reach its own scales, and closing many endpoints takes about as long as
closing one."""
import os
import subprocess
import sys
import threading
import time

import vemtcpip
from conftest import Recorder, free_port

SENDS = 2000


def test_two_servers_sending_from_two_threads_each_reach_their_own_scale(lib, scales):
    # Both scales connect from the same address: a send taken to the other
    # server would reach the other scale, not fail.
    servers, fed = [], []
    for address, mark in (("127.0.0.1", b"A"), ("127.0.0.2", b"B")):
        host = Recorder()
        port = free_port(address)
        server = lib.server(address, port, on_state=host.on_state)
        server.connect()
        scale = scales.connecting(port, to=address, source="127.0.0.7")
        assert host.wait_state(vemtcpip.STATE_ACCEPTED)
        servers.append(server)
        fed.append((server, scale, mark))
    failures = []
    start = threading.Barrier(2)  # both at once, for as long as they send

    def feed(thread):
        # Through both servers in turn, each thread in its own order.
        order = fed if thread == 0 else fed[::-1]
        try:
            start.wait(10)
            for i in range(SENDS):
                for server, _, mark in order:
                    block = b"%s%d%04d;" % (mark, thread, i)
                    result = server.send(block, to="127.0.0.7")
                    if result != len(block):
                        failures.append(f"{block!r} gave {result}")
                        return
        except Exception as error:  # what the other thread's choice of server did to this one
            failures.append(f"thread {thread}: {error!r}")

    threads = [threading.Thread(target=feed, args=(n,)) for n in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads), "the sends did not end within 60 s"
    assert failures == []
    for _, scale, mark in fed:
        expected = sorted(b"%s%d%04d;" % (mark, t, i) for t in range(2) for i in range(SENDS))
        assert scale.wait_received(sum(map(len, expected)), timeout=30)
        got = sorted(block + b";" for block in scale.received().split(b";")[:-1])
        assert got == expected, f"scale of {mark!r} got others' blocks, or not each of its own once"
    for server in servers:
        server.close()


def connected_clients(lib, scales, count):
    made = []
    for n in range(count):
        scale = scales.listening(address=f"127.0.0.{n + 1}")
        client = lib.client(f"127.0.0.{n + 1}", scale.port)
        client.connect()
        made.append(client)
    return made


def timed(action):
    began = time.monotonic()
    action()
    return time.monotonic() - began


def test_close_all_closes_many_clients_in_about_the_time_of_one(lib, scales):
    (one,) = connected_clients(lib, scales, 1)
    alone = timed(one.close)
    many = connected_clients(lib, scales, 10)
    together = timed(lib.close_all)
    assert all(client.closed for client in many) and lib.native.GetSocketCount() == 0
    # One after another would take ten times as long.
    assert together < 3 * alone, f"10 clients closed in {together:.2f} s, one in {alone:.2f} s"


LEFT_OPEN = """
import socket, vemtcpip
lib = vemtcpip.Library()
scales = []
for n in range(1, 11):
    scales.append(socket.create_server((f"127.0.0.{n}", 0)))
    lib.client(f"127.0.0.{n}", scales[-1].getsockname()[1]).connect()
print("connected", flush=True)
"""


def test_endpoints_left_open_at_exit_close_in_about_the_time_of_one(lib, scales):
    (one,) = connected_clients(lib, scales, 1)
    alone = timed(one.close)
    host = subprocess.Popen([sys.executable, "-c", LEFT_OPEN], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, VEMTCPIP_LIBRARY=lib.path))
    try:
        assert host.stdout.readline() == "connected\n"
        began = time.monotonic()
        assert host.wait(30) == 0
        ending = time.monotonic() - began
    finally:
        host.kill()
        host.stdout.close()
    assert ending < 3 * alone + 0.5, f"10 clients closed at exit in {ending:.2f} s, one in {alone:.2f} s"


def test_close_all_leaves_what_the_host_registered_itself_and_is_still_quick(lib, scales):
    (one,) = connected_clients(lib, scales, 1)
    alone = timed(one.close)
    many = connected_clients(lib, scales, 6)
    own = scales.listening(address="127.0.0.99")
    record = vemtcpip.native.SOCKET_INFO(szIP=b"127.0.0.99", wPort=own.port, btCommType=vemtcpip.COMM_CLIENT)
    assert lib.native.AddSocketInfo(record) == 1
    try:
        together = timed(lib.close_all)
        assert all(client.closed for client in many)
        assert lib.native.GetSocketCount() == 1  # the host's own, through .native
        assert together < 3 * alone, f"6 clients closed in {together:.2f} s, one in {alone:.2f} s"
    finally:
        lib.native.DeleteSocketInfo(record)


def test_a_server_closed_while_its_own_callback_sends_does_not_wait_for_that_send(lib, scales, monkeypatch):
    """The close waits for the server's threads; its callback's send, which
    would wait for the close's turn, gives up instead: by the time the close
    returns, the callback has returned too (the library did not have to let
    it go)."""
    raised = []
    monkeypatch.setattr("sys.unraisablehook", lambda unraisable: raised.append(unraisable.exc_value))
    port = free_port()
    box = {}
    entered, go_on, returned = threading.Event(), threading.Event(), threading.Event()

    def on_receive(report):
        entered.set()
        go_on.wait(10)
        try:
            box["server"].send(b"OK", to=report.address)
        finally:
            returned.set()

    server = box["server"] = lib.server("127.0.0.1", port, on_receive=on_receive)
    server.connect()
    scale = scales.connecting(port, source="127.0.0.7")
    scale.send(b"PLU")
    assert entered.wait(5)
    def close():
        box["closed"] = server.close()
        box["callback returned by then"] = returned.is_set()

    closer = threading.Thread(target=close)
    closer.start()
    deadline = time.monotonic() + 5  # until the close holds the servers' turn
    while not any(s is server for s in lib._servers._ending) and time.monotonic() < deadline:
        time.sleep(0.005)
    go_on.set()
    closer.join(10)
    assert box["closed"] is True and box["callback returned by then"]
    assert [type(e) for e in raised] and isinstance(raised[0], vemtcpip.NotConnectedError)
