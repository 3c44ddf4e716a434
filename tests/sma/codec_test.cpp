// The SMA codec against the standard's own examples and against broken lines:
// each broken line is refused with a reason that names what is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemtcpip_sma.hpp"

namespace {

using namespace vemtcpip::sma;

// A weight reply from its three parts, so that a table shows each one: the
// five status characters, the 10-character weight, the 3-character unit.
std::string Line(const char* head, const char* weight, const char* unit) {
    return std::string("\n") + head + weight + unit + "\r";
}

TEST(SmaRequest, IsLineFeedCommandCarriageReturn) {
    EXPECT_EQ(request(Command::weight), std::string("\nW\r"));
    EXPECT_EQ(request(Command::weight_stable), std::string("\nP\r"));
    EXPECT_EQ(request(Command::stop), std::string("\n\x1b\r"));
    for (const char c : std::string("WPHQZTMCRSDABIN\x1b")) {
        ASSERT_TRUE(command_named(c).has_value()) << c;
        EXPECT_EQ(request(*command_named(c)), (std::string{'\n', c, '\r'}));
    }
    for (const char c : std::string("wXU?!\r\n ")) EXPECT_FALSE(command_named(c).has_value()) << int(c);
}

struct ReadingCase {
    std::string line;
    char status;
    int range;
    char mode;
    bool high;
    bool motion;
    bool hasWeight;
    bool negative;
    unsigned long long digits;
    int decimals;
    double value;
    const char* unit;
};

// The standard's examples and its indicators' manuals' (the blanks written out).
const ReadingCase kReadings[] = {
    {Line(" 1G  ", "     5.025", "lb "), ' ', 1, 'G', false, false, true, false, 5025, 3, 5.025, "lb"},
    {Line(" 1N  ", "    100000", "lb "), ' ', 1, 'N', false, false, true, false, 100000, 0, 100000.0, "lb"},
    {Line(" 1g  ", "    5.0025", "lb "), ' ', 1, 'G', true, false, true, false, 50025, 4, 5.0025, "lb"},
    {Line("Z1G  ", "     0.000", "lb "), 'Z', 1, 'G', false, false, true, false, 0, 3, 0.0, "lb"},
    {Line(" 1GM ", "     7.650", "kg "), ' ', 1, 'G', false, true, true, false, 7650, 3, 7.65, "kg"},
    {Line("U1G  ", "    -0.040", "kg "), 'U', 1, 'G', false, false, true, true, 40, 3, -0.04, "kg"},
    {Line("O2G  ", "    16.005", "kg "), 'O', 2, 'G', false, false, true, false, 16005, 3, 16.005, "kg"},
    {Line(" 1T  ", "     0.250", "kg "), ' ', 1, 'T', false, false, true, false, 250, 3, 0.25, "kg"},
    {Line(" 3n *", "  -12.3456", "g  "), ' ', 3, 'N', true, false, true, true, 123456, 4, -12.3456, "g"},
    {Line(" 1N  ", "-99999.999", "ton"), ' ', 1, 'N', false, false, true, true, 99999999, 3, -99999.999, "ton"},
    {Line(" 1N  ", "0000012.50", "oz "), ' ', 1, 'N', false, false, true, false, 1250, 2, 12.5, "oz"},
    {Line("E1G  ", "  ------  ", "lb "), 'E', 1, 'G', false, false, false, false, 0, 0, 0.0, "lb"},
    {Line("I1GM ", "----------", "kg "), 'I', 1, 'G', false, true, false, false, 0, 0, 0.0, "kg"},
    {Line("T1N  ", "   ---    ", "kg "), 'T', 1, 'N', false, false, false, false, 0, 0, 0.0, "kg"},
};

TEST(SmaReading, StandardExamplesParseIntoEveryField) {
    for (const ReadingCase& c : kReadings) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        const Parsed<Reply> reply = parse_reply(c.line);
        ASSERT_TRUE(reply) << reply.error;
        ASSERT_EQ(reply->kind, ReplyKind::reading);
        const Reading& r = reply->reading;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.range, c.range);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.high_resolution, c.high);
        EXPECT_EQ(r.motion, c.motion);
        EXPECT_EQ(r.has_weight, c.hasWeight);
        EXPECT_EQ(r.negative, c.negative);
        EXPECT_EQ(r.digits, c.digits);
        EXPECT_EQ(r.decimals, c.decimals);
        EXPECT_DOUBLE_EQ(r.value(), c.value);
        EXPECT_EQ(r.unit, c.unit);
        EXPECT_EQ(r.weight_text, c.line.substr(6, 10));
        // What parses, formats back to the same bytes (dashes aside: they are
        // the scale's own pattern; leading zeros too: they are written as blanks).
        const std::size_t first = r.weight_text.find_first_not_of(" -");
        const bool leadingZero = r.weight_text[first] == '0' && r.weight_text[first + 1] != '.' && r.digits != 0;
        if (r.has_weight && !leadingZero) {
            const Parsed<std::string> again = format_reading(r);
            ASSERT_TRUE(again) << again.error;
            EXPECT_EQ(*again, c.line);
        }
    }
}

