// The shop file: the scales of a shop by name, so that a technician types
// "counter-2" rather than its address. TOML, read with toml++:
//
//   [scale.counter-2]
//   address = "192.168.1.22"
//   port = 4001
//   timeout = 1000     # answer time-out in ms (default 1000)
//   retries = 3        # re-sends before "Retry Over" (default 3)
//   notes = "deli, left of the till"
//   protocol = "sma"   # it speaks the SMA scale protocol (weigh, watch --sma)
//   until = "\r\n"     # its answer is whole up to this (or until_hex = "0d 0a")
//   quiet = 300        # or once no byte came for this many ms
//   expect = "^ST,"    # and must hold a match of this (as --expect)
//
// Found at --shop FILE, else $VEMTCP_SHOP, else
// $XDG_CONFIG_HOME/vemtcp/shop.toml (~/.config/vemtcp/shop.toml).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vemtcp {

struct ShopScale {
    std::string name;
    std::string address;
    uint16_t port = 0;
    unsigned timeout = 1000;
    unsigned retries = 3;
    std::string notes;
    bool sma = false;
    std::string until;   // bytes; empty: none
    unsigned quiet = 0;  // ms; 0: none
    std::string expect;  // checked as a regular expression when read

    std::string Target() const { return address + ":" + std::to_string(port); }
};

// The file named on the command line (empty: the default places).
void SetShopPath(std::string path);
std::string ShopPath();

// The scales of the file in its order, read once; false, with *error set to
// what is wrong and where, when it cannot be read or is not a valid shop file.
bool ShopScales(const std::vector<ShopScale>** scales, std::string* error);

// False, with the error line written, when the shop file is there (or was
// named with --shop) and cannot be read or is not valid: every command that
// may read it refuses such a file, whether its targets are names or not.
// Two names for one address and port are warned of when it is read.
bool ShopFileSound();

// A name as a shop file gives one: a letter first, then letters, digits,
// '-' and '_' (never an address, which starts with a digit).
bool IsScaleName(const std::string& text);

// A scale's name with a port of its own, "deli-1:4002": the name, else empty.
std::string NamePart(const std::string& text);

// Replaces a scale's name in text by its "address:port" ("NAME:PORT": that
// port instead of the file's); anything else is left as it is. False, with
// the error line written for the argument `what`, when the name is not in
// the shop file. found (may be null): the scale.
bool ResolveScale(std::string& text, const std::string& what, const ShopScale** found = nullptr);

// The shop file's name for the scale at address:port (port 0: the first at
// the address), so that output names a scale wherever it appears; empty when
// none is, or no shop file can be read (nothing asked for one by name then).
std::string ShopNameOf(const std::string& address, uint16_t port);

// "NAME (address:port)" where the shop file names the scale, else "address:port".
std::string Described(const std::string& address, uint16_t port, bool hasPort = true);

}  // namespace vemtcp
