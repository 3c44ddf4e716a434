// Scales played by a process of their own, so that what they do (their
// accept and receive threads, their echoes) costs the measured process
// nothing: a benchmark's processor figure is then the host's and the
// library's alone, or the raw baseline's alone.
//
// The measuring process tells the scales what to do over a socket pair, with
// one small write a command; both sides of a benchmark pay that the same.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kit/scale.h"

namespace vembench {

class RemoteScales {
public:
    // One listening scale per address, with that behaviour; keeps no bytes.
    // Call while the process has no threads of its own (it forks).
    RemoteScales(const std::vector<std::string>& addresses, vemkit::Behaviour behaviour) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
        std::fflush(stdout);
        child_ = fork();
        if (child_ < 0) Fail("fork");
        if (child_ == 0) {
            close(pair[0]);
            Serve(pair[1], addresses, behaviour);
            _exit(0);
        }
        close(pair[1]);
        control_ = pair[0];
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            uint16_t port = 0;
            if (!ReadAll(control_, &port, sizeof port) || port == 0) Fail("a scale did not listen");
            ports_.push_back(port);
        }
    }
    ~RemoteScales() {
        close(control_);  // the scales end when their control socket closes
        int status = 0;
        if (waitpid(child_, &status, 0) < 0) kill(child_, SIGKILL);
    }
    RemoteScales(const RemoteScales&) = delete;
    RemoteScales& operator=(const RemoteScales&) = delete;

    uint16_t Port(std::size_t scale) const { return ports_[scale]; }

    // The scale sends bytes on its latest connection; returns once asked.
    void Send(std::size_t scale, const std::string& bytes) { Command(kSend, scale, bytes.size(), bytes); }
    // The scale sends count bytes of 'S' at once.
    void SendStream(std::size_t scale, std::size_t count) { Command(kStream, scale, count, {}); }
    // Waits up to five seconds until the scale has accepted count connections.
    bool WaitForAccepted(std::size_t scale, int count) {
        Command(kAwaitAccepted, scale, static_cast<uint32_t>(count), {});
        char answer = 0;
        return ReadAll(control_, &answer, 1) && answer == 1;
    }

private:
    enum : uint8_t { kSend, kStream, kAwaitAccepted };
    struct Header {
        uint8_t op;
        uint8_t scale;
        uint32_t length;
    };

    [[noreturn]] static void Fail(const char* what) {
        std::perror(what);
        std::exit(1);
    }
    static bool ReadAll(int fd, void* to, std::size_t count) {
        auto* bytes = static_cast<char*>(to);
        while (count > 0) {
            const ssize_t got = read(fd, bytes, count);
            if (got <= 0) return false;
            bytes += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }
    static bool WriteAll(int fd, const void* from, std::size_t count) {
        const auto* bytes = static_cast<const char*>(from);
        while (count > 0) {
            const ssize_t put = write(fd, bytes, count);
            if (put <= 0) return false;
            bytes += put;
            count -= static_cast<std::size_t>(put);
        }
        return true;
    }

    void Command(uint8_t op, std::size_t scale, std::size_t length, const std::string& payload) {
        const Header header{op, static_cast<uint8_t>(scale), static_cast<uint32_t>(length)};
        std::string message(reinterpret_cast<const char*>(&header), sizeof header);
        message += payload;
        if (!WriteAll(control_, message.data(), message.size())) Fail("the scales' process is gone");
    }

    static void Serve(int control, const std::vector<std::string>& addresses, vemkit::Behaviour behaviour) {
        std::vector<std::unique_ptr<vemkit::ScriptedScale>> scales;
        for (const std::string& address : addresses) {
            vemkit::ScaleOptions options;
            options.script.behaviour = behaviour;
            options.keptBytes = 0;
            scales.push_back(vemkit::ScriptedScale::Listen(address, 0, false, options));
            const uint16_t port = scales.back() ? scales.back()->Port() : 0;
            if (!WriteAll(control, &port, sizeof port)) return;
        }
        for (Header header{}; ReadAll(control, &header, sizeof header);) {
            if (header.scale >= scales.size() || !scales[header.scale]) return;
            vemkit::ScriptedScale& scale = *scales[header.scale];
            if (header.op == kSend) {
                std::string bytes(header.length, '\0');
                if (!ReadAll(control, bytes.data(), bytes.size())) return;
                scale.Send(bytes);
            } else if (header.op == kStream) {
                scale.Send(std::string(header.length, 'S'));
            } else {
                const char answer =
                    scale.WaitForAccepted(static_cast<int>(header.length), std::chrono::seconds(5)) ? 1 : 0;
                if (!WriteAll(control, &answer, 1)) return;
            }
        }
    }

    pid_t child_ = -1;
    int control_ = -1;
    std::vector<uint16_t> ports_;
};

}  // namespace vembench