struct BrokenCase {
    std::string line;
    const char* reason;  // a part of the error
};

const BrokenCase kBroken[] = {
    {"", "empty line"},
    {" 1G       5.025lb \r", "not <LF>"},
    {"\n 1G       5.025lb ", "not <CR>"},
    {"\n", "no <CR>"},
    {Line(" 1G  ", "     5.025", "lb ") + "\n", "ends with <LF>"},
    {Line(" 1G  ", "     5.025", "lb"), "17 characters"},
    {Line(" 1G  ", "      5.025", "lb "), "19 characters"},
    {Line("X1G  ", "     5.025", "lb "), "status 'X'"},
    {Line("z1G  ", "     5.025", "lb "), "status 'z'"},
    {Line(" 0G  ", "     5.025", "lb "), "range '0'"},
    {Line(" AG  ", "     5.025", "lb "), "range 'A'"},
    {Line(" 1X  ", "     5.025", "lb "), "gross/net 'X'"},
    {Line(" 1t  ", "     5.025", "lb "), "gross/net 't'"},
    {Line(" 1Gm ", "     5.025", "lb "), "motion 'm'"},
    {Line(" 1G  ", "          ", "lb "), "blank"},
    {Line(" 1G  ", "   5.025  ", "lb "), "a blank at place 9 after the number begins"},
    {Line(" 1G  ", "    5..025", "lb "), "a second point"},
    {Line(" 1G  ", "    5.0.25", "lb "), "a second point"},
    {Line(" 1G  ", "    +5.025", "lb "), "'+' at place 5"},
    {Line(" 1G  ", "   5-5.025", "lb "), "'-' at place 5"},
    {Line(" 1G  ", "     -.025", "lb "), "no digit before the point"},
    {Line(" 1G  ", "     5025.", "lb "), "no digit after the point"},
    {Line(" 1G  ", "         -", "lb "), "no digit"},
    {Line(" 1G  ", "     5,025", "lb "), "',' at place 7"},
    {Line(" 1G  ", "  ------  ", "lb "), "dashes, but the status a blank is no error"},
    {Line("Z1G  ", "  ------  ", "lb "), "dashes, but the status 'Z'"},
    {Line("E1G  ", "     5.025", "lb "), "the status 'E' (an error) sends dashes"},
    {Line(" 1G  ", "     5.025", "   "), "does not start with a letter"},
    {Line(" 1G  ", "     5.025", "1b "), "does not start with a letter"},
    {Line(" 1G  ", "     5.025", "l b"), "letters then blanks"},
    {Line(" 1G  ", "     5.025", "k\tg"), "byte 0x09 at byte 17"},
    {Line(" 1G\x80 ", "     5.025", "lb "), "byte 0x80 at byte 4"},
    {Line(" 1G  ", "  \r  5.025", "lb "), "<CR> at byte 8"},
    {"\n??\r", "2 characters"},
    {"\n\r", "0 characters"},
    {"\nR  X\r", "'X' at place 4"},
    {"\nREX \r", "'X' at place 3"},
    {"\n-SM:2\r", "does not start with a letter"},
    {"\nS A:2/1.0\r", "letters then blanks"},
    {"\nSMA:12345678901234567890123456\r", "26 characters, more than 25"},
};

TEST(SmaReply, BrokenLinesAreRefusedSayingWhatIsWrong) {
    for (const BrokenCase& c : kBroken) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        const Parsed<Reply> reply = parse_reply(c.line);
        ASSERT_FALSE(reply);
        EXPECT_NE(reply.error.find(c.reason), std::string::npos) << reply.error;
    }
}

