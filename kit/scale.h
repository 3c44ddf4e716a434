// A scripted scale on loopback (or on a technician's address): it listens,
// or connects to a server endpoint, records every byte it gets, and answers,
// stays silent, answers late, trickles, closes or resets on cue. The tests,
// the tool's `scale` command and demo, and the Windows test's driver all
// play their scales with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vemkit {

enum class Behaviour {
    Silent,          // records and never answers
    Answer,          // sends the answer after every block it receives
    Echo,            // sends every block back
    AnswerLate,      // the answer, after the delay
    Trickle,         // the answer one byte at a time, the delay between bytes
    CloseOnReceive,  // closes the connection when data arrives
    ResetOnReceive,  // resets the connection (RST) when data arrives
};

// The behaviour of that name ("Silent", "AnswerLate", ...), for scripts that
// name behaviours in text.
std::optional<Behaviour> BehaviourNamed(std::string_view name);

// What a scale does with what it gets. A datagram scale only answers or
// echoes; every other behaviour keeps it silent.
struct Script {
    Behaviour behaviour = Behaviour::Silent;
    std::string answer;                  // Answer, AnswerLate, Trickle
    std::chrono::milliseconds delay{0};  // AnswerLate: before the answer; Trickle: between its bytes
    std::string greeting;                // sent on every new connection, before anything is received
    int closeAfter = 0;                  // closes a connection after its N-th block, once that is answered; 0 never
    // A scale that reads slowly: at most readBytes at a time (0: a whole
    // block), and a pause after each read, so that a large send blocks in
    // the library while the scale reads it.
    std::size_t readBytes = 0;
    std::chrono::milliseconds readPause{0};
    // A scale that starts reading late: bytes that come after a quiet spell
    // (20 ms with nothing to read, or a new connection) wait this long
    // before it reads them.
    std::chrono::milliseconds readDelay{0};
    // An answer in two blocks (Answer, AnswerLate): its first splitAt bytes,
    // then the rest after splitPause. 0: one block.
    std::size_t splitAt = 0;
    std::chrono::milliseconds splitPause{0};
};

struct Arrival {
    std::chrono::steady_clock::time_point time;
    std::string bytes;
};

// What a scale has seen so far.
struct ScaleStats {
    std::vector<Arrival> arrivals;  // over all connections, in order, up to the kept bytes
    std::size_t receivedBytes = 0;  // all of them, kept or not
    int connections = 0;            // accepted, or 1 for a connecting scale
    int ended = 0;                  // connections that are over, by either side

    std::string Received() const;   // the kept bytes, joined
};

class ScriptedScale;

// One thing a scale did, told as it happens on the scale's threads. Nothing
// is told once the scale is being destroyed.
struct ScaleNote {
    enum class Kind {
        Listening,  // detail empty
        Connected,  // detail "from PEER" (accepted) or "to PEER" (connected out)
        Received,   // bytes
        Sent,       // bytes
        Closed,     // detail: by whom ("by the other side", "by the scale after 2 blocks")
        Failed,     // detail: what failed, with the system's error; the connection is over
    };
    Kind kind;
    const ScriptedScale& scale;
    std::string peer;  // "address:port" of the other side; empty for Listening
    std::string detail;
    const std::string* bytes = nullptr;
};

struct ScaleOptions {
    Script script;
    // The largest TCP segment the scale takes (TCP_MAXSEG); 0 for the
    // system's. 1460 plays a scale on Ethernet: the host's system then gives
    // the connection send buffers as small as on a real network, not
    // loopback's megabytes, and a large send waits for the scale many times.
    int segmentBytes = 0;
    std::size_t keptBytes = std::numeric_limits<std::size_t>::max();  // for a scale that runs for hours
    std::function<void(const ScaleNote&)> onNote;
    std::function<void()> onChange;  // on the scale's threads, after its stats changed, no lock held
};

class ScriptedScale {
public:
    // A scale listening on address; port 0 takes an ephemeral port. With
    // datagram true it is a UDP scale that answers each datagram's sender.
    // Null when it cannot listen, and then *error (when given) says why.
    static std::unique_ptr<ScriptedScale> Listen(const std::string& address = "127.0.0.1", uint16_t port = 0,
                                                 bool datagram = false, ScaleOptions options = {},
                                                 std::string* error = nullptr);
    // A scale that connects from the address `from` (empty: any) to a server
    // endpoint at address:port, within five seconds. Null when the
    // connection cannot be made, and then *error (when given) says why.
    static std::unique_ptr<ScriptedScale> ConnectTo(const std::string& address, uint16_t port,
                                                    const std::string& from = "127.0.0.1", ScaleOptions options = {},
                                                    std::string* error = nullptr);
    ~ScriptedScale();

    ScriptedScale(const ScriptedScale&) = delete;
    ScriptedScale& operator=(const ScriptedScale&) = delete;

    std::string Address() const { return address_; }
    // The listening port, or for a connecting scale its own local port.
    uint16_t Port() const { return port_; }
    bool Datagram() const { return datagram_; }

    // The reply to what comes next; the greeting and closeAfter stay.
    void SetBehaviour(Behaviour behaviour, std::string answer = {},
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    ScaleStats Stats() const;
    // Waits until pred holds over the stats, or the timeout passes.
    bool WaitFor(const std::function<bool(const ScaleStats&)>& pred, std::chrono::milliseconds timeout) const;

    std::string Received() const;
    std::vector<Arrival> Arrivals() const;
    std::size_t ReceivedSize() const;
    bool WaitForReceived(std::size_t bytes, std::chrono::milliseconds timeout) const;

    int Accepted() const;  // connections accepted (or 1 for a connecting scale)
    int Ended() const;     // connections that are over, by either side
    bool WaitForAccepted(int count, std::chrono::milliseconds timeout) const;
    bool WaitForEnded(int count, std::chrono::milliseconds timeout) const;

    // On the latest connection: send bytes, close it in order, or reset it.
    // peer: send on that connection instead ("address:port", as notes name it).
    bool Send(const std::string& bytes, const std::string& peer = {});
    void Close();
    void Reset();

private:
    struct Connection;
    explicit ScriptedScale(ScaleOptions options);
    void AcceptLoop();
    void StartConnection(int fd, std::string peer, const char* how);
    void ServeConnection(const std::shared_ptr<Connection>& connection);
    void ServeDatagrams();
    // Joins and closes the connections that are over.
    void ReapFinished();
    // False when the connection is over: it failed, or the scale closed it.
    bool React(Connection& connection, const std::string& bytes, const Script& script);
    bool SendAll(Connection& connection, const std::string& bytes);
    bool SendAnswer(Connection& connection, const Script& script);
    void Record(const std::string& bytes);
    void CountEnded();
    void Note(ScaleNote::Kind kind, const std::string& peer, const std::string& detail = {},
              const std::string* bytes = nullptr) const;
    Script CurrentScript() const;

    const std::size_t kept_bytes_;
    const std::function<void(const ScaleNote&)> on_note_;
    const std::function<void()> on_change_;
    std::string address_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;  // the listening (or datagram) socket
    bool datagram_ = false;
    std::atomic<bool> stop_{false};
    std::thread loop_;  // accepts, or serves the datagrams

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    ScaleStats stats_;
    std::size_t kept_ = 0;  // bytes in stats_.arrivals
    std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace vemkit
