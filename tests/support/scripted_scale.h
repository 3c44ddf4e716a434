// A scripted scale on loopback: listens (or connects to a server endpoint),
// records every byte it gets, and answers, stays silent, answers late,
// trickles, closes or resets on cue, as the test sets it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace vemtest {

enum class Behaviour {
    Silent,          // records and never answers
    Answer,          // sends the answer after every block it receives
    Echo,            // sends every block back
    AnswerLate,      // the answer, after the delay
    Trickle,         // the answer one byte at a time, the delay between bytes
    CloseOnReceive,  // closes the connection when data arrives
    ResetOnReceive,  // resets the connection (RST) when data arrives
};

struct Arrival {
    Clock::time_point time;
    std::string bytes;
};

class ScriptedScale {
public:
    // A scale listening on address; port 0 takes an ephemeral port. With
    // datagram true it is a UDP scale that answers each datagram's sender.
    static std::unique_ptr<ScriptedScale> Listen(const std::string& address = "127.0.0.1", uint16_t port = 0,
                                                 bool datagram = false);
    // A scale that connects from the address `from` (any of 127.0.0.0/8) to a
    // listening server endpoint. Null when the connection cannot be made.
    static std::unique_ptr<ScriptedScale> ConnectTo(const std::string& address, uint16_t port,
                                                    const std::string& from = "127.0.0.1");
    ~ScriptedScale();

    ScriptedScale(const ScriptedScale&) = delete;
    ScriptedScale& operator=(const ScriptedScale&) = delete;

    std::string Address() const { return address_; }
    // The listening port, or for a connecting scale its own local port.
    uint16_t Port() const { return port_; }

    void SetBehaviour(Behaviour behaviour, std::string answer = {}, Ms delay = 0ms);
    // A scale that reads slowly: at most bytes per read, and a pause after
    // each, so that a large send blocks in the library while it reads.
    void SetReadPace(std::size_t bytes, Ms pause);

    // Everything received, over all connections, in order of arrival.
    std::string Received() const;
    std::vector<Arrival> Arrivals() const;
    std::size_t ReceivedSize() const;
    bool WaitForReceived(std::size_t bytes, Ms timeout) const;

    int Accepted() const;     // connections accepted (or 1 for a connecting scale)
    int Ended() const;        // connections that the library closed
    bool WaitForAccepted(int count, Ms timeout) const;
    bool WaitForEnded(int count, Ms timeout) const;

    // On the latest connection: send bytes, close it in order, or reset it.
    bool Send(const std::string& bytes);
    void Close();
    void Reset();

private:
    struct Connection;
    ScriptedScale() = default;
    void AcceptLoop();
    void ServeConnection(const std::shared_ptr<Connection>& connection);
    void ServeDatagrams();
    void Record(const std::string& bytes);
    void React(const std::shared_ptr<Connection>& connection, const std::string& bytes);

    std::string address_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    bool datagram_ = false;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Behaviour behaviour_ = Behaviour::Silent;
    std::string answer_;
    Ms delay_{0};
    std::size_t read_bytes_ = 0;  // 0: as much as one read gives
    Ms read_pause_{0};
    std::vector<Arrival> arrivals_;
    std::size_t received_size_ = 0;
    int accepted_ = 0;
    int ended_ = 0;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
};

// A listener whose accept queue is full: a connection attempt to it hangs, as
// to a host that never answers.
class SilentHost {
public:
    explicit SilentHost(const std::string& address = "127.0.0.1");
    ~SilentHost();
    uint16_t Port() const { return port_; }
    std::string Address() const { return address_; }

private:
    std::string address_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::vector<int> fillers_;
};

// A port that was free a moment ago, for a server endpoint to listen on: the
// endpoint refuses port 0, so the test takes one the system handed out.
uint16_t FreePort(const std::string& address = "127.0.0.1");

// A port where nothing listens: bound but not listening, so a connection is
// refused, and no other test can take the port meanwhile.
class ClosedPort {
public:
    explicit ClosedPort(const std::string& address = "127.0.0.1");
    ~ClosedPort();
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vemtest
