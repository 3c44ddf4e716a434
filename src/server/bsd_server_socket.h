// CBSDServerSocket: the server endpoint, a listener and the scales it accepted.
//
// Threads that meet here: host threads (through the manager), the accept
// thread and one receive thread per peer. Two locks, never held together and
// never held while the host is called or while a thread waits for another:
// m_listenerMutex for the listener itself (its socket and accept thread; a
// stop under way keeps listen, stop and forced end waiting on m_listenerFree
// rather than on the lock), and m_peerMutex for the peer table and the
// records' sockets and threads. docs/concurrency.md gives the whole picture.
//
// The object must be owned by a std::shared_ptr (the manager makes it with
// std::make_shared): each worker thread holds one, so a server whose thread
// outlives a bounded wait is freed only when that thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/bsd_socket_base.h"
#include "endpoint/endpoint_record.h"
#include "platform/mutex.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "server/peer_info.h"
#include "vemtcpip.h"

namespace vem {

class CBSDServerSocket : public CBSDSocketBase, public std::enable_shared_from_this<CBSDServerSocket> {
public:
    CBSDServerSocket();
    ~CBSDServerSocket() override;

    CBSDServerSocket(const CBSDServerSocket&) = delete;
    CBSDServerSocket& operator=(const CBSDServerSocket&) = delete;

    int GetConnected(int commType) override;
    int ConnectionState() override;
    // A scale's end is not reported for a server's scales: 0.
    int SetCloseReport(bool) override { return 0; }
    int JProcListen() VEM_EXCLUDES(m_listenerMutex);
    // Its waits hold neither lock.
    int JProcDisconnect(const std::string& key, int commType, int unused) VEM_EXCLUDES(m_listenerMutex, m_peerMutex);
    int JProcSendData(DATA_INFO data) override VEM_EXCLUDES(m_peerMutex);
    int Connect() override { return JProcListen(); }
    int Disconnect(const std::string& key, int commType) override { return JProcDisconnect(key, commType, 0); }
    int TerminateThreads() VEM_EXCLUDES(m_listenerMutex, m_peerMutex);
    int RemovePeers(const std::string& key, int commType) VEM_EXCLUDES(m_listenerMutex, m_peerMutex);

    void BeginRetire(Leaving why, Threads& threads) override;
    bool FinishRetire(Leaving why, int step, Threads& threads) override;

    // Key rules: upper-cased, then trimmed; "ALL" names every peer.
    int ClosePeer(const std::string& key) VEM_EXCLUDES(m_peerMutex);
    // Waits for the peers' threads, holding neither lock.
    int DeletePeer(const std::string& key) VEM_EXCLUDES(m_listenerMutex, m_peerMutex);

    // Records in the peer table, closed ones included (at most
    // kMaxClosedPeers of those: the oldest closed ones give way first).
    int PeerCount() VEM_EXCLUDES(m_peerMutex);
    static constexpr std::size_t kMaxClosedPeers = 1024;

private:
    int WakeUpAccept() VEM_EXCLUDES(m_listenerMutex, m_peerMutex);
    // A bind, a listen or the accept thread's start that failed, with the
    // system's reason, for a host's developer reading the debug output.
    static void LogListenFailure(const char* step, const RecordView& record, const platform::SocketError& error);
    void AcceptThreadProc(const platform::SocketPtr& listener);
    void PeerRecvThreadProc(const PeerPtr& peer, const platform::SocketPtr& socket);
    // A receive thread's last act once its scale closed (or the connection
    // failed): the record is closed and counted among the closed ones kept,
    // and the thread lets go of itself (the platform reaps it). A peer closed
    // here needs none of it: its closer does that.
    void EndPeerThread(const PeerPtr& peer) VEM_EXCLUDES(m_peerMutex);
    void DeliverReceived(const PEER_INFO& peer, char* data, int length);

    // Enters an accepted connection as a peer and starts its thread, in one
    // pass of the table: a peer from the same address is retired on the way
    // (closed, its thread left to end by itself). False when the connection
    // was dropped instead (listener already shut down, no thread).
    bool EnterPeer(const PeerPtr& peer, const platform::SocketPtr& listener) VEM_EXCLUDES(m_peerMutex);
    // Clears the run flag, then shuts the socket down.
    static void ClosePeerLocked(PEER_INFO& peer);
    // Takes a record out of the table, closed.
    PeerPtr TakeOutLocked(std::map<std::string, PeerPtr>::iterator at) VEM_REQUIRES(m_peerMutex);
    // Counts a closed record in the table among the closed ones kept, and
    // lets the oldest go beyond kMaxClosedPeers.
    void KeepClosedLocked(const PeerPtr& peer) VEM_REQUIRES(m_peerMutex);
    // A thread of a record let go from the table, for the removal of all
    // peers to wait for; those that have ended meanwhile go to the reaper.
    void KeepLeavingLocked(platform::ThreadPtr thread) VEM_REQUIRES(m_peerMutex);
    // Waits until no stop is under way, then holds the listener lock.
    void AwaitListenerLocked() VEM_REQUIRES(m_listenerMutex);
    // Ends the accept thread: run flag cleared, up to graceMs for it to see
    // that, then the listening socket shut down and a short wait more; a
    // thread still in a host callback is let go (it holds the server itself).
    void EndAcceptThread(const platform::ThreadPtr& thread, const platform::SocketPtr& listener, int graceMs)
        VEM_EXCLUDES(m_listenerMutex, m_peerMutex);

    platform::Mutex m_listenerMutex;
    // Set while a stop runs its waits without the lock.
    bool m_stopping VEM_GUARDED_BY(m_listenerMutex) = false;
    platform::CondVar m_listenerFree;
    // Set once, under m_listenerMutex, as the server is retired: it never
    // listens again, and its accept thread enters nothing more.
    std::atomic<bool> m_retired{false};
    std::atomic<int32_t> m_iAcceptThreadRun{0};
    std::atomic<int32_t> m_iListening{0};
    platform::SocketPtr m_hSocket VEM_GUARDED_BY(m_listenerMutex);
    platform::ThreadPtr m_pAcceptThread VEM_GUARDED_BY(m_listenerMutex);

    // Also guards each record's hSocket, pRecvThread and closedOrder
    // (PEER_INFO), which the analysis cannot tie to it.
    platform::Mutex m_peerMutex;
    std::map<std::string, PeerPtr> m_mapPeer VEM_GUARDED_BY(m_peerMutex);
    // The closed records in m_mapPeer, oldest first: closedOrder -> key.
    std::map<uint64_t, std::string> m_closedPeers VEM_GUARDED_BY(m_peerMutex);
    uint64_t m_lastClosedOrder VEM_GUARDED_BY(m_peerMutex) = 0;
    // Threads of records let go from the table (retired by a reconnect, or
    // the oldest closed ones), which may still be on their way out: the
    // removal of all peers waits for them, so that nothing of the server
    // still runs once it has been emptied.
    std::vector<platform::ThreadPtr> m_leavingThreads VEM_GUARDED_BY(m_peerMutex);
};

}  // namespace vem
