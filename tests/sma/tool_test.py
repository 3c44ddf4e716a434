#!/usr/bin/env python3
"""The tool's SMA commands against two scales, the tool's own simulated one
and one written from the standard's text alone (reference_scale.py); and the
tool's simulated scale against a client this project did not write (socat),
its replies checked by patterns written from the standard's text.

    tool_test.py VEMTCP
"""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
VEMTCP = None
MULTIPLIER = int(os.environ.get("VEMTCPIP_TEST_TIME_MULTIPLIER", "1") or "1")


def deadline(seconds):
    return seconds * MULTIPLIER


# The standard reply, field by field: status, range, gross/net, motion,
# reserved, a 10-character weight, a 3-character unit.
READING = re.compile(rb"\n([ ZOUEIT])([1-9])([GNTgn])([ M])(.)([ -~]{10})([A-Za-z]{1,3} *)\r")


class Child:
    """A process whose standard output is read line by line, with deadlines."""

    def __init__(self, args):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""

    def line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise AssertionError("no line within %s s" % timeout)
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("ended: " + self.process.stderr.read().decode(errors="replace"))
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(deadline(10))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def simulated_scale(*options):
    """vemtcp scale --sma, and its port once it listens."""
    child = Child([VEMTCP, "--json", "scale", "127.0.0.1:0", "--sma"] + list(options))
    for _ in range(20):
        event = json.loads(child.line(deadline(10)))
        if event.get("event") == "listening":
            return child, event["port"]
    raise AssertionError("the scale never said where it listens")


def reference_scale(*options):
    child = Child([sys.executable, os.path.join(HERE, "reference_scale.py")] + list(options))
    words = child.line(deadline(10)).split()
    assert words[0] == "port", words
    return child, int(words[1])


def tool(*args, timeout=30):
    """The tool's exit code and its JSON events."""
    run = subprocess.run([VEMTCP, "--json"] + list(args), capture_output=True, timeout=deadline(timeout))
    events = [json.loads(line) for line in run.stdout.decode().splitlines() if line.strip()]
    return run.returncode, events, run.stderr.decode()


def reading(*args):
    code, events, err = tool(*args)
    found = [e for e in events if "mode" in e]
    assert len(found) == 1, (events, err)
    return code, found[0]


class ScaleCase(unittest.TestCase):
    def start(self, maker, *options):
        child, port = maker(*options)
        self.addCleanup(child.stop)
        return "127.0.0.1:%d" % port


class AgainstTheSimulatedScale(ScaleCase):
    def test_a_moving_weight_then_the_stable_one_when_asked_to_wait(self):
        at = self.start(simulated_scale, "--weight", "1.25", "--settle", str(deadline(3000)))
        code, moving = reading("weigh", at)
        self.assertEqual(code, 0)
        self.assertFalse(moving["stable"])
        self.assertEqual(moving["mode"], "gross")
        started = time.monotonic()
        code, settled = reading("weigh", "--stable", at)
        self.assertEqual(code, 0)
        self.assertTrue(settled["stable"])
        self.assertEqual((settled["weight"], settled["weight_text"], settled["unit"]), (1.25, "1.250", "kg"))
        self.assertGreater(time.monotonic() - started, 0.2, "P was answered before the weight settled")
        code, high = reading("weigh", "--high", at)
        self.assertEqual((high["weight_text"], high["high_resolution"], high["decimals"]), ("1.2500", True, 4))

    def test_tare_net_clear_and_zero_as_a_scale_does_them(self):
        at = self.start(simulated_scale, "--weight", "0.2,2.5", "--settle", "50", "--hold", str(deadline(1500)))
        time.sleep(0.1)
        # Near zero: zeroed, at the centre of zero.
        code, zeroed = reading("zero", at)
        self.assertEqual((code, zeroed["weight_text"], zeroed["status"]), (0, "0.000", "centre of zero"))
        # Nothing on it: no tare.
        code, refused = reading("tare", at)
        self.assertEqual((code, refused["status"], refused["weight"]), (1, "tare error", None))
        code, loaded = reading("weigh", "--stable", "--timeout", str(deadline(8000)), at)
        while loaded["weight_text"] != "2.300":  # 2.5 less the 0.2 zeroed away
            time.sleep(0.05)
            code, loaded = reading("weigh", "--stable", at)
        code, tared = reading("tare", at)
        self.assertEqual((code, tared["mode"], tared["weight_text"]), (0, "net", "0.000"))
        code, net = reading("weigh", at)
        self.assertEqual((net["mode"], net["weight_text"]), ("net", "0.000"))
        # Loaded, far from zero: the scale refuses to zero.
        code, far = reading("zero", at)
        self.assertEqual((code, far["status"]), (1, "zero error"))
        code, cleared = reading("clear-tare", at)
        self.assertEqual((code, cleared["mode"], cleared["weight_text"]), (0, "gross", "2.300"))

    def test_over_and_under_capacity_are_no_weight_to_use(self):
        for weight, status, text in (("20", "over capacity", "20.000"), ("-1", "under capacity", "-1.000")):
            with self.subTest(weight=weight):
                at = self.start(simulated_scale, "--weight", weight, "--settle", "50")
                code, out = reading("weigh", "--stable", at)
                self.assertEqual((code, out["status"], out["weight_text"]), (1, status, text))

    def test_about_and_information_fields(self):
        at = self.start(simulated_scale)
        code, events, err = tool("about", at)
        self.assertEqual(code, 0, err)
        fields = [e for e in events if e.get("event") == "fields"][0]
        self.assertEqual(fields["about"]["SMA"], "2/1.0")
        self.assertIn("SN", fields["about"])
        self.assertEqual(fields["information"]["CAP"], "kg :15.000:5:3")

    def test_no_scale_there(self):
        # Bound and not listening: a port that refuses, and that nobody else takes meanwhile.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        code, _, err = tool("weigh", "127.0.0.1:%d" % closed.getsockname()[1])
        self.assertEqual(code, 3, err)
        self.assertIn("Connection refused", err)


