// The .NET SMA codec against the standard's examples and broken lines.
//   mono VemtcpipSmaTest.exe   ends "dotnet sma: N passed, M failed"
using System;
using System.Text;
using Vemtcpip;

static class SmaTest
{
    static int passed, failed;

    static void Check(bool condition, string what)
    {
        if (condition) passed++;
        else { failed++; Console.WriteLine("FAIL " + what); }
    }

    static byte[] Line(string head, string weight, string unit)
    {
        return Encoding.GetEncoding("ISO-8859-1").GetBytes("\n" + head + weight + unit + "\r");
    }

    static string Shown(byte[] line) { return Encoding.ASCII.GetString(line).Replace("\n", "<LF>").Replace("\r", "<CR>"); }

    static int Main()
    {
        var readings = new[] {
            new { Line = Line(" 1G  ", "     5.025", "lb "), Status = ' ', Mode = 'G', High = false, Motion = false, Value = (decimal?)5.025m, Decimals = 3, Unit = "lb" },
            new { Line = Line(" 1N  ", "    100000", "lb "), Status = ' ', Mode = 'N', High = false, Motion = false, Value = (decimal?)100000m, Decimals = 0, Unit = "lb" },
            new { Line = Line(" 1g  ", "    5.0025", "lb "), Status = ' ', Mode = 'G', High = true, Motion = false, Value = (decimal?)5.0025m, Decimals = 4, Unit = "lb" },
            new { Line = Line(" 1GM ", "     7.650", "kg "), Status = ' ', Mode = 'G', High = false, Motion = true, Value = (decimal?)7.650m, Decimals = 3, Unit = "kg" },
            new { Line = Line("U1G  ", "    -0.040", "kg "), Status = 'U', Mode = 'G', High = false, Motion = false, Value = (decimal?)-0.040m, Decimals = 3, Unit = "kg" },
            new { Line = Line("O2G  ", "    16.005", "kg "), Status = 'O', Mode = 'G', High = false, Motion = false, Value = (decimal?)16.005m, Decimals = 3, Unit = "kg" },
            new { Line = Line(" 1T  ", "     0.250", "ton"), Status = ' ', Mode = 'T', High = false, Motion = false, Value = (decimal?)0.250m, Decimals = 3, Unit = "ton" },
            new { Line = Line("E1G  ", "  ------  ", "lb "), Status = 'E', Mode = 'G', High = false, Motion = false, Value = (decimal?)null, Decimals = 0, Unit = "lb" },
        };
        foreach (var c in readings)
        {
            string what = Shown(c.Line);
            try
            {
                SmaReading r = Sma.ParseReply(c.Line).Reading;
                Check(r != null && r.Status == c.Status && r.Mode == c.Mode && r.HighResolution == c.High &&
                      r.Motion == c.Motion && r.Value == c.Value && r.Decimals == c.Decimals && r.Unit == c.Unit, what);
                if (r != null && r.Value.HasValue)
                    Check(Shown(Sma.FormatReading(r)) == what, "written again: " + what);
            }
            catch (SmaException e) { Check(false, what + ": " + e.Message); }
        }

        var broken = new[] {
            new { Line = new byte[0], Reason = "empty line" },
            new { Line = Encoding.ASCII.GetBytes(" 1G       5.025lb \r"), Reason = "not <LF>" },
            new { Line = Line(" 1G  ", "     5.025", "lb"), Reason = "17 characters" },
            new { Line = Line("X1G  ", "     5.025", "lb "), Reason = "status 'X'" },
            new { Line = Line(" 1t  ", "     5.025", "lb "), Reason = "gross/net 't'" },
            new { Line = Line(" 1G  ", "   5.025  ", "lb "), Reason = "a blank at place 9 after the number begins" },
            new { Line = Line(" 1G  ", "    5..025", "lb "), Reason = "a second point" },
            new { Line = Line(" 1G  ", "     5025.", "lb "), Reason = "no digit after the point" },
            new { Line = Line(" 1G  ", "  ------  ", "lb "), Reason = "dashes, but the status a blank is no error" },
            new { Line = Line("E1G  ", "     5.025", "lb "), Reason = "the status 'E' (an error) sends dashes" },
            new { Line = Line(" 1G  ", "     5.025", "l b"), Reason = "letters then blanks" },
            new { Line = Line(" 1G  ", "     5.025", "k\tg"), Reason = "byte 0x09 at byte 17" },
            new { Line = Encoding.ASCII.GetBytes("\nR  X\r"), Reason = "'X' at place 4" },
            new { Line = Encoding.ASCII.GetBytes("\nSMA:12345678901234567890123456\r"), Reason = "more than 25" },
        };
        foreach (var c in broken)
        {
            try { Sma.ParseReply(c.Line); Check(false, "accepted: " + Shown(c.Line)); }
            catch (SmaException e) { Check(e.Message.Contains(c.Reason), Shown(c.Line) + ": " + e.Message); }
        }

        Check(Shown(Sma.Request('W')) == "<LF>W<CR>", "the request W");
        try { Sma.Request('w'); Check(false, "'w' is no command"); } catch (SmaException) { passed++; }
        Check(Sma.ParseReply(Encoding.ASCII.GetBytes("\n?\r")).Kind == SmaReplyKind.Unrecognised, "?");
        Check(Sma.ParseReply(Encoding.ASCII.GetBytes("\n!\r")).Kind == SmaReplyKind.CommunicationError, "!");
        SmaDiagnosis d = Sma.ParseReply(Encoding.ASCII.GetBytes("\n E  \r")).Diagnosis;
        Check(d.Eeprom && !d.RamRom && !d.Sound, "diagnosis");
        SmaField f = Sma.ParseReply(Encoding.ASCII.GetBytes("\nSN_:77\r")).Field;
        Check(f.Name == "SN" && f.Value == "77", "SN_ is SN");
        Check(Shown(Sma.FormatField("SN", "77")) == "<LF>SN :77<CR>", "SN written with its blank");
        var fields = Sma.FieldsOf(new[] { Encoding.ASCII.GetBytes("\nSMA:2/1.0\r"), Encoding.ASCII.GetBytes("\nEND:\r") });
        Check(fields.Count == 1 && fields[0].Value == "2/1.0", "fields up to END");
        Check(Sma.FormatWeight(1.25m, 3) == "     1.250" && Sma.FormatWeight(-0.0001m, 3) == "     0.000", "weights written");

        Console.WriteLine("dotnet sma: " + passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
