"""The SMA scale protocol (the Scale Manufacturers Association's serial
protocol, levels 1 and 2): requests built, replies read. No socket: a reply is
one whole line, <LF> to <CR>, as the scale sent it.

    from vemtcpip import sma
    sma.request("W")                         # b"\\nW\\r"
    reply = sma.parse_reply(b"\\n 1G       1.250kg \\r")
    reply.reading.value, reply.reading.unit  # Decimal('1.250'), 'kg'

A malformed line raises SmaError, whose message says what is wrong with it.
"""
from dataclasses import dataclass
from decimal import Decimal
from typing import List, Optional

COMMANDS = "WPHQZTMCRSDABIN\x1b"
WEIGHT_WIDTH = 10
UNIT_WIDTH = 3
FIELD_VALUE_LONGEST = 25
_STATUSES = " ZOUEIT"
_ERRORS = "EIT"


class SmaError(ValueError):
    """A line that is not a reply of the protocol, or a command it has not."""


@dataclass(frozen=True)
class Reading:
    """The standard reply to W, P, H, Q, Z, T, M, C, R and S."""

    status: str  # " " none, Z centre of zero, O over, U under capacity, E zero, I initial-zero, T tare error
    range: int
    mode: str  # G gross, N net, T tare (always upper case)
    high_resolution: bool
    motion: bool
    reserved: str
    weight_text: str  # the 10 characters as sent
    value: Optional[Decimal]  # exact, as the scale showed it; None for the error statuses' dashes
    decimals: int
    unit: str

    @property
    def stable(self) -> bool:
        return not self.motion

    @property
    def error(self) -> bool:
        return self.status in _ERRORS


@dataclass(frozen=True)
class Diagnosis:
    ram_rom: bool = False
    eeprom: bool = False
    calibration: bool = False
    other: bool = False

    @property
    def sound(self) -> bool:
        return not (self.ram_rom or self.eeprom or self.calibration or self.other)


@dataclass(frozen=True)
class Field:
    name: str  # without its padding: "SN"
    value: str

    @property
    def last(self) -> bool:
        return self.name == "END"


@dataclass(frozen=True)
class Reply:
    kind: str  # "reading", "unrecognised" (?), "communication_error" (!), "diagnosis", "field"
    reading: Optional[Reading] = None
    diagnosis: Optional[Diagnosis] = None
    field: Optional[Field] = None


def request(command: str) -> bytes:
    """<LF>c<CR> for one command character ("\\x1b" is ESC, which ends R and S)."""
    if len(command) != 1 or command not in COMMANDS:
        raise SmaError(f"{command!r} is not a command of the protocol ({COMMANDS[:-1]} or ESC)")
    return b"\n" + command.encode("ascii") + b"\r"


def _shown(c: str) -> str:
    if c == "\r":
        return "<CR>"
    if c == "\n":
        return "<LF>"
    if c == " ":
        return "a blank"
    if not " " <= c <= "~":
        return f"byte 0x{ord(c):02x}"
    return f"'{c}'"


def _letters(text: str) -> int:
    n = 0
    while n < len(text) and text[n].isascii() and text[n].isalpha():
        n += 1
    return n


def parse_weight(text: str, status: str = " ") -> "tuple[Optional[Decimal], int]":
    """The weight field's number and its decimals; None for dashes."""
    where = f"weight '{text}'"
    if len(text) != WEIGHT_WIDTH:
        raise SmaError(f"{where}: {len(text)} characters, not 10")
    if not text.strip(" "):
        raise SmaError(f"{where}: blank")
    if not text.strip("- ") and "--" in text:
        if status not in _ERRORS:
            raise SmaError(f"{where}: dashes, but the status {_shown(status)} is no error")
        return None, 0
    if status in _ERRORS:
        raise SmaError(f"{where}: a number, but the status '{status}' (an error) sends dashes")
    i = len(text) - len(text.lstrip(" "))
    number = text[i:]
    sign = number.startswith("-")
    body = number[1:] if sign else number
    for at, c in enumerate(body, i + 1 + sign):
        if not (c.isdigit() and c.isascii()) and c != ".":
            what = " after the number begins" if c == " " else " in the number"
            raise SmaError(f"{where}: {_shown(c)} at place {at}{what}")
    if body.count(".") > 1:
        raise SmaError(f"{where}: a second point")
    whole, _, fraction = body.partition(".")
    if not whole:
        raise SmaError(f"{where}: no digit" + (" before the point" if "." in body else ""))
    if "." in body and not fraction:
        raise SmaError(f"{where}: no digit after the point")
    value = Decimal(body)
    return (-value if sign and value != 0 else value), len(fraction)


