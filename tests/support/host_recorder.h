// The host's side of a test: the two callbacks, recording every call with its
// fields, a copy of its data and a time stamp, and waits on what was recorded.
//
// The callbacks are plain functions, as a host's are, so they reach the one
// recorder that is current: the most recently constructed one still alive.
// Calls that arrive when none is alive are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "vemtcpip.h"

namespace vemtest {

struct Report {
    enum class Kind { Recv, State } kind = Kind::Recv;
    DATA_INFO info{};       // the record as passed; its pointers are stale after the call
    std::string ip;         // the text at szIP
    std::string data;       // Recv: the wLength bytes at pData
    bool nul_after_data = false;  // Recv: the byte after the data was 0
    uint16_t code = 0;      // State: wStateCode
    std::string text;       // State: pszStateText
    Clock::time_point time;
    std::thread::id thread;
};

class HostRecorder {
public:
    HostRecorder();
    ~HostRecorder();
    HostRecorder(const HostRecorder&) = delete;
    HostRecorder& operator=(const HostRecorder&) = delete;

    static int VEMTCPIP_CALL RecvProc(DATA_INFO info);
    static int VEMTCPIP_CALL StateProc(DATA_INFO info);

    // Hooks run on the library's thread after the call was recorded, with no
    // lock of the recorder held, so they may call the library again.
    void OnRecv(std::function<void(const Report&)> hook);
    // Its result is what StateProc returns; without a hook StateProc returns
    // the state result (1 unless set).
    void OnState(std::function<int(const Report&)> hook);
    void SetStateResult(int result);

    std::vector<Report> Reports() const;
    std::vector<Report> Recvs() const;
    std::vector<Report> States() const;
    std::vector<Report> States(uint16_t code) const;
    int CountStates(uint16_t code) const;
    std::string ReceivedData() const;  // every Recv's data, in order
    std::size_t RecvCount() const;

    // Waits until pred holds over the recorded reports, or the timeout passes.
    bool WaitFor(const std::function<bool(const std::vector<Report>&)>& pred, Ms timeout) const;
    bool WaitForState(uint16_t code, int count, Ms timeout) const;
    bool WaitForReceived(std::size_t bytes, Ms timeout) const;

    void Clear();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// A SOCKET_INFO whose callbacks are the recorder's. The texts must outlive
// every use of the record: the caller keeps them.
SOCKET_INFO MakeSocketInfo(const char* ip, uint16_t port, uint8_t commType,
                           uint8_t socketType = VEM_SOCKET_STREAM);

// A DATA_INFO to send the bytes of text (kept by the caller) to ip.
DATA_INFO MakeDataInfo(const char* ip, uint8_t commType, const std::string& text, uint8_t command = 0,
                       uint16_t param = 0);

}  // namespace vemtest
