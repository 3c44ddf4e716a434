// The SMA scale protocol (the Scale Manufacturers Association's serial
// protocol, levels 1 and 2, as scales speak it over TCP): requests built and
// replies read. Header-only, C++17; the codec has no socket, no thread and no
// exception: a malformed line gives an error that says what is wrong with it.
//
//     std::string line = ...;  // one whole answer, up to its <CR> (vemtcpip::Whole::until("\r"))
//     vemtcpip::sma::Parsed<vemtcpip::sma::Reply> reply = vemtcpip::sma::parse_reply(line);
//     if (!reply) complain(reply.error);
//     else if (reply->kind == vemtcpip::sma::ReplyKind::reading) show(reply->reading.value(), reply->reading.unit);
//
// With a client of vemtcpip.hpp, a Scale makes the exchanges through its
// ask() and throws a vemtcpip::sma::Error for an answer with no weight to use:
//
//     vemtcpip::sma::Scale scale(client);       // each answer within 5 s
//     vemtcpip::sma::Reading r = scale.weigh_stable();
//
// A request is <LF>c<CR>; every reply is one line <LF>...<CR>.
#ifndef VEMTCPIP_SMA_HPP
#define VEMTCPIP_SMA_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vemtcpip_whole.hpp"

namespace vemtcpip {
namespace sma {

enum class Command : char {
    weight = 'W',                   // the weight now
    weight_stable = 'P',            // the weight once it is stable
    high_resolution = 'H',          // the weight in high resolution
    high_resolution_stable = 'Q',   // the same, once stable
    zero = 'Z',
    tare = 'T',
    tare_weight = 'M',              // the tare in use
    clear_tare = 'C',
    repeat = 'R',                   // the weight again and again until the next command
    repeat_high_resolution = 'S',   // the high-resolution weight, the same way
    diagnose = 'D',
    about = 'A',                    // the first about field
    about_next = 'B',               // the next about field
    information = 'I',              // the first information field
    information_next = 'N',         // the next information field
    stop = '\x1b',                  // ESC: ends R and S
};

// <LF>c<CR>.
inline std::string request(Command command) {
    return std::string{'\n', static_cast<char>(command), '\r'};
}

// The command a character names; empty for one the protocol does not have.
inline std::optional<Command> command_named(char c) {
    switch (c) {
        case 'W': case 'P': case 'H': case 'Q': case 'Z': case 'T': case 'M': case 'C':
        case 'R': case 'S': case 'D': case 'A': case 'B': case 'I': case 'N': case '\x1b':
            return static_cast<Command>(c);
        default:
            return std::nullopt;
    }
}

// A value, or what is wrong.
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string error;  // empty when value is there

    explicit operator bool() const noexcept { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }

    static Parsed ok(T v) { return Parsed{std::move(v), {}}; }
    static Parsed fail(std::string why) { return Parsed{std::nullopt, std::move(why)}; }
};

// Exactly 10 characters: right-aligned, blank on the left, a '-' before a
// negative number's first digit, a '.' where the scale shows one.
constexpr std::size_t weight_width = 10;
constexpr std::size_t unit_width = 3;
// <LF> s r n m f, the weight, the unit, <CR>.
constexpr std::size_t reading_length = 1 + 5 + weight_width + unit_width + 1;
// An about or information field's content has at most this many characters.
constexpr std::size_t field_value_longest = 25;

// The standard reply to W, P, H, Q, Z, T, M, C, R and S.
struct Reading {
    // ' ' none, 'Z' centre of zero, 'O' over capacity, 'U' under capacity,
    // 'E' zero error, 'I' initial-zero error, 'T' tare error.
    char status = ' ';
    int range = 1;                 // 1 to 9
    char mode = 'G';               // 'G' gross, 'N' net, 'T' tare (upper case always)
    bool high_resolution = false;  // sent as 'g' or 'n'
    bool motion = false;           // 'M'; stable otherwise
    char reserved = ' ';           // the scale maker's own character
    std::string weight_text;       // the 10 characters as sent
    // E, I and T send dashes for the weight: there is none then.
    bool has_weight = false;
    bool negative = false;
    std::uint64_t digits = 0;      // the number without its point: 1.250 is 1250
    int decimals = 0;              // digits after the point: 1.250 is 3
    std::string unit;              // "kg", "lb", "g": the field without its padding

