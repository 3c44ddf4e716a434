#!/usr/bin/env python3
"""An SMA scale written from the protocol's published text alone, for the
tests: it shares nothing with the project's own codec or simulated scale, so
that the tool is checked against a second reading of the standard.

    reference_scale.py [--gross KG] [--moving SECONDS]

Listens on 127.0.0.1, an ephemeral port, and prints "port N" once it does.
One connection at a time; every request is <LF>c<CR>, every reply one line.
"""
import argparse
import socket
import sys
import threading
import time

LF, CR, ESC = b"\n", b"\r", b"\x1b"

ABOUT = [("SMA", "2/1.0"), ("MFG", "Reference"), ("MOD", "R-1"), ("REV", "0.9"), ("SN_", "77"), ("END", "")]
INFO = [("SMA", "2/1.0"), ("TYP", "S"), ("CAP", "lb :60.00:2:2"), ("CMD", "PHTMCRQS"), ("END", "")]


class Scale:
    def __init__(self, gross, moving):
        self.load = gross
        self.zero = 0.0
        self.tare = None
        self.settled_at = time.monotonic() + moving
        self.about = None
        self.info = None
        self.repeat = None
        self.lock = threading.Lock()

    def moving(self):
        return time.monotonic() < self.settled_at

    def gross(self):
        return self.load - self.zero

    def reply(self, status, mode, weight, high=False):
        """<LF><s><r><n><m><f><xxxxxx.xxx><uuu><CR>, the weight 10 characters."""
        n = mode.lower() if high else mode
        m = "M" if self.moving() else " "
        field = "-" * 10 if weight is None else "%10.*f" % (3 if high else 2, weight)
        return LF + ("%s1%s%s %s%s" % (status, n, m, field, "lb ")).encode() + CR

    def weight_reply(self, high=False):
        gross = self.gross()
        status = "O" if gross > 60.0 else "U" if gross < -1.0 else "Z" if abs(gross) < 0.005 else " "
        if self.tare is None:
            return self.reply(status, "G", gross, high)
        return self.reply(status, "N", gross - self.tare, high)

    def field(self, fields, at):
        if at is None or at >= len(fields):
            return LF + b"?" + CR
        name, value = fields[at]
        return LF + ("%s:%s" % (name, value)).encode() + CR

    def answer(self, c):
        """The reply to command c, or None for one that comes later."""
        self.repeat = None
        if c in ("W", "H"):
            return self.weight_reply(c == "H")
        if c in ("P", "Q"):
            while self.moving():
                time.sleep(0.02)
            return self.weight_reply(c == "Q")
        if c in ("R", "S"):
            self.repeat = c
            return self.weight_reply(c == "S")
        if c == "Z":
            if self.moving() or abs(self.gross()) > 1.2:
                return self.reply("E", "G", None)
            self.zero = self.load
            self.tare = None
            return self.weight_reply()
        if c == "T":
            if self.moving() or self.gross() <= 0:
                return self.reply("T", "G", None)
            self.tare = self.gross()
            return self.weight_reply()
        if c == "M":
            return self.reply(" ", "T", self.tare or 0.0)
        if c == "C":
            self.tare = None
            return self.weight_reply()
        if c == "D":
            return LF + b"    " + CR
        if c == "A":
            self.about = 0
            return self.field(ABOUT, 0)
        if c == "B":
            self.about = None if self.about is None else self.about + 1
            return self.field(ABOUT, self.about)
        if c == "I":
            self.info = 0
            return self.field(INFO, 0)
        if c == "N":
            self.info = None if self.info is None else self.info + 1
            return self.field(INFO, self.info)
        return LF + b"?" + CR


def serve(connection, scale):
    pending = b""
    stop = threading.Event()

    def repeater():
        while not stop.wait(0.1):
            with scale.lock:
                if scale.repeat:
                    try:
                        connection.sendall(scale.weight_reply(scale.repeat == "S"))
                    except OSError:
                        return

    thread = threading.Thread(target=repeater, daemon=True)
    thread.start()
    try:
        while True:
            data = connection.recv(256)
            if not data:
                return
            pending += data
            if ESC in pending:
                with scale.lock:
                    scale.repeat = None
                pending = pending.replace(ESC, b"")
            while CR in pending:
                frame, pending = pending.split(CR, 1)
                if frame.startswith(LF) and len(frame) == 2:
                    with scale.lock:
                        line = scale.answer(frame[1:].decode("latin-1"))
                elif frame in (b"", LF):
                    line = None  # what is left of a framed ESC
                else:
                    line = LF + b"!" + CR
                if line:
                    connection.sendall(line)
    finally:
        stop.set()
        thread.join()
        connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gross", type=float, default=2.5)
    parser.add_argument("--moving", type=float, default=0.0)
    args = parser.parse_args()
    scale = Scale(args.gross, args.moving)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        serve(connection, scale)


if __name__ == "__main__":
    sys.exit(main())
