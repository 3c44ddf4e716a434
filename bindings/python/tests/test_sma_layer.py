"""vemtcpip.sma's Scale and AsyncScale over the package's clients: against the
tool's simulated SMA scale, the scale written from the standard's text alone
(tests/sma/reference_scale.py), and loopback scales for the answers no real
scale gives on cue."""
import asyncio
import json
import os
import pickle
import select
import subprocess
import sys
import threading
import time
from decimal import Decimal
from pathlib import Path

import pytest

import vemtcpip
import vemtcpip.aio
from vemtcpip import sma

REPO = Path(__file__).resolve().parents[3]
MULTIPLIER = int(os.environ.get("VEMTCPIP_TEST_TIME_MULTIPLIER") or "1")
TOOL = Path(os.environ.get("VEMTCPIP_TOOL") or REPO / "build/plain/tools/vemtcp")


def first_line(process: subprocess.Popen, seconds: float, wanted) -> str:
    """The first line of the child's output that `wanted` takes, within the time."""
    end = time.monotonic() + seconds * MULTIPLIER
    pending = b""
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if wanted(line.decode()):
                return line.decode()
        left = end - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            raise AssertionError("the scale never said where it listens")
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            raise AssertionError("the scale ended before it listened")
        pending += chunk


@pytest.fixture
def start():
    """Starts scales in child processes, each stopped after the test; each start gives the port."""
    children = []  # (child, the reader of its output once it listens)

    def run(args, wanted):
        child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        children.append((child, None))
        line = first_line(child, 10, wanted)
        # The tool tells every exchange: a pipe nobody reads would stop it when full.
        reader = threading.Thread(target=child.stdout.read, daemon=True)
        reader.start()
        children[-1] = (child, reader)
        return line

    class Start:
        @staticmethod
        def simulated(*options: str) -> int:
            if not TOOL.exists():
                pytest.skip(f"no tool at {TOOL}: build it, or set VEMTCPIP_TOOL")
            line = run([str(TOOL), "--json", "scale", "127.0.0.1:0", "--sma", *options],
                       lambda text: json.loads(text).get("event") == "listening")
            return int(json.loads(line)["port"])

        @staticmethod
        def reference(*options: str) -> int:
            line = run([sys.executable, str(REPO / "tests/sma/reference_scale.py"), *options],
                       lambda text: text.startswith("port "))
            return int(line.split()[1])

    yield Start
    for child, reader in children:
        child.terminate()
        try:
            child.wait(10 * MULTIPLIER)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        if reader:
            reader.join(10 * MULTIPLIER)
        child.stdout.close()


def ms(value: float) -> str:
    return str(int(value * MULTIPLIER))


@pytest.mark.parametrize("which,options,weight,unit", [
    ("simulated", ("--weight", "1.25", "--settle", ms(1500)), Decimal("1.250"), "kg"),
    ("reference", ("--gross", "2.5", "--moving", str(1.5 * MULTIPLIER)), Decimal("2.50"), "lb"),
])
def test_a_weight_in_motion_then_the_stable_one_once_it_settles(lib, start, which, options, weight, unit):
    port = getattr(start, which)(*options)
    with lib.client("127.0.0.1", port) as client:
        client.connect()
        scale = sma.Scale(client, within=10 * MULTIPLIER)
        asked = time.monotonic()
        moving = scale.weigh()
        assert moving.motion and moving.unit == unit
        stable = scale.weigh_stable()
        assert (stable.stable, stable.value, stable.unit, stable.mode) == (True, weight, unit, "G")
        assert time.monotonic() - asked > 0.2, "P was answered before the weight settled"


def test_zero_tare_then_net_clear_tare_and_the_refusals(lib, start):
    port = start.simulated("--weight", "0.2,2.5", "--settle", "50", "--hold", ms(1500))
    with lib.client("127.0.0.1", port) as client:
        client.connect()
        scale = sma.Scale(client, within=5 * MULTIPLIER)
        assert scale.weigh_stable().value == Decimal("0.200")
        zeroed = scale.zero()
        assert (zeroed.status, zeroed.value) == ("Z", Decimal("0.000"))
        with pytest.raises(sma.ScaleError, match="tare error") as refused:
            scale.tare()  # nothing on it
        assert refused.value.reason == "tare_error"
        assert refused.value.reading is not None and refused.value.reading.value is None
        end = time.monotonic() + 8 * MULTIPLIER
        while scale.weigh_stable().value != Decimal("2.300"):  # 2.5 less the 0.2 zeroed away
            assert time.monotonic() < end, "the load never settled"
        tared = scale.tare()
        assert (tared.mode, tared.value) == ("N", Decimal("0.000"))
        assert scale.weigh().mode == "N"
        with pytest.raises(sma.ScaleError) as far:
            scale.zero()  # loaded, far from zero
        assert far.value.reason == "zero_error"
        cleared = scale.clear_tare()
        assert (cleared.mode, cleared.value) == ("G", Decimal("2.300"))