    bool stable() const noexcept { return !motion; }
    bool error() const noexcept { return status == 'E' || status == 'I' || status == 'T'; }
    bool net() const noexcept { return mode == 'N'; }
    // The weight as a number; 0 when there is none.
    double value() const noexcept {
        double v = static_cast<double>(digits);
        for (int i = 0; i < decimals; ++i) v /= 10.0;
        return negative ? -v : v;
    }
};

// The reply to D: a letter where a part failed, blank where it is sound.
struct Diagnosis {
    bool ram_rom = false;      // 'R'
    bool eeprom = false;       // 'E'
    bool calibration = false;  // 'C'
    bool other = false;        // 'M', the last place (blank on most scales)

    bool sound() const noexcept { return !ram_rom && !eeprom && !calibration && !other; }
};

// A field of the about (A, B) or information (I, N) replies, <LF>xxx:yyy<CR>.
struct Field {
    std::string name;   // "SMA", "MFG", "MOD", "REV", "SN", "TYP", "CAP", "CMD", "END": without padding
    std::string value;  // up to 25 characters

    bool last() const noexcept { return name == "END"; }
};

enum class ReplyKind {
    reading,              // the standard reply
    unrecognised,         // <LF>?<CR>: the scale does not know the command
    communication_error,  // <LF>!<CR>: the scale could not read the command
    diagnosis,            // the reply to D
    field,                // a reply to A, B, I or N
};

struct Reply {
    ReplyKind kind = ReplyKind::reading;
    Reading reading;      // kind reading
    Diagnosis diagnosis;  // kind diagnosis
    Field field;          // kind field
};

namespace detail {

inline std::string shown(char c) {
    static const char hex[] = "0123456789abcdef";
    if (c == '\r') return "<CR>";
    if (c == '\n') return "<LF>";
    if (c == ' ') return "a blank";
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
    return std::string("'") + c + "'";
}

inline bool printable(char c) { return c >= 0x20 && c <= 0x7e; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// <LF>, printable characters, <CR>: the body between them, or what is wrong.
inline Parsed<std::string_view> body_of(std::string_view line) {
    using P = Parsed<std::string_view>;
    if (line.empty()) return P::fail("empty line");
    if (line.front() != '\n') return P::fail("starts with " + shown(line.front()) + ", not <LF>");
    if (line.size() < 2 || line.back() != '\r')
        return P::fail(line.size() < 2 ? "ends after <LF>: no <CR>" : "ends with " + shown(line.back()) + ", not <CR>");
    const std::string_view body = line.substr(1, line.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i)
        if (!printable(body[i]))
            return P::fail(shown(body[i]) + " at byte " + std::to_string(i + 1) + " inside the line");
    return P::ok(body);
}

// Appended, not "'" + text: GCC 12 at -O3 takes a literal's insert at the
// front for an overlapping copy (-Wrestrict) and would fail a host's -Werror.
inline std::string quoted(std::string_view text) {
    std::string q(1, '\'');
    q.append(text);
    q += '\'';
    return q;
}

}  // namespace detail

// The 10 characters of a weight field: the number, or dashes for none.
// status: the reply's, since only an error status may send dashes.
inline Parsed<Reading> parse_weight(std::string_view field, char status = ' ') {
    using P = Parsed<Reading>;
    const std::string where = "weight " + detail::quoted(field);
    if (field.size() != weight_width)
        return P::fail(where + ": " + std::to_string(field.size()) + " characters, not 10");
    Reading r;
    r.status = status;
    r.weight_text = std::string(field);
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    if (i == field.size()) return P::fail(where + ": blank");
    const bool errorStatus = status == 'E' || status == 'I' || status == 'T';
    // Dashes, possibly centred between blanks.
    if (field.find_first_not_of("- ") == std::string_view::npos && field.find("--") != std::string_view::npos) {
        if (!errorStatus) return P::fail(where + ": dashes, but the status " + detail::shown(status) + " is no error");
        return P::ok(r);
    }
    if (errorStatus)
        return P::fail(where + ": a number, but the status '" + std::string(1, status) + "' (an error) sends dashes");
    if (field[i] == '-') {
        r.negative = true;
        ++i;
    }
    bool point = false;
    int before = 0;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        if (detail::digit(c)) {
            r.digits = r.digits * 10 + static_cast<std::uint64_t>(c - '0');
            if (point) ++r.decimals; else ++before;
        } else if (c == '.' && !point) {
            if (before == 0) return P::fail(where + ": no digit before the point");
            point = true;
        } else {
            return P::fail(where + ": " + detail::shown(c) + " at place " + std::to_string(i + 1) +
                           (c == ' ' ? " after the number begins" : (c == '.' ? " (a second point)" : " in the number")));
        }
    }
    if (before == 0) return P::fail(where + ": no digit");
    if (point && r.decimals == 0) return P::fail(where + ": no digit after the point");
    if (r.digits == 0) r.negative = false;  // "-0.000" is no weight below zero
    r.has_weight = true;
    return P::ok(r);
}

// The body of a standard reply, <s><r><n><m><f><weight><unit>.
inline Parsed<Reading> parse_reading_body(std::string_view body) {
    using P = Parsed<Reading>;
    constexpr std::size_t length = reading_length - 2;
    if (body.size() != length)
        return P::fail("a weight reply has 18 characters between <LF> and <CR>, this one " +
                       std::to_string(body.size()));
    const char s = body[0], r = body[1], n = body[2], m = body[3], f = body[4];
    if (std::string_view(" ZOUEIT").find(s) == std::string_view::npos)
        return P::fail("status " + detail::shown(s) + " is none of Z, O, U, E, I, T or a blank");
    if (r < '1' || r > '9') return P::fail("range " + detail::shown(r) + " is not a digit 1 to 9");
    if (std::string_view("GNTgn").find(n) == std::string_view::npos)
        return P::fail("gross/net " + detail::shown(n) + " is none of G, N, T, g, n");
    if (m != 'M' && m != ' ') return P::fail("motion " + detail::shown(m) + " is neither 'M' nor a blank");
    Parsed<Reading> parsed = parse_weight(body.substr(5, weight_width), s);
    if (!parsed) return parsed;
    Reading reading = *parsed;
    const std::string_view unit = body.substr(5 + weight_width, unit_width);
    std::size_t letters = 0;
    while (letters < unit.size() && detail::letter(unit[letters])) ++letters;
    if (letters == 0) return P::fail("unit " + detail::quoted(unit) + ": does not start with a letter");
    if (unit.find_first_not_of(' ', letters) != std::string_view::npos)
        return P::fail("unit " + detail::quoted(unit) + ": letters then blanks expected");
    reading.range = r - '0';
    reading.mode = n == 'g' ? 'G' : n == 'n' ? 'N' : n;
    reading.high_resolution = n == 'g' || n == 'n';
    reading.motion = m == 'M';
    reading.reserved = f;
    reading.unit = std::string(unit.substr(0, letters));
    return P::ok(reading);
}

// The three-character name of a field ("SN " or, as manuals print a blank,
// "SN_") and its content.
inline Parsed<Field> parse_field_body(std::string_view body) {
    using P = Parsed<Field>;
    if (body.size() < 4 || body[3] != ':') return P::fail("a field reply has ':' after a 3-character name");
    const std::string_view name = body.substr(0, 3);
    std::size_t letters = 0;
    while (letters < 3 && (detail::letter(name[letters]) || detail::digit(name[letters]))) ++letters;
    if (letters == 0) return P::fail("field name " + detail::quoted(name) + ": does not start with a letter");
    if (name.find_first_not_of(" _", letters) != std::string_view::npos)
        return P::fail("field name " + detail::quoted(name) + ": letters then blanks expected");
    const std::string_view value = body.substr(4);
    if (value.size() > field_value_longest)
        return P::fail("field " + std::string(name.substr(0, letters)) + ": " + std::to_string(value.size()) +
                       " characters, more than 25");
    return P::ok(Field{std::string(name.substr(0, letters)), std::string(value)});
}

// Any reply line, <LF> to <CR> included. Its kind follows from its shape: a
// weight reply has 18 characters, a field a ':' fourth, a diagnosis 4
// characters of R, E, C, M or blanks.
inline Parsed<Reply> parse_reply(std::string_view line) {
    using P = Parsed<Reply>;
    const Parsed<std::string_view> body = detail::body_of(line);
    if (!body) return P::fail(body.error);
    const std::string_view b = *body;
    Reply reply;
    if (b == "?") {
        reply.kind = ReplyKind::unrecognised;
        return P::ok(reply);
    }
    if (b == "!") {
        reply.kind = ReplyKind::communication_error;
        return P::ok(reply);
    }
    if (b.size() >= 4 && b[3] == ':') {
        Parsed<Field> field = parse_field_body(b);
        if (!field) return P::fail(field.error);
        reply.kind = ReplyKind::field;
        reply.field = *field;
        return P::ok(reply);
    }
    if (b.size() == 4) {
        const char* letters = "RECM";
        for (std::size_t i = 0; i < 4; ++i)
            if (b[i] != ' ' && b[i] != '_' && b[i] != letters[i])
                return P::fail("diagnosis: " + detail::shown(b[i]) + " at place " + std::to_string(i + 1) +
                               " is neither '" + letters[i] + "' nor a blank");
        reply.kind = ReplyKind::diagnosis;
        reply.diagnosis = Diagnosis{b[0] == 'R', b[1] == 'E', b[2] == 'C', b[3] == 'M'};
        return P::ok(reply);
    }
    if (b.size() == reading_length - 2) {
        Parsed<Reading> reading = parse_reading_body(b);
        if (!reading) return P::fail(reading.error);
        reply.reading = *reading;
        return P::ok(reply);
    }
    return P::fail(std::to_string(b.size()) + " characters between <LF> and <CR>: no reply has that shape "
                   "(18 a weight, 4 a diagnosis, 1 '?' or '!', or NAME:content)");
}

// Whether the reply is of the kind the command asks for; '?' and '!' are the
// scale's own answers to any command. Empty when it fits, else what is wrong.
inline std::string misfit(Command command, const Reply& reply) {
    if (reply.kind == ReplyKind::unrecognised) return "the scale does not know the command";
    if (reply.kind == ReplyKind::communication_error) return "the scale could not read the command";
    ReplyKind wanted = ReplyKind::reading;
    if (command == Command::diagnose) wanted = ReplyKind::diagnosis;
    if (command == Command::about || command == Command::about_next || command == Command::information ||
        command == Command::information_next)
        wanted = ReplyKind::field;
    if (reply.kind != wanted) {
        const char* names[] = {"a weight", "'?'", "'!'", "a diagnosis", "a field"};
        return std::string("a reply to '") + static_cast<char>(command) + "' is " + names[static_cast<int>(wanted)] +
               ", this one " + names[static_cast<int>(reply.kind)];
    }
    if (wanted != ReplyKind::reading) return {};
    const Reading& r = reply.reading;
    const bool high = command == Command::high_resolution || command == Command::high_resolution_stable ||
                      command == Command::repeat_high_resolution;
    // An error status says why the high resolution or the tare is not there.
    if (!r.error() && r.high_resolution != high)
        return high ? "a high-resolution weight was asked for, the reply is not one"
                    : "the reply is in high resolution, which was not asked for";
    if (command == Command::tare_weight && !r.error() && r.mode != 'T') return "the tare was asked for, the reply is not one";
    if ((command == Command::weight_stable || command == Command::high_resolution_stable) && r.motion)
        return "a stable weight was asked for, the reply is in motion";
    return {};
}

// The capacity field "uuu:capacity:count-by:decimals" of the information
// replies, as "kg :15:5:3".
struct Capacity {
    std::string unit;
    std::string capacity;  // as sent, "15" or "6000.0"
    int count_by = 1;      // the last digit's step: 1, 2, 5, 10, 20...
    int decimals = 0;      // digits after the point
};

inline Parsed<Capacity> parse_capacity(std::string_view value) {
    using P = Parsed<Capacity>;
    const std::string where = "capacity " + detail::quoted(value);
    std::string_view parts[4];
    std::size_t count = 0, from = 0;
    for (;;) {
        const std::size_t colon = value.find(':', from);
        if (count == 4) return P::fail(where + ": more than 4 parts");
        parts[count++] = value.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (count != 4) return P::fail(where + ": unit:capacity:count-by:decimals expected");
    Capacity c;
    std::size_t letters = 0;
    while (letters < parts[0].size() && detail::letter(parts[0][letters])) ++letters;
    if (letters == 0 || parts[0].find_first_not_of(" _", letters) != std::string_view::npos)
        return P::fail(where + ": the unit is not letters");
    c.unit = std::string(parts[0].substr(0, letters));
    const auto number = [](std::string_view text, bool pointed, int& out) {
        if (text.empty() || text.size() > 9) return false;
        int v = 0;
        bool point = false;
        for (const char ch : text) {
            if (ch == '.' && pointed && !point) point = true;
            else if (!detail::digit(ch)) return false;
            else v = v * 10 + (ch - '0');
        }
        out = v;
        return text.front() != '.' && text.back() != '.';
    };
    int ignored = 0;
    if (!number(parts[1], true, ignored)) return P::fail(where + ": the capacity is not a number");
    c.capacity = std::string(parts[1]);
    if (!number(parts[2], false, c.count_by) || c.count_by == 0) return P::fail(where + ": the count-by is not a whole number");
    if (parts[3].size() != 1 || !number(parts[3], false, c.decimals))
        return P::fail(where + ": the decimals are not one digit");
    return P::ok(c);
}

// The scale's side: the lines it sends, for simulated scales and tests.

// The weight field for digits with decimals after the point.
inline Parsed<std::string> format_weight(bool negative, std::uint64_t digits, int decimals) {
    using P = Parsed<std::string>;
    if (decimals < 0 || decimals > 8) return P::fail("decimals out of 0 to 8");
    std::string number = std::to_string(digits);
    if (decimals > 0) {
        if (number.size() <= static_cast<std::size_t>(decimals))
            number.insert(0, static_cast<std::size_t>(decimals) + 1 - number.size(), '0');
        number.insert(number.size() - static_cast<std::size_t>(decimals), ".");
    }
    if (negative) number.insert(0, "-");
    if (number.size() > weight_width) return P::fail("'" + number + "' does not fit 10 characters");
    return P::ok(std::string(weight_width - number.size(), ' ') + number);
}

// The whole standard reply for a reading: its fields as they are, the weight
// from digits and decimals (dashes when it has none).
inline Parsed<std::string> format_reading(const Reading& r) {
    using P = Parsed<std::string>;
    std::string weight = "  ------  ";
    if (r.has_weight) {
        Parsed<std::string> w = format_weight(r.negative, r.digits, r.decimals);
        if (!w) return w;
        weight = *w;
    }
    if (r.unit.empty() || r.unit.size() > unit_width) return P::fail("the unit has 1 to 3 letters");
    const char mode = r.high_resolution ? static_cast<char>(r.mode - 'A' + 'a') : r.mode;
    std::string line{'\n', r.status, static_cast<char>('0' + r.range), mode, r.motion ? 'M' : ' ', r.reserved};
    line += weight + r.unit + std::string(unit_width - r.unit.size(), ' ') + "\r";
    return P::ok(line);
}

// <LF>xxx:value<CR>, the name padded with blanks to 3 characters.
inline std::string format_field(std::string_view name, std::string_view value) {
    std::string line(1, '\n');
    line.append(name.substr(0, 3));
    line.append(3 - std::min<std::size_t>(name.size(), 3), ' ');
    line += ':';
    line.append(value.substr(0, field_value_longest));
    line += '\r';
    return line;
}

inline std::string format_diagnosis(const Diagnosis& d) {
    return std::string{'\n', d.ram_rom ? 'R' : ' ', d.eeprom ? 'E' : ' ', d.calibration ? 'C' : ' ',
                       d.other ? 'M' : ' ', '\r'};
}

// Over a connection: ask(request) sends the request and gives back the whole
// answer up to its <CR>, or nothing when none came. The calls below make one
// exchange each (fields: until END).

template <class Ask>
Parsed<Reading> ask_reading(Ask&& ask, Command command) {
    using P = Parsed<Reading>;
    const std::optional<std::string> answer = ask(request(command));
    if (!answer) return P::fail("no answer");
    Parsed<Reply> reply = parse_reply(*answer);
    if (!reply) return P::fail(reply.error);
    const std::string wrong = misfit(command, *reply);
    if (!wrong.empty()) return P::fail(wrong);
    return P::ok(reply->reading);
}

// The about (first: Command::about) or information (Command::information)
// fields, the first and then the next ones until END (not kept). Some scales
// answer '?' after their last field instead of END; that ends the list too.
// At most `longest` fields, so that a scale that never ends cannot keep the
// host asking.
template <class Ask>
Parsed<std::vector<Field>> ask_fields(Ask&& ask, Command first, std::size_t longest = 16) {
    using P = Parsed<std::vector<Field>>;
    const Command next = first == Command::information ? Command::information_next : Command::about_next;
    std::vector<Field> fields;
    for (std::size_t i = 0; i <= longest; ++i) {
        const Command command = i == 0 ? first : next;
        const std::optional<std::string> answer = ask(request(command));
        if (!answer) return P::fail("no answer to '" + std::string(1, static_cast<char>(command)) + "'");
        Parsed<Reply> reply = parse_reply(*answer);
        if (!reply) return P::fail(reply.error);
        if (i > 0 && reply->kind == ReplyKind::unrecognised) return P::ok(fields);
        const std::string wrong = misfit(command, *reply);
        if (!wrong.empty()) return P::fail(wrong);
        if (reply->field.last()) return P::ok(fields);
        fields.push_back(reply->field);
    }
    return P::fail("more than " + std::to_string(longest) + " fields and no END");
}


// ---- a scale over a client ---------------------------------------------------
//
// Scale asks through any client whose ask(request, Whole, within) gives an
// optional block with the answer in .data, as vemtcpip::Client's does; a
// template, so that the codec above needs neither vemtcpip.hpp nor the library.

// Why a call gave no weight to use.
enum class errc {
    no_answer = 1,        // no whole answer in time ("Retry Over", or the wait passed)
    malformed,            // the answer is no reply of the protocol
    unrecognised,         // '?': the scale does not know the command
    communication_error,  // '!': the scale could not read the command
    unexpected,           // a reply of the protocol, not of the kind the command asks for
    over_capacity,        // status 'O'
    under_capacity,       // status 'U'
    zero_error,           // status 'E': the scale did not zero (in motion, or too far from zero)
    initial_zero_error,   // status 'I'
    tare_error,           // status 'T': the scale did not tare (in motion, or nothing on it)
};

namespace detail {

class ScaleCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vemtcpip.sma"; }
    std::string message(int code) const override {
        switch (static_cast<errc>(code)) {
            case errc::no_answer: return "no whole answer in time";
            case errc::malformed: return "not a reply of the SMA protocol";
            case errc::unrecognised: return "the scale does not know the command";
            case errc::communication_error: return "the scale could not read the command";
            case errc::unexpected: return "not the reply the command asks for";
            case errc::over_capacity: return "over capacity";
            case errc::under_capacity: return "under capacity";
            case errc::zero_error: return "zero error";
            case errc::initial_zero_error: return "initial-zero error";
            case errc::tare_error: return "tare error";
        }
        return "unknown SMA error " + std::to_string(code);
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        if (static_cast<errc>(code) == errc::no_answer) return std::errc::timed_out;
        return std::error_condition(code, *this);
    }
};

// The bytes of an answer as text, <LF> and <CR> named.
inline std::string printed(std::string_view answer) {
    std::string text;
    for (const char c : answer) text += printable(c) ? std::string(1, c) : shown(c);
    return text;
}

}  // namespace detail

inline const std::error_category& scale_category() noexcept {
    static const detail::ScaleCategory instance;
    return instance;
}

inline std::error_code make_error_code(errc code) noexcept { return {static_cast<int>(code), scale_category()}; }

}  // namespace sma
}  // namespace vemtcpip

