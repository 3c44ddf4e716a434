#include "control.h"

#include <winsock2.h>

#include <cstdlib>
#include <sstream>

bool Control::Open(uint16_t port) {
    const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, 0);
    if (handle == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(handle);
        return false;
    }
    // No request waits longer than the Linux side's own deadlines.
    const DWORD limitMs = 60000;
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
    socket_ = handle;
    return true;
}

std::vector<std::string> Control::Call(const std::string& request) {
    const SOCKET handle = static_cast<SOCKET>(socket_);
    const std::string line = request + "\n";
    if (::send(handle, line.data(), static_cast<int>(line.size()), 0) != static_cast<int>(line.size())) return {};
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::istringstream words(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            std::vector<std::string> answer;
            for (std::string word; words >> word;) answer.push_back(word);
            return answer;
        }
        char chunk[4096];
        const int received = ::recv(handle, chunk, sizeof chunk, 0);
        if (received <= 0) return {};
        pending_.append(chunk, static_cast<std::size_t>(received));
    }
}
