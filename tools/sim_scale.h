// A simulated scale on plain POSIX sockets: it listens (or connects to a
// server endpoint), prints what it receives and answers as told. The demo
// runs three of them inside the process; `vemtcp scale` runs one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printer.h"

namespace vemtcp {

struct ScaleBehaviour {
    enum class Reply { Echo, Answer, Silent };
    Reply reply = Reply::Echo;
    std::string answer;    // for Reply::Answer
    int closeAfter = 0;    // the scale closes a connection after this many blocks; 0 never
    std::string greeting;  // sent on every new connection, before anything is received
    std::function<void()> onChange;  // called on the scale's threads after its stats change
};

// What a scale has seen so far.
struct ScaleStats {
    std::string received;  // the first kKeptBytes bytes received, over all connections
    std::size_t receivedBytes = 0;
    int connections = 0;   // connections made or accepted
    int ended = 0;         // connections that are over, by either side
};

class SimScale {
public:
    static constexpr std::size_t kKeptBytes = 64 * 1024;

    // A scale listening on address:port (port 0: one the system picks), on
    // TCP, or on UDP answering each datagram's sender.
    static std::unique_ptr<SimScale> Listen(const std::string& address, uint16_t port, bool datagram,
                                            ScaleBehaviour behaviour, Printer* printer, std::string& error);
    // A scale that connects from the address `from` (empty: any) to a server
    // endpoint at address:port, within five seconds.
    static std::unique_ptr<SimScale> ConnectTo(const std::string& address, uint16_t port, const std::string& from,
                                               ScaleBehaviour behaviour, Printer* printer, std::string& error);
    ~SimScale();

    SimScale(const SimScale&) = delete;
    SimScale& operator=(const SimScale&) = delete;

    uint16_t Port() const { return port_; }  // listening port, or the own port of a connecting scale
    const std::string& Address() const { return address_; }
    std::string Label() const;

    ScaleStats Stats() const;
    bool WaitFor(const std::function<bool(const ScaleStats&)>& pred, std::chrono::milliseconds timeout) const;

private:
    struct Connection {
        int fd = -1;
        std::string peer;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    SimScale(ScaleBehaviour behaviour, Printer* printer);
    bool OpenStopPipe(std::string& error);
    void AcceptLoop();
    void StartConnection(int fd, std::string peer, const char* how);
    void Serve(Connection& connection);
    void ServeDatagrams();
    // Waits until fd is readable; false when the scale stops first.
    bool WaitReadable(int fd) const;
    bool SendAll(int fd, const std::string& bytes, const std::string& peer);
    void Note(const std::string& event, const std::string& detail, const std::string& peer, Tone tone,
              const std::string* bytes = nullptr);
    void Record(const std::string& bytes);
    void CountConnection(bool ended);
    void ReapFinished();

    const ScaleBehaviour behaviour_;
    Printer* const printer_;
    std::string address_;
    uint16_t port_ = 0;
    int socket_ = -1;  // the listening (or datagram) socket
    int stopRead_ = -1;
    int stopWrite_ = -1;
    std::thread loop_;

    std::mutex connectionsMutex_;
    std::vector<std::unique_ptr<Connection>> connections_;

    mutable std::mutex statsMutex_;
    mutable std::condition_variable statsChanged_;
    ScaleStats stats_;
};

}  // namespace vemtcp
