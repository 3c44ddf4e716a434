// CBSDServerSocket: the server endpoint, a listener and the scales it accepted.
//
// Threads that meet here: host threads (through the manager), the accept
// thread and one receive thread per peer. The record copy keeps its own lock;
// the peer table and the records' sockets and
// threads by m_peerMutex; the listener itself (its socket and accept thread)
// by m_listenerMutex, which serialises listen, stop and forced end. No lock is
// held while the host is called, and m_peerMutex is never held while a thread
// waits for another.
//
// The object must be owned by a std::shared_ptr (the manager makes it with
// std::make_shared): each worker thread holds one, so a server whose thread
// outlives a bounded wait is freed only when that thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/bsd_socket_base.h"
#include "endpoint/endpoint_record.h"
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

    int GetConnected(int index, const std::string& key, int commType);
    int GetConnected(int commType) override { return GetConnected(0, "", commType); }
    int JProcListen(int unused);
    int JProcDisconnect(const std::string& key, int commType, int unused);
    int JProcSendData(DATA_INFO data) override;
    int Connect() override { return JProcListen(0); }
    int Disconnect(const std::string& key, int commType) override { return JProcDisconnect(key, commType, 0); }
    int TerminateThreads();
    int RemovePeers(const std::string& key, int commType);

    void BeginRetire(Leaving why, Threads& threads) override;
    bool FinishRetire(Leaving why, int step, Threads& threads) override;

    // Key rules: upper-cased, then trimmed; "ALL" names every peer.
    int ClosePeer(const std::string& key);
    int DeletePeer(const std::string& key);

    // Records in the peer table, closed ones included (at most
    // kMaxClosedPeers of those: the oldest closed ones give way first).
    int PeerCount();
    static constexpr std::size_t kMaxClosedPeers = 1024;

private:
    int WakeUpAccept();
    void AcceptThreadProc(const platform::SocketPtr& listener);
    void PeerRecvThreadProc(const PeerPtr& peer, const platform::SocketPtr& socket);
    // A receive thread's last act once its scale closed (or the connection
    // failed): the record is closed and counted among the closed ones kept,
    // and the threads that ended before it are joined, so that ended threads
    // never pile up while scales come and go. A peer closed here needs none
    // of it: its closer does that.
    void EndPeerThread(const PeerPtr& peer);
    void DeliverReceived(const PEER_INFO& peer, char* data, int length);

    // Enters an accepted connection as a peer and starts its thread; false
    // when it was dropped instead (listener already shut down, no thread).
    bool EnterPeer(const PeerPtr& peer, const platform::SocketPtr& listener);
    // Takes the peer under key out of the table, closes it and waits a
    // bounded time for its thread, outside the lock.
    void RetirePeer(const std::string& key);
    // Under m_peerMutex: clears the run flag, then shuts the socket down.
    static void ClosePeerLocked(PEER_INFO& peer);
    // Under m_peerMutex: takes a record out of the table, closed.
    PeerPtr TakeOutLocked(std::map<std::string, PeerPtr>::iterator at);
    // Under m_peerMutex: counts a closed record in the table among the
    // closed ones kept, and lets the oldest go beyond kMaxClosedPeers.
    void KeepClosedLocked(const PeerPtr& peer);
    // One bounded wait for the receive threads of records out of the table.
    static void WaitForPeerThreads(const std::vector<platform::ThreadPtr>& threads);
    // Ends the accept thread: run flag cleared, up to graceMs for it to see
    // that, then the listening socket shut down and a short wait more; a
    // thread still in a host callback is let go (it holds the server itself).
    void EndAcceptThread(int graceMs);

    std::mutex m_listenerMutex;
    // Set once, under m_listenerMutex, as the server is retired: it never
    // listens again, and its accept thread enters nothing more.
    std::atomic<bool> m_retired{false};
    std::atomic<int32_t> m_iAcceptThreadRun{0};
    std::atomic<int32_t> m_iListening{0};
    platform::SocketPtr m_hSocket;
    platform::ThreadPtr m_pAcceptThread;

    std::mutex m_peerMutex;
    std::map<std::string, PeerPtr> m_mapPeer;
    // The closed records in m_mapPeer, oldest first: closedOrder -> key.
    std::map<uint64_t, std::string> m_closedPeers;
    uint64_t m_lastClosedOrder = 0;
    // Receive threads that have ended (or are about to), for the next one
    // to end, or the removal of all peers, to join; m_joiningEnded while one
    // ending thread does. m_closingThreads: threads of closed records let go
    // from the table, which may still be on their way out.
    std::vector<platform::ThreadPtr> m_endedThreads;
    std::vector<platform::ThreadPtr> m_closingThreads;
    bool m_joiningEnded = false;
};

}  // namespace vem