TEST(SmaReply, QuestionMarkExclamationDiagnosisAndFields) {
    EXPECT_EQ(parse_reply("\n?\r")->kind, ReplyKind::unrecognised);
    EXPECT_EQ(parse_reply("\n!\r")->kind, ReplyKind::communication_error);

    const struct {
        const char* line;
        bool ram, eeprom, calibration, other;
    } diagnoses[] = {
        {"\n    \r", false, false, false, false},
        {"\n____\r", false, false, false, false},  // as manuals print the blanks
        {"\nR   \r", true, false, false, false},
        {"\n E  \r", false, true, false, false},
        {"\n  C \r", false, false, true, false},
        {"\nRECM\r", true, true, true, true},
    };
    for (const auto& d : diagnoses) {
        SCOPED_TRACE(d.line);
        const Parsed<Reply> reply = parse_reply(d.line);
        ASSERT_TRUE(reply) << reply.error;
        ASSERT_EQ(reply->kind, ReplyKind::diagnosis);
        EXPECT_EQ(reply->diagnosis.ram_rom, d.ram);
        EXPECT_EQ(reply->diagnosis.eeprom, d.eeprom);
        EXPECT_EQ(reply->diagnosis.calibration, d.calibration);
        EXPECT_EQ(reply->diagnosis.other, d.other);
        EXPECT_EQ(reply->diagnosis.sound(), !d.ram && !d.eeprom && !d.calibration && !d.other);
        if (std::string(d.line) != "\n____\r") {
            EXPECT_EQ(format_diagnosis(reply->diagnosis), d.line);
        }
    }

    const struct {
        const char* line;
        const char* name;
        const char* value;
    } fields[] = {
        {"\nSMA:2/1.0\r", "SMA", "2/1.0"},
        {"\nMFG:Vem Scales\r", "MFG", "Vem Scales"},
        {"\nSN :A-1234\r", "SN", "A-1234"},
        {"\nSN_:A-1234\r", "SN", "A-1234"},
        {"\nCAP:kg :6000:1:0\r", "CAP", "kg :6000:1:0"},
        {"\nCMD:HPTMCR\r", "CMD", "HPTMCR"},
        {"\nEND:\r", "END", ""},
        {"\nMOD:1234567890123456789012345\r", "MOD", "1234567890123456789012345"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.line);
        const Parsed<Reply> reply = parse_reply(f.line);
        ASSERT_TRUE(reply) << reply.error;
        ASSERT_EQ(reply->kind, ReplyKind::field);
        EXPECT_EQ(reply->field.name, f.name);
        EXPECT_EQ(reply->field.value, f.value);
        EXPECT_EQ(reply->field.last(), std::string(f.name) == "END");
    }
    EXPECT_EQ(format_field("SN", "A-1234"), "\nSN :A-1234\r");
    EXPECT_EQ(format_field("END", ""), "\nEND:\r");
}

TEST(SmaReply, MisfitTellsAReplyOfTheWrongKindForItsCommand) {
    const auto misfitOf = [](Command c, const std::string& line) {
        const Parsed<Reply> reply = parse_reply(line);
        EXPECT_TRUE(reply) << reply.error;
        return reply ? misfit(c, *reply) : std::string("unreadable");
    };
    const char* stable = "\n 1G       5.025kg \r";
    const char* moving = "\n 1GM      5.025kg \r";
    const char* high = "\n 1g      5.0250kg \r";
    EXPECT_EQ(misfitOf(Command::weight, stable), "");
    EXPECT_EQ(misfitOf(Command::weight, moving), "");
    EXPECT_NE(misfitOf(Command::weight_stable, moving).find("in motion"), std::string::npos);
    EXPECT_EQ(misfitOf(Command::high_resolution, high), "");
    EXPECT_NE(misfitOf(Command::high_resolution, stable).find("high-resolution"), std::string::npos);
    EXPECT_NE(misfitOf(Command::weight, high).find("high resolution"), std::string::npos);
    EXPECT_NE(misfitOf(Command::tare_weight, stable).find("tare"), std::string::npos);
    EXPECT_EQ(misfitOf(Command::tare_weight, "\n 1T       0.250kg \r"), "");
    // An error status stands in for any weight: it says why there is none.
    EXPECT_EQ(misfitOf(Command::high_resolution, Line("E1G  ", "  ------  ", "kg ")), "");
    EXPECT_NE(misfitOf(Command::diagnose, stable).find("a diagnosis, this one a weight"), std::string::npos);
    EXPECT_NE(misfitOf(Command::about, stable).find("a field"), std::string::npos);
    EXPECT_NE(misfitOf(Command::weight, "\nSMA:2/1.0\r").find("a weight, this one a field"), std::string::npos);
    EXPECT_NE(misfitOf(Command::zero, "\n?\r").find("does not know"), std::string::npos);
    EXPECT_NE(misfitOf(Command::zero, "\n!\r").find("could not read"), std::string::npos);
}