def test_the_async_scale_tares_and_clears_on_the_reference_scale(lib, start):
    port = start.reference("--gross", "1.0")

    async def run():
        async with await vemtcpip.aio.open_client(lib, "127.0.0.1", port) as client:
            await client.connect()
            scale = sma.AsyncScale(client, within=5 * MULTIPLIER)
            tared = await scale.tare()
            net = await scale.weigh()
            cleared = await scale.clear_tare()
            zeroed = await scale.zero()
            with pytest.raises(sma.ScaleError) as refused:
                await scale.tare()
            about = await scale.about()
            return tared, net, cleared, zeroed, refused.value, about

    tared, net, cleared, zeroed, refused, about = asyncio.run(run())
    assert (tared.mode, tared.value) == ("N", Decimal("0.00"))
    assert net.mode == "N"
    assert (cleared.mode, cleared.value) == ("G", Decimal("1.00"))
    assert zeroed.status == "Z"
    assert refused.reason == "tare_error"
    assert [(f.name, f.value) for f in about] == [("SMA", "2/1.0"), ("MFG", "Reference"), ("MOD", "R-1"),
                                                  ("REV", "0.9"), ("SN", "77")]


@pytest.mark.parametrize("weight,reason,value", [("20", "over_capacity", Decimal("20.000")),
                                                 ("-1", "under_capacity", Decimal("-1.000"))])
def test_over_and_under_capacity_are_errors_that_keep_the_reading(lib, start, weight, reason, value):
    port = start.simulated("--weight", weight, "--settle", "50")
    with lib.client("127.0.0.1", port) as client:
        client.connect()
        with pytest.raises(sma.ScaleError) as out_of_range:
            sma.Scale(client, within=5 * MULTIPLIER).weigh_stable()
    error = out_of_range.value
    assert (error.reason, error.reading.value, len(error.answer)) == (reason, value, 20)
    assert isinstance(error, vemtcpip.VemtcpipError)
    again = pickle.loads(pickle.dumps(error))
    assert (str(again), again.reason, again.reading) == (str(error), reason, error.reading)


ANSWERS = [
    ("W", b"\n?\r", "unrecognised"),
    ("T", b"\n!\r", "communication_error"),
    ("W", b"ST,+001.250kg\r\n", "malformed"),
    ("W", b"\nSMA:2/1.0\r", "unexpected"),
    ("P", b"\n 1GM      1.250kg \r", "unexpected"),
    ("H", b"\n 1G       1.250kg \r", "unexpected"),
    ("W", b"\nI1G  ----------kg \r", "initial_zero_error"),
]


@pytest.mark.parametrize("command,answer,reason", ANSWERS)
def test_answers_with_no_weight_are_errors_of_their_kind(lib, scales, command, answer, reason):
    scale = scales.listening(answer=answer)
    with lib.client("127.0.0.1", scale.port) as client:
        client.connect()
        with pytest.raises(sma.ScaleError) as failed:
            sma.Scale(client).read(command)
    assert (failed.value.reason, failed.value.answer) == (reason, answer[:answer.index(b"\r") + 1])
    assert scale.received() == sma.request(command)


def test_no_answer_and_no_connection_are_the_clients_own_errors(lib, scales):
    silent = scales.listening()
    with lib.client("127.0.0.1", silent.port) as client:
        with pytest.raises(vemtcpip.NotConnectedError):
            sma.Scale(client).weigh()
        client.connect()
        with pytest.raises(vemtcpip.NoAnswerError):
            sma.Scale(client, within=0.3).zero()
        with pytest.raises(ValueError):
            sma.Scale(client).read("R")


def test_about_and_information_fields_of_the_simulated_scale(lib, start, scales):
    port = start.simulated()
    with lib.client("127.0.0.1", port) as client:
        client.connect()
        scale = sma.Scale(client)
        assert scale.about()[0] == sma.Field("SMA", "2/1.0")
        assert sma.Field("CAP", "kg :15.000:5:3") in scale.information()
    level1 = scales.listening(answer=b"\n?\r")
    with lib.client("127.0.0.1", level1.port) as client:
        client.connect()
        with pytest.raises(sma.ScaleError) as unknown:
            sma.Scale(client).information()
    assert unknown.value.reason == "unrecognised"
