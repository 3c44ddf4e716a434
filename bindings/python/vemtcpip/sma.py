"""The SMA scale protocol (the Scale Manufacturers Association's serial
protocol, levels 1 and 2): requests built, replies read. No socket: a reply is
one whole line, <LF> to <CR>, as the scale sent it.

    from vemtcpip import sma
    sma.request("W")                         # b"\\nW\\r"
    reply = sma.parse_reply(b"\\n 1G       1.250kg \\r")
    reply.reading.value, reply.reading.unit  # Decimal('1.250'), 'kg'

A malformed line raises SmaError, whose message says what is wrong with it.

Over a client of the package, a Scale asks through its ask(), one request and
its whole answer (up to its <CR>) at a time; AsyncScale does the same over a
vemtcpip.aio client:

    scale = sma.Scale(client, within=10)     # each answer within 10 s
    reading = scale.weigh_stable()           # ScaleError when it is no weight to use
"""
from dataclasses import dataclass
from decimal import Decimal
from typing import TYPE_CHECKING, Generator, List, Optional, Tuple, TypeVar

from .errors import VemtcpipError

if TYPE_CHECKING:
    from .aio import AsyncClient
    from .host import Client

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


# ---- a scale over a client -------------------------------------------------

_READS_ONE = "WPHQZTMC"  # the commands answered by one weight reply
_FIELDS_LONGEST = 16  # a scale whose field list never ends cannot keep the host asking
_STATUS_REASONS = {"O": "over_capacity", "U": "under_capacity", "E": "zero_error", "I": "initial_zero_error",
                   "T": "tare_error"}
_T = TypeVar("_T")


class ScaleError(VemtcpipError):
    """The scale's answer has no weight to use. .reason says why: "malformed" (no
    reply of the protocol), "unrecognised" ('?'), "communication_error" ('!'),
    "unexpected" (not the reply the command asks for), or the status's
    "over_capacity", "under_capacity", "zero_error", "initial_zero_error",
    "tare_error". .reading is the reply where it was a weight reply (over
    capacity's weight), .answer the line as it came. No answer at all is the
    client's NoAnswerError."""

    def __init__(self, message: str, reason: str, answer: bytes = b"", reading: Optional[Reading] = None) -> None:
        super().__init__(message)
        self.reason = reason
        self.answer = answer
        self.reading = reading

    def __reduce__(self) -> Tuple[type, Tuple[str, str, bytes, Optional[Reading]]]:
        return type(self), (str(self), self.reason, self.answer, self.reading)


def _failed(command: str, answer: bytes, reason: str, why: str, reading: Optional[Reading] = None) -> ScaleError:
    return ScaleError(f"{command!r} answered {answer!r}: {why}", reason, answer, reading)


def _reply_to(command: str, answer: bytes) -> Reply:
    """The reply, or ScaleError for a line of no reply and for '?' and '!'."""
    try:
        reply = parse_reply(answer)
    except SmaError as error:
        raise _failed(command, answer, "malformed", f"not a reply of the SMA protocol ({error})") from error
    if reply.kind == "unrecognised":
        raise _failed(command, answer, "unrecognised", "the scale does not know the command")
    if reply.kind == "communication_error":
        raise _failed(command, answer, "communication_error", "the scale could not read the command")
    return reply


def reading_of(command: str, answer: bytes) -> Reading:
    """The reading in the answer to a command answered by one weight reply (W, P,
    H, Q, Z, T, M, C), when it is a weight to use: ScaleError for a status other
    than blank and centre of zero, and for any other reply."""
    reply = _reply_to(command, answer)
    reading = reply.reading
    if reply.kind != "reading" or reading is None:
        raise _failed(command, answer, "unexpected", f"a weight reply was asked for, this one is {reply.kind}")
    if reading.status in _STATUS_REASONS:
        reason = _STATUS_REASONS[reading.status]
        raise _failed(command, answer, reason, reason.replace("_", " ").replace("initial zero", "initial-zero"), reading)
    high = command in "HQ"
    wrong = ("" if reading.high_resolution == high else
             "a high-resolution weight was asked for, the reply is not one" if high else
             "the reply is in high resolution, which was not asked for")
    if not wrong and command == "M" and reading.mode != "T":
        wrong = "the tare was asked for, the reply is not one"
    if not wrong and command in "PQ" and reading.motion:
        wrong = "a stable weight was asked for, the reply is in motion"
    if wrong:
        raise _failed(command, answer, "unexpected", wrong, reading)
    return reading


