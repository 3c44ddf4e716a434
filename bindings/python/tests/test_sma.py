"""The Python SMA codec against the standard's examples and broken lines."""
from decimal import Decimal

import pytest

from vemtcpip import sma


def line(head: str, weight: str, unit: str) -> bytes:
    """A weight reply from its three parts: 5 status characters, 10 of weight, 3 of unit."""
    return ("\n" + head + weight + unit + "\r").encode("latin-1")


READINGS = [
    (line(" 1G  ", "     5.025", "lb "), " ", 1, "G", False, False, Decimal("5.025"), 3, "lb"),
    (line(" 1N  ", "    100000", "lb "), " ", 1, "N", False, False, Decimal("100000"), 0, "lb"),
    (line(" 1g  ", "    5.0025", "lb "), " ", 1, "G", True, False, Decimal("5.0025"), 4, "lb"),
    (line("Z1G  ", "     0.000", "lb "), "Z", 1, "G", False, False, Decimal("0.000"), 3, "lb"),
    (line(" 1GM ", "     7.650", "kg "), " ", 1, "G", False, True, Decimal("7.650"), 3, "kg"),
    (line("U1G  ", "    -0.040", "kg "), "U", 1, "G", False, False, Decimal("-0.040"), 3, "kg"),
    (line("O2G  ", "    16.005", "kg "), "O", 2, "G", False, False, Decimal("16.005"), 3, "kg"),
    (line(" 3n *", "  -12.3456", "g  "), " ", 3, "N", True, False, Decimal("-12.3456"), 4, "g"),
    (line(" 1T  ", "     0.250", "ton"), " ", 1, "T", False, False, Decimal("0.250"), 3, "ton"),
    (line("E1G  ", "  ------  ", "lb "), "E", 1, "G", False, False, None, 0, "lb"),
    (line("I1GM ", "----------", "kg "), "I", 1, "G", False, True, None, 0, "kg"),
]


@pytest.mark.parametrize("raw,status,rng,mode,high,motion,value,decimals,unit", READINGS)
def test_standard_examples_read_into_every_field(raw: bytes, status: str, rng: int, mode: str, high: bool,
                                                  motion: bool, value: "Decimal | None", decimals: int,
                                                  unit: str) -> None:
    reply = sma.parse_reply(raw)
    assert reply.kind == "reading" and reply.reading is not None
    r = reply.reading
    assert (r.status, r.range, r.mode, r.high_resolution, r.motion) == (status, rng, mode, high, motion)
    assert (r.value, r.decimals, r.unit) == (value, decimals, unit)
    assert r.weight_text == raw.decode()[6:16]
    assert sma.format_reading(r) == raw or r.value is None


BROKEN = [
    (b"", "empty line"),
    (b" 1G       5.025lb \r", "not <LF>"),
    (b"\n 1G       5.025lb ", "not <CR>"),
    (line(" 1G  ", "     5.025", "lb"), "17 characters"),
    (line("X1G  ", "     5.025", "lb "), "status 'X'"),
    (line(" 0G  ", "     5.025", "lb "), "range '0'"),
    (line(" 1t  ", "     5.025", "lb "), "gross/net 't'"),
    (line(" 1Gm ", "     5.025", "lb "), "motion 'm'"),
    (line(" 1G  ", "          ", "lb "), "blank"),
    (line(" 1G  ", "   5.025  ", "lb "), "a blank at place 9 after the number begins"),
    (line(" 1G  ", "    5..025", "lb "), "a second point"),
    (line(" 1G  ", "    +5.025", "lb "), "'+' at place 5"),
    (line(" 1G  ", "     -.025", "lb "), "no digit before the point"),
    (line(" 1G  ", "     5025.", "lb "), "no digit after the point"),
    (line(" 1G  ", "  ------  ", "lb "), "dashes, but the status a blank is no error"),
    (line("E1G  ", "     5.025", "lb "), "the status 'E' (an error) sends dashes"),
    (line(" 1G  ", "     5.025", "1b "), "does not start with a letter"),
    (line(" 1G  ", "     5.025", "l b"), "letters then blanks"),
    (line(" 1G  ", "     5.025", "k\tg"), "byte 0x09 at byte 17"),
    (b"\nR  X\r", "'X' at place 4"),
    (b"\n-SM:2\r", "does not start with a letter"),
    (b"\nSMA:12345678901234567890123456\r", "26 characters, more than 25"),
]


@pytest.mark.parametrize("raw,reason", BROKEN)
def test_broken_lines_are_refused_saying_what_is_wrong(raw: bytes, reason: str) -> None:
    with pytest.raises(sma.SmaError, match=None) as refused:
        sma.parse_reply(raw)
    assert reason in str(refused.value)


def test_requests_and_the_other_replies() -> None:
    assert sma.request("W") == b"\nW\r"
    assert sma.request("\x1b") == b"\n\x1b\r"
    for wrong in ("w", "X", "WW", ""):
        with pytest.raises(sma.SmaError):
            sma.request(wrong)
    assert sma.parse_reply(b"\n?\r").kind == "unrecognised"
    assert sma.parse_reply(b"\n!\r").kind == "communication_error"
    diagnosis = sma.parse_reply(b"\nR C \r").diagnosis
    assert diagnosis == sma.Diagnosis(ram_rom=True, calibration=True) and not diagnosis.sound
    assert sma.parse_reply(b"\n____\r").diagnosis == sma.Diagnosis()
    assert sma.parse_reply(b"\nSN_:77\r").field == sma.Field("SN", "77")
    assert sma.format_field("SN", "77") == b"\nSN :77\r"
    fields = sma.fields_of([b"\nSMA:2/1.0\r", b"\nMFG:Vem\r", b"\nEND:\r"])
    assert [f.name for f in fields] == ["SMA", "MFG"]
    assert [f.name for f in sma.fields_of([b"\nSMA:2/1.0\r", b"\n?\r"])] == ["SMA"]
    with pytest.raises(sma.SmaError, match="a field reply was expected"):
        sma.fields_of([b"\n?\r"])


def test_weights_are_written_right_aligned_in_ten_characters() -> None:
    assert sma.format_weight(Decimal("1.25"), 3) == "     1.250"
    assert sma.format_weight(Decimal("-0.0001"), 3) == "     0.000"
    with pytest.raises(sma.SmaError):
        sma.format_weight(Decimal("-999999.999"), 3)