def _parse_reading(body: str) -> Reading:
    if len(body) != 18:
        raise SmaError(f"a weight reply has 18 characters between <LF> and <CR>, this one {len(body)}")
    s, r, n, m, f = body[0], body[1], body[2], body[3], body[4]
    if s not in _STATUSES:
        raise SmaError(f"status {_shown(s)} is none of Z, O, U, E, I, T or a blank")
    if not "1" <= r <= "9":
        raise SmaError(f"range {_shown(r)} is not a digit 1 to 9")
    if n not in "GNTgn":
        raise SmaError(f"gross/net {_shown(n)} is none of G, N, T, g, n")
    if m not in "M ":
        raise SmaError(f"motion {_shown(m)} is neither 'M' nor a blank")
    weight = body[5:15]
    value, decimals = parse_weight(weight, s)
    unit = body[15:]
    letters = _letters(unit)
    if letters == 0:
        raise SmaError(f"unit '{unit}': does not start with a letter")
    if unit[letters:].strip(" "):
        raise SmaError(f"unit '{unit}': letters then blanks expected")
    return Reading(status=s, range=int(r), mode=n.upper(), high_resolution=n in "gn", motion=m == "M",
                   reserved=f, weight_text=weight, value=value, decimals=decimals, unit=unit[:letters])


def _parse_field(body: str) -> Field:
    name = body[:3]
    letters = 0
    while letters < 3 and name[letters].isascii() and name[letters].isalnum():
        letters += 1
    if letters == 0 or not name[0].isalpha():
        raise SmaError(f"field name '{name}': does not start with a letter")
    if name[letters:].strip(" _"):
        raise SmaError(f"field name '{name}': letters then blanks expected")
    value = body[4:]
    if len(value) > FIELD_VALUE_LONGEST:
        raise SmaError(f"field {name[:letters]}: {len(value)} characters, more than 25")
    return Field(name[:letters], value)


def parse_reply(line: bytes) -> Reply:
    """Any reply line, <LF> to <CR> included; its kind follows from its shape."""
    if not line:
        raise SmaError("empty line")
    text = line.decode("latin-1")
    if text[0] != "\n":
        raise SmaError(f"starts with {_shown(text[0])}, not <LF>")
    if len(text) < 2:
        raise SmaError("ends after <LF>: no <CR>")
    if text[-1] != "\r":
        raise SmaError(f"ends with {_shown(text[-1])}, not <CR>")
    body = text[1:-1]
    for at, c in enumerate(body, 1):
        if not " " <= c <= "~":
            raise SmaError(f"{_shown(c)} at byte {at} inside the line")
    if body == "?":
        return Reply("unrecognised")
    if body == "!":
        return Reply("communication_error")
    if len(body) >= 4 and body[3] == ":":
        return Reply("field", field=_parse_field(body))
    if len(body) == 4:
        for at, (c, letter) in enumerate(zip(body, "RECM"), 1):
            if c not in (" ", "_", letter):
                raise SmaError(f"diagnosis: {_shown(c)} at place {at} is neither '{letter}' nor a blank")
        return Reply("diagnosis", diagnosis=Diagnosis(*(c == letter for c, letter in zip(body, "RECM"))))
    if len(body) == 18:
        return Reply("reading", reading=_parse_reading(body))
    raise SmaError(f"{len(body)} characters between <LF> and <CR>: no reply has that shape "
                   "(18 a weight, 4 a diagnosis, 1 '?' or '!', or NAME:content)")


def format_weight(value: Decimal, decimals: int) -> str:
    """The 10-character weight field for value shown with decimals."""
    number = f"{value:.{decimals}f}"
    if number.startswith("-") and Decimal(number) == 0:
        number = number[1:]
    if len(number) > WEIGHT_WIDTH:
        raise SmaError(f"'{number}' does not fit 10 characters")
    return number.rjust(WEIGHT_WIDTH)


def format_reading(reading: Reading) -> bytes:
    """The standard reply a scale sends for reading (dashes when it has no value)."""
    if not 1 <= len(reading.unit) <= UNIT_WIDTH:
        raise SmaError("the unit has 1 to 3 letters")
    weight = "  ------  " if reading.value is None else format_weight(reading.value, reading.decimals)
    mode = reading.mode.lower() if reading.high_resolution else reading.mode
    text = (f"\n{reading.status}{reading.range}{mode}{'M' if reading.motion else ' '}{reading.reserved}"
            f"{weight}{reading.unit.ljust(UNIT_WIDTH)}\r")
    return text.encode("ascii")


def format_field(name: str, value: str) -> bytes:
    return f"\n{name[:3].ljust(3)}:{value[:FIELD_VALUE_LONGEST]}\r".encode("ascii")


def fields_of(lines: List[bytes]) -> List[Field]:
    """The fields of the replies to A then B... (or I then N...) up to END or a '?', END not kept."""
    fields: List[Field] = []
    for line in lines:
        reply = parse_reply(line)
        if reply.kind == "unrecognised" and fields:
            break
        if reply.kind != "field" or reply.field is None:
            raise SmaError(f"a field reply was expected, this one is {reply.kind}")
        if reply.field.last:
            break
        fields.append(reply.field)
    return fields