namespace std {
template <>
struct is_error_code_enum<vemtcpip::sma::errc> : true_type {};
}  // namespace std

namespace vemtcpip {
namespace sma {

// What a Scale throws when the answer has no weight to use; code() is an
// sma::errc (no_answer compares equal to std::errc::timed_out). A failed
// send keeps the client's own error (vemtcpip::NotConnectedError).
class Error : public std::system_error {
public:
    Error(std::error_code code, const std::string& what, std::optional<Reading> reading = std::nullopt,
          std::string answer = {})
        : std::system_error(code, what), detail_(std::make_shared<const Detail>(Detail{std::move(reading), std::move(answer)})) {}
    // The reply, where it was a weight reply: over capacity's, a zero error's.
    const std::optional<Reading>& reading() const noexcept { return detail_->reading; }
    // The answer as the scale sent it; empty when none came.
    const std::string& answer() const noexcept { return detail_->answer; }

private:
    struct Detail {
        std::optional<Reading> reading;
        std::string answer;
    };
    std::shared_ptr<const Detail> detail_;  // shared: copying an exception must not throw
};

// What the answer to a command answered by one weight reply gives.
struct Outcome {
    std::error_code error;           // clear: the reading is a weight to use
    std::optional<Reading> reading;  // the reply, where it was a weight reply
    std::string why;                 // the exchange, in words, for the error
};

// Whether a reading is what `command` asks for and a weight to use: a status
// other than blank and centre of zero is an error, as is any reply but a
// weight reply of the command's kind.
inline Outcome outcome_of(Command command, const std::optional<std::string>& answer) {
    Outcome o;
    const std::string asked = detail::quoted(std::string(1, static_cast<char>(command)));
    if (!answer) {
        o.error = errc::no_answer;
        o.why = asked;
        return o;
    }
    o.why = asked + " answered " + detail::printed(*answer);
    const Parsed<Reply> reply = parse_reply(*answer);
    if (!reply) {
        o.error = errc::malformed;
        o.why += " (" + reply.error + ")";
        return o;
    }
    if (reply->kind == ReplyKind::unrecognised) o.error = errc::unrecognised;
    else if (reply->kind == ReplyKind::communication_error) o.error = errc::communication_error;
    else if (reply->kind != ReplyKind::reading) o.error = errc::unexpected;
    if (o.error) return o;
    o.reading = reply->reading;
    switch (reply->reading.status) {
        case 'O': o.error = errc::over_capacity; return o;
        case 'U': o.error = errc::under_capacity; return o;
        case 'E': o.error = errc::zero_error; return o;
        case 'I': o.error = errc::initial_zero_error; return o;
        case 'T': o.error = errc::tare_error; return o;
        default: break;
    }
    const std::string wrong = misfit(command, *reply);
    if (!wrong.empty()) {
        o.error = errc::unexpected;
        o.why += " (" + wrong + ")";
    }
    return o;
}

// Whether the command is answered by one weight reply (R and S repeat theirs).
constexpr bool reads_one(Command command) noexcept {
    switch (command) {
        case Command::weight: case Command::weight_stable: case Command::high_resolution:
        case Command::high_resolution_stable: case Command::zero: case Command::tare: case Command::tare_weight:
        case Command::clear_tare:
            return true;
        default:
            return false;
    }
}

// A scale behind a client of vemtcpip.hpp: each call one request and its
// whole answer (up to its <CR>) within the time given. The calls throw
// sma::Error when the answer has no weight to use, and the client's own
// errors; the overloads with a std::error_code set it instead and give the
// reply's reading where there was one (an over capacity's weight). The
// client must outlive the Scale; one call at a time, as the client asks.
template <class Client>
class Scale {
public:
    explicit Scale(Client& client, std::chrono::milliseconds within = std::chrono::seconds(5))
        : client_(client), within_(within) {}

