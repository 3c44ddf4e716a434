// The peers: the table, their receive threads, sending, closing and removing.
#include <cctype>

#include "endpoint/host_calls.h"
#include "endpoint/record_text.h"
#include "platform/clock.h"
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

void CBSDServerSocket::WaitForPeerThreads(const std::vector<platform::ThreadPtr>& threads) {
    // One deadline for all: their sockets are shut, so they end together.
    const uint32_t start = platform::TickCountMs();
    for (const auto& thread : threads) {
        if (!thread) continue;
        const int elapsed = static_cast<int>(platform::TickCountMs() - start);
        thread->Wait(elapsed < kPeerThreadWaitMs ? kPeerThreadWaitMs - elapsed : 0);
    }
}

int CBSDServerSocket::ClosePeer(const std::string& key) {
    const std::string normalized = NormalizeKey(key);
    std::lock_guard lock(m_peerMutex);
    if (normalized == kAllPeers) {
        if (m_mapPeer.empty()) return 0;
        for (auto& [address, peer] : m_mapPeer) ClosePeerLocked(*peer);
        return 1;
    }
    const auto found = m_mapPeer.find(normalized);
    if (found == m_mapPeer.end()) return 0;
    ClosePeerLocked(*found->second);
    return 1;
}

int CBSDServerSocket::DeletePeer(const std::string& key) {
    const std::string normalized = NormalizeKey(key);
    std::vector<PeerPtr> gone;
    std::vector<platform::ThreadPtr> threads;
    {
        std::lock_guard lock(m_peerMutex);
        if (normalized == kAllPeers) {
            for (auto& [address, peer] : m_mapPeer) gone.push_back(peer);
            m_mapPeer.clear();
        } else {
            const auto found = m_mapPeer.find(normalized);
            if (found == m_mapPeer.end()) return 0;
            gone.push_back(found->second);
            m_mapPeer.erase(found);
        }
        for (auto& peer : gone) {
            ClosePeerLocked(*peer);
            threads.push_back(peer->pRecvThread);
        }
    }
    // The records go with this function's references; a thread that outlived
    // the wait still holds its own.
    WaitForPeerThreads(threads);
    return 1;
}

int CBSDServerSocket::RemovePeers(const std::string& key, int commType) {
    if (commType == VEM_COMM_SERVER) return DeletePeer(kAllPeers);
    if (commType == VEM_COMM_PEER) return DeletePeer(key);
    return 0;
}

int CBSDServerSocket::PeerCount() {
    std::lock_guard lock(m_peerMutex);
    return static_cast<int>(m_mapPeer.size());
}

void CBSDServerSocket::RetirePeer(const std::string& key) {
    PeerPtr old;
    {
        std::lock_guard lock(m_peerMutex);
        const auto found = m_mapPeer.find(key);
        if (found == m_mapPeer.end()) return;
        old = found->second;
        m_mapPeer.erase(found);
        ClosePeerLocked(*old);
    }
    WaitForPeerThreads({old->pRecvThread});
}

bool CBSDServerSocket::EnterPeer(const PeerPtr& peer, const platform::SocketPtr& listener) {
    std::lock_guard lock(m_peerMutex);
    // The stop sequence shuts the listener before its last sweep of the table:
    // what comes after that sweep is dropped, not left behind.
    if (listener->IsShutDown()) {
        ClosePeerLocked(*peer);
        return false;
    }
    m_mapPeer[peer->szPeerIP] = peer;
    peer->btRun = 1;
    peer->pRecvThread = platform::WorkerThread::Start(
        [self = shared_from_this(), peer] { self->PeerRecvThreadProc(peer); }, platform::kPriorityHighest);
    if (!peer->pRecvThread) {
        m_mapPeer.erase(peer->szPeerIP);
        ClosePeerLocked(*peer);
        return false;
    }
    return true;
}

void CBSDServerSocket::PeerRecvThreadProc(const PeerPtr& peer) {
    platform::SocketPtr socket;
    {
        std::lock_guard lock(m_peerMutex);
        // Retired or removed before this thread began.
        const auto found = m_mapPeer.find(peer->szPeerIP);
        if (found == m_mapPeer.end() || found->second != peer) return;
        socket = peer->hSocket;
    }
    if (!socket) return;
    char buffer[VEM_MAX_RECV_BLOCK + 1];
    while (peer->btRun.load() > 0) {
        const int received = socket->Recv(buffer, VEM_MAX_RECV_BLOCK).value_or(-1);
        if (received > 0) {
            buffer[received] = '\0';
            DeliverReceived(*peer, buffer, received);
        } else if (received == 0) {
            // The scale closed its side. This record only: by key it could
            // be a newer connection from the same address.
            std::lock_guard lock(m_peerMutex);
            ClosePeerLocked(*peer);
        } else {
            // A receive error; the socket stays until the peer is closed,
            // retired or removed.
            peer->btRun = 0;
        }
    }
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
    host::Call("RecvProc", [&] { return recvProc(report); });
}

int CBSDServerSocket::JProcSendData(DATA_INFO data) {
    // The address exactly as given: no case change, no trimming, no "ALL".
    const std::string key = TextOf(data.szIP);
    if (m_iListening.load() == 0) return 0;
    platform::SocketPtr socket;
    {
        std::lock_guard lock(m_peerMutex);
        const auto found = m_mapPeer.find(key);
        if (found == m_mapPeer.end()) return 0;
        socket = found->second->hSocket;
    }
    // Sent without the lock: a slow scale blocks only this call. A closed
    // peer has no socket left, and the send fails as on a closed one.
    const int sent = socket ? socket->Send(data.pData, data.wLength).value_or(-1) : -1;
    CallStateProc(VEM_STATE_SEND_DATA, VEM_TEXT_SEND_DATA);
    return sent;
}

}  // namespace vem