class WatchAndShop(ScaleCase):
    def shop(self, text):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vemtcp-sma-shop-%d.toml" % os.getpid())
        with open(path, "w") as out:
            out.write(text)
        self.addCleanup(os.remove, path)
        return path

    def test_watch_shows_the_weight_of_the_scales_the_shop_says_speak_sma(self):
        sma_at = self.start(simulated_scale, "--weight", "1.25", "--settle", "50")
        other_at = self.start(simulated_scale, "--weight", "9", "--settle", "50")
        shop = self.shop('[scale.deli]\naddress = "127.0.0.1"\nport = %s\nprotocol = "sma"\n'
                         '[scale.fruit]\naddress = "127.0.0.1"\nport = %s\n'
                         % (sma_at.split(":")[1], other_at.split(":")[1]))
        watch = Child([VEMTCP, "--json", "--shop", shop, "watch", "--sma", "--interval", "200"])
        self.addCleanup(watch.stop)
        seen = []
        end = time.monotonic() + deadline(10)
        while time.monotonic() < end:
            event = json.loads(watch.line(deadline(10)))
            seen.append(event)
            if event.get("event") == "answer" and event.get("weight") == "1.250 kg gross stable":
                break
        else:
            self.fail("no weight from the SMA scale: %s" % seen)
        self.assertEqual(event["scale"], "deli")
        # The library keeps one client per address: the scale the shop does not
        # mark is not asked, so the marked one on the same address is.
        self.assertFalse([e for e in seen if e.get("scale") == "fruit" and e.get("event") == "answer"])

    def test_a_shop_file_names_no_other_protocol(self):
        shop = self.shop('[scale.deli]\naddress = "127.0.0.1"\nport = 4001\nprotocol = "modbus"\n')
        run = subprocess.run([VEMTCP, "--shop", shop, "scales"], capture_output=True, timeout=deadline(30))
        self.assertEqual(run.returncode, 2)
        self.assertIn('protocol must be "sma"', run.stderr.decode())


