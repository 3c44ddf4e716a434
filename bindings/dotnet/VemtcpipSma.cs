// The SMA scale protocol (the Scale Manufacturers Association's serial
// protocol, levels 1 and 2) for .NET hosts: requests built, replies read. No
// socket: a reply is one whole line, <LF> to <CR>, as the scale sent it. A
// malformed line throws SmaException, whose message says what is wrong.
//
//     byte[] ask = Sma.Request('W');                        // "\nW\r"
//     SmaReply reply = Sma.ParseReply(answer);
//     if (reply.Kind == SmaReplyKind.Reading) Show(reply.Reading.Value, reply.Reading.Unit);
//
// Over a Client (VemtcpipHosts.cs), extension methods make the exchanges, one
// request and its whole answer (up to its <CR>) at a time, and throw
// SmaScaleException when the answer has no weight to use:
//
//     SmaReading r = client.WeighStable(TimeSpan.FromSeconds(10));
//     SmaReading t = await client.TareAsync();
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Vemtcpip
{
    public class SmaException : FormatException
    {
        public SmaException(string message) : base(message) { }
    }

    public enum SmaReplyKind { Reading, Unrecognised, CommunicationError, Diagnosis, Field }

    // The standard reply to W, P, H, Q, Z, T, M, C, R and S.
    public sealed class SmaReading
    {
        public char Status;          // ' ', 'Z', 'O', 'U', 'E', 'I', 'T'
        public int Range;
        public char Mode;            // 'G', 'N', 'T' (always upper case)
        public bool HighResolution;  // sent as 'g' or 'n'
        public bool Motion;
        public char Reserved;
        public string WeightText;    // the 10 characters as sent
        public decimal? Value;       // exact; null for the error statuses' dashes
        public int Decimals;
        public string Unit;

        public bool Stable { get { return !Motion; } }
        public bool Error { get { return Status == 'E' || Status == 'I' || Status == 'T'; } }
    }

    public sealed class SmaDiagnosis
    {
        public bool RamRom, Eeprom, Calibration, Other;
        public bool Sound { get { return !(RamRom || Eeprom || Calibration || Other); } }
    }

    public sealed class SmaField
    {
        public string Name;   // without its padding: "SN"
        public string Value;
        public bool Last { get { return Name == "END"; } }
    }

    public sealed class SmaReply
    {
        public SmaReplyKind Kind;
        public SmaReading Reading;
        public SmaDiagnosis Diagnosis;
        public SmaField Field;
    }

    // Why a scale's answer has no weight to use.
    public enum SmaFailure
    {
        Malformed,           // no reply of the protocol
        Unrecognised,        // '?': the scale does not know the command
        CommunicationError,  // '!': the scale could not read the command
        Unexpected,          // a reply of the protocol, not of the kind the command asks for
        OverCapacity,        // status 'O'
        UnderCapacity,       // status 'U'
        ZeroError,           // status 'E': the scale did not zero
        InitialZeroError,    // status 'I'
        TareError,           // status 'T': the scale did not tare
    }

    // The scale's answer has no weight to use. No answer at all is the
    // client's NoAnswerException.
    public sealed class SmaScaleException : Exception
    {
        public readonly SmaFailure Failure;
        public readonly SmaReading Reading;  // the reply, where it was a weight reply (over capacity's weight)
        public readonly byte[] Answer;       // the line as it came

        public SmaScaleException(string message, SmaFailure failure, byte[] answer, SmaReading reading = null,
                                 Exception inner = null) : base(message, inner)
        {
            Failure = failure;
            Answer = answer;
            Reading = reading;
        }
    }

    public static class Sma
    {
        public const string Commands = "WPHQZTMCRSDABIN\x1b";
        const string Statuses = " ZOUEIT";

        // <LF>c<CR>; '\x1b' is ESC, which ends R and S.
        public static byte[] Request(char command)
        {
            if (Commands.IndexOf(command) < 0)
                throw new SmaException("'" + command + "' is not a command of the protocol");
            return new byte[] { 10, (byte)command, 13 };
        }

        static string Shown(char c)
        {
            if (c == '\r') return "<CR>";
            if (c == '\n') return "<LF>";
            if (c == ' ') return "a blank";
            if (c < ' ' || c > '~') return "byte 0x" + ((int)c).ToString("x2");
            return "'" + c + "'";
        }

        static bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
        static bool Digit(char c) { return c >= '0' && c <= '9'; }

        // The weight field's number and decimals; null for dashes.
        public static decimal? ParseWeight(string text, char status, out int decimals)
        {
            decimals = 0;
            string where = "weight '" + text + "'";
            if (text.Length != 10) throw new SmaException(where + ": " + text.Length + " characters, not 10");
            if (text.Trim(' ').Length == 0) throw new SmaException(where + ": blank");
            bool error = status == 'E' || status == 'I' || status == 'T';
            if (text.Trim('-', ' ').Length == 0 && text.Contains("--"))
            {
                if (!error) throw new SmaException(where + ": dashes, but the status " + Shown(status) + " is no error");
                return null;
            }
            if (error) throw new SmaException(where + ": a number, but the status '" + status + "' (an error) sends dashes");
            int i = 0;
            while (text[i] == ' ') i++;
            bool negative = text[i] == '-';
            if (negative) i++;
            int before = 0, after = 0;
            bool point = false;
            int start = i;
            for (; i < text.Length; i++)
            {
                char c = text[i];
                if (Digit(c)) { if (point) after++; else before++; }
                else if (c == '.' && !point)
                {
                    if (before == 0) throw new SmaException(where + ": no digit before the point");
                    point = true;
                }
                else
                    throw new SmaException(where + ": " + Shown(c) + " at place " + (i + 1) +
                                           (c == ' ' ? " after the number begins" : c == '.' ? " (a second point)" : " in the number"));
            }
            if (before == 0) throw new SmaException(where + ": no digit");
            if (point && after == 0) throw new SmaException(where + ": no digit after the point");
            decimals = after;
            decimal value = decimal.Parse(text.Substring(start), NumberStyles.AllowDecimalPoint, CultureInfo.InvariantCulture);
            return negative && value != 0 ? -value : value;
        }

        static SmaReading ParseReading(string body)
        {
            if (body.Length != 18)
                throw new SmaException("a weight reply has 18 characters between <LF> and <CR>, this one " + body.Length);
            char s = body[0], r = body[1], n = body[2], m = body[3];
            if (Statuses.IndexOf(s) < 0) throw new SmaException("status " + Shown(s) + " is none of Z, O, U, E, I, T or a blank");
            if (r < '1' || r > '9') throw new SmaException("range " + Shown(r) + " is not a digit 1 to 9");
            if ("GNTgn".IndexOf(n) < 0) throw new SmaException("gross/net " + Shown(n) + " is none of G, N, T, g, n");
            if (m != 'M' && m != ' ') throw new SmaException("motion " + Shown(m) + " is neither 'M' nor a blank");
            var reading = new SmaReading { Status = s, Range = r - '0', Mode = char.ToUpperInvariant(n),
                                           HighResolution = n == 'g' || n == 'n', Motion = m == 'M',
                                           Reserved = body[4], WeightText = body.Substring(5, 10) };
            reading.Value = ParseWeight(reading.WeightText, s, out reading.Decimals);
            string unit = body.Substring(15);
            int letters = 0;
            while (letters < unit.Length && Letter(unit[letters])) letters++;
            if (letters == 0) throw new SmaException("unit '" + unit + "': does not start with a letter");
            if (unit.Substring(letters).Trim(' ').Length != 0) throw new SmaException("unit '" + unit + "': letters then blanks expected");
            reading.Unit = unit.Substring(0, letters);
            return reading;
        }

        static SmaField ParseField(string body)
        {
            string name = body.Substring(0, 3);
            int letters = 0;
            while (letters < 3 && (Letter(name[letters]) || Digit(name[letters]))) letters++;
            if (letters == 0 || !Letter(name[0])) throw new SmaException("field name '" + name + "': does not start with a letter");
            if (name.Substring(letters).Trim(' ', '_').Length != 0)
                throw new SmaException("field name '" + name + "': letters then blanks expected");
            string value = body.Substring(4);
            if (value.Length > 25)
                throw new SmaException("field " + name.Substring(0, letters) + ": " + value.Length + " characters, more than 25");
            return new SmaField { Name = name.Substring(0, letters), Value = value };
        }

        // Any reply line, <LF> to <CR> included; its kind follows from its shape.
        public static SmaReply ParseReply(byte[] line)
        {
            if (line == null || line.Length == 0) throw new SmaException("empty line");
            var chars = new char[line.Length];
            for (int k = 0; k < line.Length; k++) chars[k] = (char)line[k];
            string text = new string(chars);
            if (text[0] != '\n') throw new SmaException("starts with " + Shown(text[0]) + ", not <LF>");
            if (text.Length < 2) throw new SmaException("ends after <LF>: no <CR>");
            if (text[text.Length - 1] != '\r') throw new SmaException("ends with " + Shown(text[text.Length - 1]) + ", not <CR>");
            string body = text.Substring(1, text.Length - 2);
            for (int k = 0; k < body.Length; k++)
                if (body[k] < ' ' || body[k] > '~')
                    throw new SmaException(Shown(body[k]) + " at byte " + (k + 1) + " inside the line");
            if (body == "?") return new SmaReply { Kind = SmaReplyKind.Unrecognised };
            if (body == "!") return new SmaReply { Kind = SmaReplyKind.CommunicationError };
            if (body.Length >= 4 && body[3] == ':') return new SmaReply { Kind = SmaReplyKind.Field, Field = ParseField(body) };
            if (body.Length == 4)
            {
                const string letters = "RECM";
                for (int k = 0; k < 4; k++)
                    if (body[k] != ' ' && body[k] != '_' && body[k] != letters[k])
                        throw new SmaException("diagnosis: " + Shown(body[k]) + " at place " + (k + 1) +
                                               " is neither '" + letters[k] + "' nor a blank");
                return new SmaReply { Kind = SmaReplyKind.Diagnosis, Diagnosis = new SmaDiagnosis {
                    RamRom = body[0] == 'R', Eeprom = body[1] == 'E', Calibration = body[2] == 'C', Other = body[3] == 'M' } };
            }
            if (body.Length == 18) return new SmaReply { Kind = SmaReplyKind.Reading, Reading = ParseReading(body) };
            throw new SmaException(body.Length + " characters between <LF> and <CR>: no reply has that shape " +
                                   "(18 a weight, 4 a diagnosis, 1 '?' or '!', or NAME:content)");
        }

        // The 10-character weight field for value shown with decimals.
        public static string FormatWeight(decimal value, int decimals)
        {
            string number = Math.Round(value, decimals, MidpointRounding.AwayFromZero)
                                .ToString("F" + decimals, CultureInfo.InvariantCulture);
            if (number.StartsWith("-") && decimal.Parse(number, CultureInfo.InvariantCulture) == 0) number = number.Substring(1);
            if (number.Length > 10) throw new SmaException("'" + number + "' does not fit 10 characters");
            return number.PadLeft(10);
        }

        // The standard reply a scale sends for a reading (dashes without a value).
        public static byte[] FormatReading(SmaReading r)
        {
            if (string.IsNullOrEmpty(r.Unit) || r.Unit.Length > 3) throw new SmaException("the unit has 1 to 3 letters");
            string weight = r.Value.HasValue ? FormatWeight(r.Value.Value, r.Decimals) : "  ------  ";
            char mode = r.HighResolution ? char.ToLowerInvariant(r.Mode) : r.Mode;
            return Encoding.ASCII.GetBytes("\n" + r.Status + (char)('0' + r.Range) + mode + (r.Motion ? 'M' : ' ') +
                                           r.Reserved + weight + r.Unit.PadRight(3) + "\r");
        }

        public static byte[] FormatField(string name, string value)
        {
            if (name.Length > 3) name = name.Substring(0, 3);
            if (value.Length > 25) value = value.Substring(0, 25);
            return Encoding.ASCII.GetBytes("\n" + name.PadRight(3) + ":" + value + "\r");
        }

        // The reply, or SmaScaleException for a line of no reply and for '?' and '!'.
        static SmaReply ReplyTo(char command, byte[] answer)
        {
            SmaReply reply;
            try { reply = ParseReply(answer); }
            catch (SmaException e) { throw Failed(command, answer, SmaFailure.Malformed, "not a reply of the SMA protocol (" + e.Message + ")", null, e); }
            if (reply.Kind == SmaReplyKind.Unrecognised) throw Failed(command, answer, SmaFailure.Unrecognised, "the scale does not know the command");
            if (reply.Kind == SmaReplyKind.CommunicationError) throw Failed(command, answer, SmaFailure.CommunicationError, "the scale could not read the command");
            return reply;
        }

        static SmaScaleException Failed(char command, byte[] answer, SmaFailure failure, string why, SmaReading reading = null,
                                        Exception inner = null)
        {
            var shown = new StringBuilder();
            foreach (byte b in answer) shown.Append(b >= 32 && b <= 126 ? ((char)b).ToString() : Shown((char)b));
            return new SmaScaleException("'" + command + "' answered " + shown + ": " + why, failure, answer, reading, inner);
        }

        internal const string ReadsOne = "WPHQZTMC";  // the commands answered by one weight reply

        // The reading in the answer to W, P, H, Q, Z, T, M or C when it is a
        // weight to use: SmaScaleException for a status other than blank and
        // centre of zero, and for any other reply.
        public static SmaReading ReadingOf(char command, byte[] answer)
        {
            SmaReply reply = ReplyTo(command, answer);
            if (reply.Kind != SmaReplyKind.Reading)
                throw Failed(command, answer, SmaFailure.Unexpected, "a weight reply was asked for, this one is " + reply.Kind);
            SmaReading r = reply.Reading;
            switch (r.Status)
            {
                case 'O': throw Failed(command, answer, SmaFailure.OverCapacity, "over capacity", r);
                case 'U': throw Failed(command, answer, SmaFailure.UnderCapacity, "under capacity", r);
                case 'E': throw Failed(command, answer, SmaFailure.ZeroError, "zero error", r);
                case 'I': throw Failed(command, answer, SmaFailure.InitialZeroError, "initial-zero error", r);
                case 'T': throw Failed(command, answer, SmaFailure.TareError, "tare error", r);
            }
            bool high = command == 'H' || command == 'Q';
            string wrong = r.HighResolution == high ? null
                         : high ? "a high-resolution weight was asked for, the reply is not one"
                                : "the reply is in high resolution, which was not asked for";
            if (wrong == null && command == 'M' && r.Mode != 'T') wrong = "the tare was asked for, the reply is not one";
            if (wrong == null && (command == 'P' || command == 'Q') && r.Motion) wrong = "a stable weight was asked for, the reply is in motion";
            if (wrong != null) throw Failed(command, answer, SmaFailure.Unexpected, wrong, r);
            return r;
        }

        // The field in the answer to A, B, I or N; null for the END field, and
        // for a '?' after the first (some scales end the list so).
        internal static SmaField FieldOf(char command, byte[] answer, bool first)
        {
            if (!first && answer.Length == 3 && answer[0] == 10 && answer[1] == (byte)'?' && answer[2] == 13) return null;
            SmaReply reply = ReplyTo(command, answer);
            if (reply.Kind != SmaReplyKind.Field)
                throw Failed(command, answer, SmaFailure.Unexpected, "a field reply was asked for, this one is " + reply.Kind);
            return reply.Field.Last ? null : reply.Field;
        }

        // The fields of the replies to A then B... (or I then N...), up to END
        // (not kept) or a '?' after the first.
        public static List<SmaField> FieldsOf(IEnumerable<byte[]> lines)
        {
            var fields = new List<SmaField>();
            foreach (byte[] line in lines)
            {
                SmaReply reply = ParseReply(line);
                if (reply.Kind == SmaReplyKind.Unrecognised && fields.Count > 0) break;
                if (reply.Kind != SmaReplyKind.Field) throw new SmaException("a field reply was expected, this one is " + reply.Kind);
                if (reply.Field.Last) break;
                fields.Add(reply.Field);
            }
            return fields;
        }
    }

    // A scale behind a Client: each call one request and its whole answer
    // within `within` (5 s when not given; P waits for a stable weight: give it
    // time). SmaScaleException when the answer has no weight to use, and the
    // client's own: NoAnswerException, SocketException (not connected).
    public static class SmaScale
    {
        static readonly Whole Line = Whole.Terminator(new byte[] { 13 });
        const int FieldsLongest = 16;  // a scale whose list never ends cannot keep the host asking

        static TimeSpan Wait(TimeSpan? within) { return within ?? TimeSpan.FromSeconds(5); }

        public static SmaReading Weigh(this Client client, TimeSpan? within = null) { return client.AskReading('W', within); }
        public static SmaReading WeighStable(this Client client, TimeSpan? within = null) { return client.AskReading('P', within); }
        public static SmaReading Zero(this Client client, TimeSpan? within = null) { return client.AskReading('Z', within); }
        public static SmaReading Tare(this Client client, TimeSpan? within = null) { return client.AskReading('T', within); }
        public static SmaReading ClearTare(this Client client, TimeSpan? within = null) { return client.AskReading('C', within); }

        public static Task<SmaReading> WeighAsync(this Client client, TimeSpan? within = null, CancellationToken cancel = default(CancellationToken))
        { return client.AskReadingAsync('W', within, cancel); }
        public static Task<SmaReading> WeighStableAsync(this Client client, TimeSpan? within = null, CancellationToken cancel = default(CancellationToken))
        { return client.AskReadingAsync('P', within, cancel); }
        public static Task<SmaReading> ZeroAsync(this Client client, TimeSpan? within = null, CancellationToken cancel = default(CancellationToken))
        { return client.AskReadingAsync('Z', within, cancel); }
        public static Task<SmaReading> TareAsync(this Client client, TimeSpan? within = null, CancellationToken cancel = default(CancellationToken))
        { return client.AskReadingAsync('T', within, cancel); }
        public static Task<SmaReading> ClearTareAsync(this Client client, TimeSpan? within = null, CancellationToken cancel = default(CancellationToken))
        { return client.AskReadingAsync('C', within, cancel); }

        // Any command answered by one weight reply: W, P, H, Q, Z, T, M or C.
        public static SmaReading AskReading(this Client client, char command, TimeSpan? within = null)
        {
            return client.AskReadingAsync(command, within, CancellationToken.None).GetAwaiter().GetResult();
        }

        public static async Task<SmaReading> AskReadingAsync(this Client client, char command, TimeSpan? within = null,
                                                             CancellationToken cancel = default(CancellationToken))
        {
            if (Sma.ReadsOne.IndexOf(command) < 0)
                throw new ArgumentException("'" + command + "' is not answered by one weight reply (" + Sma.ReadsOne + ")");
            byte[] answer = await client.AskAsync(Sma.Request(command), Line, Wait(within), cancel).ConfigureAwait(false);
            return Sma.ReadingOf(command, answer);
        }

        // The about fields (A, then B until END) and the information fields of
        // level 2 (I, then N): SmaFailure.Unrecognised from a level-1 scale.
        public static List<SmaField> About(this Client client, TimeSpan? within = null)
        {
            return client.AboutAsync(within, CancellationToken.None).GetAwaiter().GetResult();
        }
        public static List<SmaField> Information(this Client client, TimeSpan? within = null)
        {
            return client.InformationAsync(within, CancellationToken.None).GetAwaiter().GetResult();
        }
        public static Task<List<SmaField>> AboutAsync(this Client client, TimeSpan? within = null, CancellationToken cancel = default(CancellationToken))
        { return Fields(client, 'A', 'B', Wait(within), cancel); }
        public static Task<List<SmaField>> InformationAsync(this Client client, TimeSpan? within = null, CancellationToken cancel = default(CancellationToken))
        { return Fields(client, 'I', 'N', Wait(within), cancel); }

        static async Task<List<SmaField>> Fields(Client client, char first, char next, TimeSpan within, CancellationToken cancel)
        {
            var fields = new List<SmaField>();
            for (int at = 0; at <= FieldsLongest; at++)
            {
                char command = at == 0 ? first : next;
                byte[] answer = await client.AskAsync(Sma.Request(command), Line, within, cancel).ConfigureAwait(false);
                SmaField field = Sma.FieldOf(command, answer, at == 0);
                if (field == null) return fields;
                fields.Add(field);
            }
            throw new SmaScaleException("more than " + FieldsLongest + " fields and no END", SmaFailure.Unexpected, new byte[0]);
        }
    }
}
