// One file of a program that opens endpoints through vemtcpip.hpp, built
// with the endpoint table's size that the build gives it.
#include "vemtcpip.hpp"

int OpenAndCount();

int OpenAndCount() {
    vemtcpip::Library lib;
    std::error_code ec;
    vemtcpip::Server server = lib.server("127.0.0.1", 0, {}, ec);
    return ec ? -1 : lib.socket_count();
}
