// The .NET SMA codec against the standard's examples and broken lines, and
// the Client's extension methods through the library against the tool's
// simulated SMA scale ($VEMTCPIP_TOOL) and the scale written from the
// standard's text alone ($VEMTCPIP_REFERENCE_SCALE, run by python3).
//   mono VemtcpipSmaTest.exe   ends "dotnet sma: N passed, M failed"
using System;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading.Tasks;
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

        Judged();
        OverAScale();

        Console.WriteLine("dotnet sma: " + passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }

    static readonly int Multiplier = int.Parse(Environment.GetEnvironmentVariable("VEMTCPIP_TEST_TIME_MULTIPLIER") ?? "1");

    static void Throws(Action call, SmaFailure failure, string what)
    {
        try { call(); Check(false, what + ": taken as a weight"); }
        catch (SmaScaleException e) { Check(e.Failure == failure, what + ": " + e.Failure + ", " + e.Message); }
    }

    // Which answers are a weight to use, and why the others are not.
    static void Judged()
    {
        var cases = new[] {
            new { Command = 'W', Answer = "\n?\r", Failure = SmaFailure.Unrecognised },
            new { Command = 'T', Answer = "\n!\r", Failure = SmaFailure.CommunicationError },
            new { Command = 'W', Answer = "ST,+001.250kg\r", Failure = SmaFailure.Malformed },
            new { Command = 'W', Answer = "\nSMA:2/1.0\r", Failure = SmaFailure.Unexpected },
            new { Command = 'P', Answer = "\n 1GM      1.250kg \r", Failure = SmaFailure.Unexpected },
            new { Command = 'H', Answer = "\n 1G       1.250kg \r", Failure = SmaFailure.Unexpected },
            new { Command = 'W', Answer = "\nO1G      20.000kg \r", Failure = SmaFailure.OverCapacity },
            new { Command = 'W', Answer = "\nU1G      -1.000kg \r", Failure = SmaFailure.UnderCapacity },
            new { Command = 'Z', Answer = "\nE1G  ----------kg \r", Failure = SmaFailure.ZeroError },
            new { Command = 'W', Answer = "\nI1G  ----------kg \r", Failure = SmaFailure.InitialZeroError },
            new { Command = 'T', Answer = "\nT1G    ------  kg \r", Failure = SmaFailure.TareError },
        };
        foreach (var c in cases)
            Throws(() => Sma.ReadingOf(c.Command, Encoding.ASCII.GetBytes(c.Answer)), c.Failure, c.Command + " " + Shown(Encoding.ASCII.GetBytes(c.Answer)));
        SmaReading zero = Sma.ReadingOf('Z', Encoding.ASCII.GetBytes("\nZ1G       0.000kg \r"));
        Check(zero.Status == 'Z' && zero.Value == 0m, "centre of zero is a weight to use");
    }

    // A scale in a child process, and the port it said it listens on.
    sealed class ScaleProcess : IDisposable
    {
        readonly Process process;
        public readonly ushort Port;

        public ScaleProcess(string program, string arguments, Regex listening)
        {
            var start = new ProcessStartInfo(program, arguments) { UseShellExecute = false, RedirectStandardOutput = true };
            process = Process.Start(start);
            for (int i = 0; i < 20 && Port == 0; i++)
            {
                Task<string> line = process.StandardOutput.ReadLineAsync();
                if (!line.Wait(TimeSpan.FromSeconds(10 * Multiplier)) || line.Result == null) break;
                Match m = listening.Match(line.Result);
                if (m.Success) Port = ushort.Parse(m.Groups[1].Value);
            }
            if (Port == 0) Check(false, program + " " + arguments + " never said where it listens");
            // The tool tells every exchange: a pipe nobody reads would stop it when full.
            process.StandardOutput.ReadToEndAsync();
        }

        public static ScaleProcess Simulated(string options)
        {
            return new ScaleProcess(Environment.GetEnvironmentVariable("VEMTCPIP_TOOL"),
                                    "--json scale 127.0.0.1:0 --sma " + options, new Regex("^(?=.*\"event\": *\"listening\")(?=.*\"port\": *(\\d+))"));
        }

        public static ScaleProcess Reference(string options)
        {
            return new ScaleProcess("python3", Environment.GetEnvironmentVariable("VEMTCPIP_REFERENCE_SCALE") + " " + options,
                                    new Regex("^port (\\d+)$"));
        }

        public void Dispose()
        {
            try { process.Kill(); } catch (InvalidOperationException) { }
            process.WaitForExit(10000 * Multiplier);
            process.Dispose();
        }
    }

    static Client Connected(ushort port)
    {
        var client = new Client("127.0.0.1", port);
        client.Connect();
        return client;
    }

    static void OverAScale()
    {
        TimeSpan wait = TimeSpan.FromSeconds(10 * Multiplier);
        using (var scale = ScaleProcess.Simulated("--weight 1.25 --settle " + 1500 * Multiplier))
        using (var client = Connected(scale.Port))
        {
            var asked = DateTime.UtcNow;
            SmaReading moving = client.Weigh();
            Check(moving.Motion && moving.Unit == "kg", "a weight in motion");
            SmaReading stable = client.WeighStable(wait);
            Check(stable.Stable && stable.Value == 1.250m && stable.Mode == 'G', "the stable weight once it settles");
            Check((DateTime.UtcNow - asked).TotalMilliseconds > 200, "P was answered after the weight settled");
            Check(client.About()[0].Value == "2/1.0", "the about fields");
            Check(client.Information().Exists(f => f.Name == "CAP" && f.Value == "kg :15.000:5:3"), "the information fields");
        }
        using (var scale = ScaleProcess.Simulated("--weight 20 --settle 50"))
        using (var client = Connected(scale.Port))
        {
            try { client.WeighStable(wait); Check(false, "over capacity taken as a weight"); }
            catch (SmaScaleException e)
            {
                Check(e.Failure == SmaFailure.OverCapacity && e.Reading != null && e.Reading.Value == 20.000m && e.Answer.Length == 20,
                      "over capacity, its reading kept: " + e.Message);
            }
        }
        // Tare, net, clear and zero awaited, on the scale this project did not write.
        using (var scale = ScaleProcess.Reference("--gross 1.0"))
        using (var client = Connected(scale.Port))
        {
            SmaReading tared = client.TareAsync(wait).Result;
            Check(tared.Mode == 'N' && tared.Value == 0m, "tared: net 0");
            Check(client.WeighAsync(wait).Result.Mode == 'N', "net after the tare");
            SmaReading cleared = client.ClearTareAsync(wait).Result;
            Check(cleared.Mode == 'G' && cleared.Value == 1.00m, "the tare cleared: gross 1.00");
            Check(client.ZeroAsync(wait).Result.Status == 'Z', "zeroed");
            try { client.TareAsync(wait).Wait(); Check(false, "a tare of nothing was taken"); }
            catch (AggregateException e)
            {
                var refused = e.InnerException as SmaScaleException;
                Check(refused != null && refused.Failure == SmaFailure.TareError, "a tare of nothing refused: " + e.InnerException);
            }
            Check(client.About().Exists(f => f.Name == "SN" && f.Value == "77"), "SN_ read as SN");
        }
        // No answer is the client's own error.
        var silent = new TcpListener(IPAddress.Loopback, 0);
        silent.Start();
        try
        {
            using (var client = Connected((ushort)((IPEndPoint)silent.LocalEndpoint).Port))
            {
                try { client.Zero(TimeSpan.FromMilliseconds(300)); Check(false, "silence taken as a weight"); }
                catch (NoAnswerException) { passed++; }
                try { client.AskReading('R'); Check(false, "R asked as one weight"); }
                catch (ArgumentException) { passed++; }
            }
        }
        finally { silent.Stop(); }
    }
}
