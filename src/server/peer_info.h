// PEER_INFO: the server's record of one accepted scale.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "vemtcpip.h"

namespace vem {

// Held through a shared_ptr by the peer table and by the peer's own receive
// thread, so the record outlives the table entry for as long as the thread
// still uses it. hSocket, pRecvThread and closedOrder change only under the
// server's peer-table lock; the other fields are fixed before the record is
// entered.
struct PEER_INFO {
    std::string szPeerIP;  // dotted address, the key in the peer table
    uint16_t wPeerPort = 0;
    uint8_t btCommType = VEM_COMM_PEER;
    uint8_t btCommand = 0;
    std::atomic<uint8_t> btRun{0};
    platform::SocketPtr hSocket;  // null once the peer was closed
    platform::Ipv4Endpoint addrPeer;
    // Until the thread has ended, or the record left the table.
    platform::ThreadPtr pRecvThread;

    // One send on the wire at a time: two host threads sending to one scale
    // would otherwise interleave their bytes once a send blocks part-way.
    platform::Mutex sendMutex;
    // Where a closed record stands among the closed ones the table keeps
    // (0: open, or not in the table).
    uint64_t closedOrder = 0;
};

using PeerPtr = std::shared_ptr<PEER_INFO>;

}  // namespace vem
