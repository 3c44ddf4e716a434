// The peers: the table, their receive threads, sending, closing and removing.
#include <cctype>
#include <utility>

#include "endpoint/host_calls.h"
#include "endpoint/record_text.h"
#include "platform/clock.h"
#include "platform/failure.h"
#include "server/bsd_server_socket.h"

namespace vem {

namespace {

// How long removing peers waits, all of them together, for their threads; a
// thread still inside the host's RecvProc is let go and frees its record itself.
constexpr int kPeerThreadWaitMs = 1000;

constexpr const char* kAllPeers = "ALL";

// Upper case first, then white space off both ends.
std::string NormalizeKey(const std::string& key) {
    std::string text = key;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

void CBSDServerSocket::ClosePeerLocked(PEER_INFO& peer) {
    // The flag first, so that the thread woken by the shut-down socket ends.
    peer.btRun = 0;
    if (peer.hSocket) {
        peer.hSocket->Shutdown();
        peer.hSocket.reset();
    }
}

int CBSDServerSocket::ClosePeer(const std::string& key) {
    const std::string normalized = NormalizeKey(key);
    platform::MutexLock lock(m_peerMutex);
    if (normalized == kAllPeers) {
        if (m_mapPeer.empty()) return 0;
        std::vector<PeerPtr> closing;
        for (auto& [address, peer] : m_mapPeer) {
            ClosePeerLocked(*peer);
            closing.push_back(peer);
        }
        // Counted among the closed ones now (keeping may let older ones go).
        for (const auto& peer : closing) {
            const auto found = m_mapPeer.find(peer->szPeerIP);
            if (found != m_mapPeer.end() && found->second == peer) KeepClosedLocked(peer);
        }
        return 1;
    }
    const auto found = m_mapPeer.find(normalized);
    if (found == m_mapPeer.end()) return 0;
    ClosePeerLocked(*found->second);
    KeepClosedLocked(found->second);
    return 1;
}

int CBSDServerSocket::DeletePeer(const std::string& key) {
    const std::string normalized = NormalizeKey(key);
    std::vector<PeerPtr> gone;
    std::vector<platform::ThreadPtr> threads;
    {
        platform::MutexLock lock(m_peerMutex);
        if (normalized == kAllPeers) {
            while (!m_mapPeer.empty()) gone.push_back(TakeOutLocked(m_mapPeer.begin()));
            // Let go from the table earlier and maybe still on their way out:
            // waited for here, so that nothing of the server still runs once
            // it has been emptied.
            threads.swap(m_leavingThreads);
        } else {
            const auto found = m_mapPeer.find(normalized);
            if (found == m_mapPeer.end()) return 0;
            gone.push_back(TakeOutLocked(found));
        }
        for (const auto& peer : gone) threads.push_back(peer->pRecvThread);
    }
    // The records go with this function's references; a thread that outlived
    // the wait still holds its own.
    platform::WaitForAll(threads, kPeerThreadWaitMs);
    return 1;
}

int CBSDServerSocket::RemovePeers(const std::string& key, int commType) {
    if (commType == VEM_COMM_SERVER) return DeletePeer(kAllPeers);
    if (commType == VEM_COMM_PEER) return DeletePeer(key);
    return 0;
}

int CBSDServerSocket::PeerCount() {
    platform::MutexLock lock(m_peerMutex);
    return static_cast<int>(m_mapPeer.size());
}

PeerPtr CBSDServerSocket::TakeOutLocked(std::map<std::string, PeerPtr>::iterator at) {
    PeerPtr peer = std::move(at->second);
    m_mapPeer.erase(at);
    if (peer->closedOrder != 0) {
        m_closedPeers.erase(peer->closedOrder);
        peer->closedOrder = 0;
    }
    ClosePeerLocked(*peer);
    return peer;
}

void CBSDServerSocket::KeepClosedLocked(const PeerPtr& peer) {
    if (peer->closedOrder != 0) return;
    peer->closedOrder = ++m_lastClosedOrder;
    m_closedPeers.emplace(peer->closedOrder, peer->szPeerIP);
    // A closed record costs a few hundred bytes; scales from ever new
    // addresses must not grow the table without end.
    while (m_closedPeers.size() > kMaxClosedPeers) {
        const auto oldest = m_closedPeers.begin();
        const auto found = m_mapPeer.find(oldest->second);
        if (found == m_mapPeer.end() || found->second->closedOrder != oldest->first) {
            m_closedPeers.erase(oldest);
            continue;
        }
        // Its thread may still be on its way out (closed by the host a
        // moment ago): the removal of all peers still waits for it.
        KeepLeavingLocked(std::move(TakeOutLocked(found)->pRecvThread));
    }
}

void CBSDServerSocket::KeepLeavingLocked(platform::ThreadPtr thread) {
    if (!thread) return;
    // Those that have ended are dropped here, so that the list stays as long
    // as the threads still running: the platform reaps them.
    std::erase_if(m_leavingThreads, [](const platform::ThreadPtr& leaving) { return leaving->HasEnded(); });
    m_leavingThreads.push_back(std::move(thread));
}

bool CBSDServerSocket::EnterPeer(const PeerPtr& peer, const platform::SocketPtr& listener) {
    platform::MutexLock lock(m_peerMutex);
    // The stop sequence shuts the listener before its last sweep of the table:
    // what comes after that sweep is dropped, not left behind.
    if (listener->IsShutDown()) {
        ClosePeerLocked(*peer);
        return false;
    }
    const auto [at, fresh] = m_mapPeer.try_emplace(peer->szPeerIP);
    if (!fresh) {
        // The same scale again, or another connection from its address: the
        // old peer is retired without a wait here, so that a peer thread
        // stuck in the host holds up no other scale's accept.
        PeerPtr old = std::move(at->second);
        if (old->closedOrder != 0) {
            m_closedPeers.erase(old->closedOrder);
            old->closedOrder = 0;
        }
        ClosePeerLocked(*old);
        KeepLeavingLocked(std::move(old->pRecvThread));
    }
    at->second = peer;
    peer->btRun = 1;
    // Started under the lock, so that no one finds the record without its
    // thread; the thread itself never needs the lock to begin, and a start
    // never waits for another thread.
    peer->pRecvThread = platform::WorkerThread::Start(
        [self = shared_from_this(), peer, socket = peer->hSocket] { self->PeerRecvThreadProc(peer, socket); },
        platform::kPriorityHighest);
    if (!peer->pRecvThread) {
        TakeOutLocked(at);
        return false;
    }
    return true;
}

void CBSDServerSocket::PeerRecvThreadProc(const PeerPtr& peer, const platform::SocketPtr& socket) {
    // The socket is the thread's own reference: closing the peer shuts it
    // down, and the descriptor goes with the thread. A record retired or
    // removed before the thread began has its flag cleared already.
    char buffer[VEM_MAX_RECV_BLOCK + 1];
    while (peer->btRun.load() > 0) {
        const int received = socket->Recv(buffer, VEM_MAX_RECV_BLOCK).value_or(-1);
        // The scale closed its side, the connection failed (a reset, a
        // time-out) or the peer was closed here: either way nothing more can
        // come, and the peer is closed as the thread ends.
        if (received <= 0) break;
        buffer[received] = '\0';
        DeliverReceived(*peer, buffer, received);
    }
    EndPeerThread(peer);
}

void CBSDServerSocket::EndPeerThread(const PeerPtr& peer) {
    // Closed here (retired, removed, closed by the host, the stop): whoever
    // closed it has counted it among the closed ones and waits for it as it
    // removes it, so the thread needs nothing more. When thousands end at
    // once, they must not queue for the lock ahead of the host's removal.
    if (peer->btRun.load() == 0) return;
    platform::ThreadPtr self;  // let go after the lock: the platform reaps the thread
    platform::MutexLock lock(m_peerMutex);
    // This record only: by key it could be a newer connection from the same
    // address.
    ClosePeerLocked(*peer);
    const auto found = m_mapPeer.find(peer->szPeerIP);
    if (found != m_mapPeer.end() && found->second == peer) KeepClosedLocked(peer);
    // A closed record may stay in the table for long: its ended thread must
    // not keep a stack meanwhile.
    self = std::move(peer->pRecvThread);
    lock.Unlock();
}

void CBSDServerSocket::DeliverReceived(const PEER_INFO& peer, char* data, int length) {
    const RECV_PROC recvProc = m_record.ActiveRecvProc();
    if (recvProc == nullptr) return;
    DATA_INFO report{};
    report.szIP = const_cast<char*>(peer.szPeerIP.c_str());
    report.btCommType = peer.btCommType;
    report.btFlag = 1;
    report.btCommand = peer.btCommand;
    report.wLength = static_cast<uint16_t>(length);
    report.pData = data;
    host::Call("RecvProc", recvProc, report);
}

int CBSDServerSocket::JProcSendData(DATA_INFO data) {
    // Bytes at a null pointer cannot be read: nothing is sent or reported.
    if (data.pData == nullptr && data.wLength != 0) {
        platform::KeepFailure(platform::SocketError{platform::SocketErrc::Fault, 0});
        return -1;
    }
    // The address exactly as given: no case change, no trimming, no "ALL".
    const std::string key = TextOf(data.szIP);
    if (m_iListening.load() == 0) return 0;
    PeerPtr peer;
    platform::SocketPtr socket;
    {
        platform::MutexLock lock(m_peerMutex);
        const auto found = m_mapPeer.find(key);
        if (found == m_mapPeer.end()) return 0;
        peer = found->second;
        socket = peer->hSocket;
    }
    // Sent without the table lock: a slow scale blocks only the sends to it.
    // A closed peer has no socket left, and the send fails as on a closed one.
    platform::Result<int> sent = platform::SocketError{platform::SocketErrc::NotConnected, 0};
    if (socket) {
        platform::MutexLock turn(peer->sendMutex);
        sent = socket->Send(data.pData, data.wLength);
    }
    if (!sent) platform::KeepFailure(sent.error());
    CallStateProc(VEM_STATE_SEND_DATA, VEM_TEXT_SEND_DATA);
    return sent.value_or(-1);
}

}  // namespace vem