TEST(SmaCapacity, FieldsAndBrokenOnes) {
    const Parsed<Capacity> c = parse_capacity("kg :6000:1:0");
    ASSERT_TRUE(c) << c.error;
    EXPECT_EQ(c->unit, "kg");
    EXPECT_EQ(c->capacity, "6000");
    EXPECT_EQ(c->count_by, 1);
    EXPECT_EQ(c->decimals, 0);
    const Parsed<Capacity> d = parse_capacity("lb_:15.000:5:3");
    ASSERT_TRUE(d) << d.error;
    EXPECT_EQ(d->unit, "lb");
    EXPECT_EQ(d->count_by, 5);
    EXPECT_EQ(d->decimals, 3);
    for (const char* broken : {"kg :6000:1", "kg :6000:1:0:9", "   :6000:1:0", "kg :60x0:1:0", "kg :6000:0:0",
                               "kg :6000:1:10", "kg :.5:1:0", "kg ::1:0"})
        EXPECT_FALSE(parse_capacity(broken)) << broken;
}

TEST(SmaFormat, WeightFieldsAreRightAlignedTenCharacters) {
    EXPECT_EQ(*format_weight(false, 1250, 3), "     1.250");
    EXPECT_EQ(*format_weight(true, 40, 3), "    -0.040");
    EXPECT_EQ(*format_weight(false, 5, 0), "         5");
    EXPECT_FALSE(format_weight(true, 999999999, 3));  // 11 characters with its sign
    EXPECT_FALSE(format_weight(false, 99999999999ULL, 0));
    EXPECT_EQ(*format_weight(false, 9999999999ULL, 0), "9999999999");
    EXPECT_EQ(*format_weight(false, 999999999, 3), "999999.999");
    Reading r;
    r.unit = "kilo";
    EXPECT_FALSE(format_reading(r));
}

// A scale played by a table of answers: each request the host sends is
// checked and answered with the next line.
struct ScriptedAnswers {
    std::vector<std::pair<std::string, std::optional<std::string>>> script;
    std::size_t next = 0;

    std::optional<std::string> operator()(const std::string& sent) {
        if (next >= script.size()) return std::nullopt;
        EXPECT_EQ(sent, script[next].first) << "request " << next;
        return script[next++].second;
    }
};

TEST(SmaAsk, FieldsUntilEndOrQuestionMarkAndNeverForever) {
    ScriptedAnswers about{{{"\nA\r", "\nSMA:2/1.0\r"},
                           {"\nB\r", "\nMFG:Vem\r"},
                           {"\nB\r", "\nSN :42\r"},
                           {"\nB\r", "\nEND:\r"}}};
    const auto fields = ask_fields(about, Command::about);
    ASSERT_TRUE(fields) << fields.error;
    ASSERT_EQ(fields->size(), 3u);
    EXPECT_EQ((*fields)[2].name, "SN");
    EXPECT_EQ(about.next, 4u);

    // Some scales answer '?' after their last field.
    ScriptedAnswers info{{{"\nI\r", "\nSMA:2/1.0\r"}, {"\nN\r", "\nTYP:S\r"}, {"\nN\r", "\n?\r"}}};
    const auto infos = ask_fields(info, Command::information);
    ASSERT_TRUE(infos) << infos.error;
    EXPECT_EQ(infos->size(), 2u);

    // '?' to the first: the scale has no such fields.
    ScriptedAnswers none{{{"\nA\r", "\n?\r"}}};
    EXPECT_NE(ask_fields(none, Command::about).error.find("does not know"), std::string::npos);

    ScriptedAnswers silent{{{"\nA\r", "\nSMA:2/1.0\r"}, {"\nB\r", std::nullopt}}};
    EXPECT_EQ(ask_fields(silent, Command::about).error, "no answer to 'B'");

    int asked = 0;
    const auto endless = [&](const std::string&) -> std::optional<std::string> {
        ++asked;
        return std::string("\nMFG:Vem\r");
    };
    EXPECT_NE(ask_fields(endless, Command::about, 5).error.find("no END"), std::string::npos);
    EXPECT_EQ(asked, 6);

    ScriptedAnswers weighed{{{"\nP\r", "\n 1GM      5.025kg \r"}}};
    EXPECT_NE(ask_reading(weighed, Command::weight_stable).error.find("in motion"), std::string::npos);
    ScriptedAnswers net{{{"\nW\r", "\n 1N      -0.125lb \r"}}};
    const auto reading = ask_reading(net, Command::weight);
    ASSERT_TRUE(reading) << reading.error;
    EXPECT_TRUE(reading->net());
    EXPECT_DOUBLE_EQ(reading->value(), -0.125);
}

}  // namespace
