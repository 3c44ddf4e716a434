// The other file of that program, with the endpoint table's default size.
#include "vemtcpip.hpp"

int OpenAndCount();

int main() {
    vemtcpip::Library lib;
    return OpenAndCount() == 1 && lib.socket_count() == 0 ? 0 : 1;
}