class AgainstTheReferenceScale(ScaleCase):
    def test_weight_stable_weight_and_high_resolution(self):
        at = self.start(reference_scale, "--gross", "2.5", "--moving", str(deadline(1.5)))
        code, moving = reading("weigh", at)
        self.assertEqual((code, moving["stable"], moving["unit"], moving["weight_text"]), (0, False, "lb", "2.50"))
        code, stable = reading("weigh", "--stable", at)
        self.assertEqual((code, stable["stable"], stable["weight"], stable["decimals"]), (0, True, 2.5, 2))
        code, high = reading("weigh", "--high", at)
        self.assertEqual((high["weight_text"], high["high_resolution"]), ("2.500", True))

    def test_tare_clear_zero_and_their_refusals(self):
        at = self.start(reference_scale, "--gross", "1.0")
        code, tared = reading("tare", at)
        self.assertEqual((code, tared["mode"], tared["weight_text"]), (0, "net", "0.00"))
        code, cleared = reading("clear-tare", at)
        self.assertEqual((code, cleared["mode"], cleared["weight_text"]), (0, "gross", "1.00"))
        code, zeroed = reading("zero", at)
        self.assertEqual((code, zeroed["status"], zeroed["weight_text"]), (0, "centre of zero", "0.00"))
        code, refused = reading("tare", at)
        self.assertEqual((code, refused["status"]), (1, "tare error"))

    def test_about_with_the_serial_number_field_as_the_standard_prints_it(self):
        at = self.start(reference_scale)
        code, events, err = tool("about", at)
        self.assertEqual(code, 0, err)
        fields = [e for e in events if e.get("event") == "fields"][0]
        self.assertEqual(fields["about"], {"SMA": "2/1.0", "MFG": "Reference", "MOD": "R-1", "REV": "0.9", "SN": "77"})
        self.assertEqual(fields["information"]["CMD"], "PHTMCRQS")


@unittest.skipUnless(shutil.which("socat"), "socat is not installed (scripts/install-deps.sh test)")
class SocatAgainstTheSimulatedScale(ScaleCase):
    def exchange(self, at, requests, wait=0.5):
        """What the scale sent back to requests, through socat."""
        run = subprocess.run(["socat", "-t", str(deadline(wait)), "-", "TCP:" + at],
                             input=requests, capture_output=True, timeout=deadline(20))
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def test_each_command_gets_the_reply_the_standard_describes(self):
        at = self.start(simulated_scale, "--weight", "1.25", "--settle", "50")
        time.sleep(0.2)
        cases = [
            (b"\nW\r", rb"\n 1G  [ ]{5}1\.250kg \r"),
            (b"\nH\r", rb"\n 1g  [ ]{4}1\.2500kg \r"),
            (b"\nT\r", rb"\n 1N  [ ]{5}0\.000kg \r"),
            (b"\nT\r\nM\r", rb"\n 1N  [ ]{5}0\.000kg \r\n 1T  [ ]{5}1\.250kg \r"),
            (b"\nC\r", rb"\n 1G  [ ]{5}1\.250kg \r"),
            (b"\nZ\r", rb"\nE1G  [ -]{10}kg \r"),
            (b"\nD\r", rb"\n[ R][ E][ C][ M]\r"),
            (b"\nA\r\nB\r", rb"\nSMA:2/1\.0\r\nMFG:[ -~]{1,25}\r"),
            (b"\nI\r\nN\r\nN\r", rb"\nSMA:2/1\.0\r\nTYP:S\r\nCAP:kg :15\.000:5:3\r"),
            (b"\nX\r", rb"\n\?\r"),
            (b"\nWW\r", rb"\n!\r"),
        ]
        for requests, pattern in cases:
            with self.subTest(requests=requests):
                got = self.exchange(at, requests)
                self.assertRegex(got, b"^" + pattern + b"$")
                for line in re.findall(rb"\n[^\r]{18}\r", got):
                    if line[4:5] != b":":
                        self.assertRegex(line, READING)

    def test_repeats_until_escape(self):
        at = self.start(simulated_scale, "--weight", "3", "--settle", "50")
        socat = subprocess.Popen(["socat", "-", "TCP:" + at], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(socat.wait)
        self.addCleanup(socat.kill)
        received = b""

        def read_for(seconds):
            nonlocal received
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                if select.select([socat.stdout], [], [], max(0.0, end - time.monotonic()))[0]:
                    received += os.read(socat.stdout.fileno(), 4096)

        socat.stdin.write(b"\nR\r")
        socat.stdin.flush()
        read_for(deadline(1.0))
        repeated = len(READING.findall(received))
        self.assertGreaterEqual(repeated, 3, received)
        socat.stdin.write(b"\x1b")
        socat.stdin.flush()
        read_for(deadline(0.5))
        stopped = len(READING.findall(received))
        read_for(deadline(0.8))
        self.assertEqual(len(READING.findall(received)), stopped, "replies went on after ESC")
        # The next command is answered once, and starts no repeats.
        socat.stdin.write(b"\nW\r")
        socat.stdin.flush()
        read_for(deadline(0.6))
        self.assertEqual(len(READING.findall(received)), stopped + 1)
        socat.stdin.close()


def main():
    global VEMTCP
    VEMTCP = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