    Reading weigh() { return read(Command::weight); }
    Reading weigh(std::error_code& ec) { return read(Command::weight, ec); }
    // P: the scale answers once the weight is stable; give the Scale time for it.
    Reading weigh_stable() { return read(Command::weight_stable); }
    Reading weigh_stable(std::error_code& ec) { return read(Command::weight_stable, ec); }
    Reading zero() { return read(Command::zero); }
    Reading zero(std::error_code& ec) { return read(Command::zero, ec); }
    Reading tare() { return read(Command::tare); }
    Reading tare(std::error_code& ec) { return read(Command::tare, ec); }
    Reading clear_tare() { return read(Command::clear_tare); }
    Reading clear_tare(std::error_code& ec) { return read(Command::clear_tare, ec); }

    // Any command answered by one weight reply: W, P, H, Q, Z, T, M or C
    // (std::invalid_argument, or std::errc::invalid_argument, for another).
    Reading read(Command command) {
        if (!reads_one(command)) throw std::invalid_argument(request_name(command) + " is not answered by one weight reply");
        std::optional<std::string> answer;
        if (auto received = client_.ask(request(command), Whole::until("\r"), within_)) answer = std::move(received->data);
        Outcome o = outcome_of(command, answer);
        if (o.error) throw Error(o.error, o.why, std::move(o.reading), answer.value_or(std::string()));
        return std::move(*o.reading);
    }
    Reading read(Command command, std::error_code& ec) {
        ec.clear();
        if (!reads_one(command)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        std::optional<std::string> answer;
        if (auto received = client_.ask(request(command), Whole::until("\r"), within_, {}, ec)) answer = std::move(received->data);
        if (ec) return {};
        Outcome o = outcome_of(command, answer);
        ec = o.error;
        return o.reading.value_or(Reading{});
    }

    // The about fields (A, then B until END) and the information fields of
    // level 2 (I, then N): errc::unrecognised from a level-1 scale.
    std::vector<Field> about() { return fields(Command::about); }
    std::vector<Field> about(std::error_code& ec) { return fields(Command::about, ec); }
    std::vector<Field> information() { return fields(Command::information); }
    std::vector<Field> information(std::error_code& ec) { return fields(Command::information, ec); }

    std::chrono::milliseconds within() const noexcept { return within_; }

private:
    static std::string request_name(Command command) {
        return command == Command::stop ? "ESC" : detail::quoted(std::string(1, static_cast<char>(command)));
    }

    // Why the field list failed, from the last answer it got.
    static std::error_code field_error(const std::optional<std::string>& last) {
        if (!last) return errc::no_answer;
        const Parsed<Reply> reply = parse_reply(*last);
        if (!reply) return errc::malformed;
        if (reply->kind == ReplyKind::unrecognised) return errc::unrecognised;
        if (reply->kind == ReplyKind::communication_error) return errc::communication_error;
        return errc::unexpected;
    }

    std::vector<Field> fields(Command first) {
        std::optional<std::string> last;
        const auto ask = [&](const std::string& line) {
            last.reset();
            if (auto received = client_.ask(line, Whole::until("\r"), within_)) last = std::move(received->data);
            return last;
        };
        Parsed<std::vector<Field>> got = ask_fields(ask, first);
        if (!got) throw Error(field_error(last), request_name(first) + " and the next: " + got.error, std::nullopt, last.value_or(std::string()));
        return std::move(*got.value);
    }
    std::vector<Field> fields(Command first, std::error_code& ec) {
        ec.clear();
        std::optional<std::string> last;
        const auto ask = [&](const std::string& line) -> std::optional<std::string> {
            last.reset();
            if (ec) return std::nullopt;
            if (auto received = client_.ask(line, Whole::until("\r"), within_, {}, ec)) last = std::move(received->data);
            return last;
        };
        Parsed<std::vector<Field>> got = ask_fields(ask, first);
        if (ec) return {};
        if (!got) {
            ec = field_error(last);
            return {};
        }
        return std::move(*got.value);
    }

    Client& client_;
    std::chrono::milliseconds within_;
};

}  // namespace sma
}  // namespace vemtcpip

#endif  // VEMTCPIP_SMA_HPP
