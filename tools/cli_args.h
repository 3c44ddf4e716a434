// What the commands take from the command line: dotted IPv4 addresses, ports,
// ADDRESS[:PORT] targets and hex data, checked strictly so that a mistyped
// argument is refused with its name rather than sent somewhere unexpected.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemtcp {

struct Target {
    std::string address;
    uint16_t port = 0;
    bool hasPort = false;

    std::string Text() const;  // "address:port", or the address alone
};

// Dotted IPv4 only, as the library reads it: four decimal parts 0 to 255,
// a leading zero decimal ("010" is 10).
bool IsDottedIpv4(const std::string& text);

// An empty text when `text` is a valid target or a scale's name (see
// shop.h), otherwise what is wrong.
// portRequired: "ADDRESS:PORT" rather than "ADDRESS[:PORT]"; lowestPort is
// 0 where the tool picks a free port itself, else 1.
std::string CheckTarget(const std::string& text, bool portRequired, unsigned lowestPort);
Target ParseTarget(const std::string& text);  // only after CheckTarget passed

// A range of addresses with one port, "A.B.C.D/N:PORT" (a CIDR block, every
// address of it) or "A.B.C.D-E:PORT" (the last part from D to E). At most a
// /16, 65536 addresses. An empty text when it is valid, else what is wrong;
// the addresses in order into targets.
constexpr std::size_t kLargestRange = 65536;
std::string ParseRange(const std::string& text, std::vector<Target>* targets = nullptr);
// Ports as a technician lists them: "4001", "4001,5001,9100", "4001-4003",
// or these joined by commas, 1 to 65535 each. An empty text when valid,
// else what is wrong; the ports in the order given, each once, into ports.
std::string ParsePorts(const std::string& text, std::vector<uint16_t>* ports = nullptr);
// "4001-4003,9100": ports as ParsePorts reads them, runs of three or more joined.
std::string PortsText(const std::vector<uint16_t>& ports);

// Whether text is meant as a range rather than one address.
bool LooksLikeRange(const std::string& text);

// Hex data: pairs of hex digits, blanks, colons and dashes between them allowed.
std::optional<std::string> ParseHex(const std::string& text);
// Text data with the escapes a scale's protocol needs: \r \n \t \0 \\ and
// \xNN; any other backslash is refused rather than guessed at.
std::optional<std::string> ParseEscapes(const std::string& text);

// An argument as bytes, in place: hex digits when hex, else text with
// escapes; false, with the error line written for the option `name`, when
// it is neither.
bool DecodeData(bool hex, const char* name, std::string& text);

// As DecodeData, but "-" takes the bytes from standard input and "@FILE"
// from FILE, as they are (hex text with hex).
bool ReadData(bool hex, const char* name, std::string& text);

// CLI11 validators built on the checks above.
CLI::Validator TargetValidator(bool portRequired, unsigned lowestPort);
CLI::Validator AddressValidator();
// A whole number from lowest to highest; the help says the range in words,
// not CLI11's "INT in [1 - 100]".
CLI::Validator Within(long lowest, long highest);

// The one ADDRESS:PORT a command takes, checked as CheckTarget does.
CLI::Option* AddTargetArgument(CLI::App* command, std::string& target, const std::string& description,
                               unsigned lowestPort);
// "--answer TEXT": every block answered with TEXT.
CLI::Option* AddAnswerOption(CLI::App* command, std::string& answer);

}  // namespace vemtcp