# The exchanges, written once for both kinds of client: each yields its
# requests, is sent the whole answers and returns what they give.
_Exchange = Generator[bytes, bytes, _T]


def _reading_exchange(command: str) -> "_Exchange[Reading]":
    if len(command) != 1 or command not in _READS_ONE:
        raise ValueError(f"{command!r} is not answered by one weight reply ({_READS_ONE})")
    answer = yield request(command)
    return reading_of(command, answer)


def _fields_exchange(first: str) -> "_Exchange[List[Field]]":
    """A then B... (or I then N...) up to END, or a '?' after the first, END not kept."""
    following = "N" if first == "I" else "B"
    fields: List[Field] = []
    answer = b""
    for at in range(_FIELDS_LONGEST + 1):
        command = following if at else first
        answer = yield request(command)
        if at and answer == b"\n?\r":
            return fields
        reply = _reply_to(command, answer)
        if reply.kind != "field" or reply.field is None:
            raise _failed(command, answer, "unexpected", f"a field reply was asked for, this one is {reply.kind}")
        if reply.field.last:
            return fields
        fields.append(reply.field)
    raise _failed(following, answer, "unexpected", f"more than {_FIELDS_LONGEST} fields and no END")


class Scale:
    """A scale behind a vemtcpip.Client: each call one request and its whole
    answer within `within` seconds (P waits for a stable weight: give it time).
    A call raises ScaleError when the answer has no weight to use, and the
    client's own errors: NoAnswerError when no whole answer came,
    NotConnectedError when the client is not connected."""

    def __init__(self, client: "Client", within: float = 5.0) -> None:
        self.client = client
        self.within = within

    def _run(self, exchange: "_Exchange[_T]") -> _T:
        try:
            asked = next(exchange)
            while True:
                asked = exchange.send(self.client.ask(asked, until=b"\r", within=self.within))
        except StopIteration as done:
            result: _T = done.value
            return result

    def weigh(self) -> Reading:
        return self._run(_reading_exchange("W"))

    def weigh_stable(self) -> Reading:
        return self._run(_reading_exchange("P"))

    def zero(self) -> Reading:
        return self._run(_reading_exchange("Z"))

    def tare(self) -> Reading:
        return self._run(_reading_exchange("T"))

    def clear_tare(self) -> Reading:
        return self._run(_reading_exchange("C"))

    def read(self, command: str) -> Reading:
        """Any command answered by one weight reply: W, P, H, Q, Z, T, M or C."""
        return self._run(_reading_exchange(command))

    def about(self) -> List[Field]:
        return self._run(_fields_exchange("A"))

    def information(self) -> List[Field]:
        """The fields of level 2; ScaleError ("unrecognised") from a level-1 scale."""
        return self._run(_fields_exchange("I"))


class AsyncScale:
    """Scale's calls, awaited, over a vemtcpip.aio client."""

    def __init__(self, client: "AsyncClient", within: float = 5.0) -> None:
        self.client = client
        self.within = within

    async def _run(self, exchange: "_Exchange[_T]") -> _T:
        try:
            asked = next(exchange)
            while True:
                asked = exchange.send(await self.client.ask(asked, until=b"\r", within=self.within))
        except StopIteration as done:
            result: _T = done.value
            return result

    async def weigh(self) -> Reading:
        return await self._run(_reading_exchange("W"))

    async def weigh_stable(self) -> Reading:
        return await self._run(_reading_exchange("P"))

    async def zero(self) -> Reading:
        return await self._run(_reading_exchange("Z"))

    async def tare(self) -> Reading:
        return await self._run(_reading_exchange("T"))

    async def clear_tare(self) -> Reading:
        return await self._run(_reading_exchange("C"))

    async def read(self, command: str) -> Reading:
        return await self._run(_reading_exchange(command))

    async def about(self) -> List[Field]:
        return await self._run(_fields_exchange("A"))

    async def information(self) -> List[Field]:
        return await self._run(_fields_exchange("I"))
