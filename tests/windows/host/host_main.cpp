// The Windows test host: loads VEMTCPIP.dll as a host program does and runs a
// table of exchanges against scales that the Linux side plays on loopback.
//
//   host.exe <VEMTCPIP.dll> <a build of it whose socket layer fails> <control port>
//            [wayout <scene> exit|free | cycles <N> | capacity <N>]   (one closer look each; see below)
//
// Prints one line per exchange and closes with "N passed, M failed"; exits
// non-zero when any failed.
#include <winsock2.h>
// After winsock2.h, which brings windows.h.
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "echo_probe.h"
#include "import_hook.h"
#include "library.h"
#include "records.h"
#include "reports.h"

namespace {

constexpr uint32_t kEventMs = 10000;  // wide: the machine may be loaded
const char* const kLoopback = "127.0.0.1";

struct Check {
    std::vector<std::string> failures;
    std::string skipped;  // why the exchange could not run here

    // Each answers whether the check held, so that an exchange can stop where
    // going on would only repeat the first failure.
    bool True(bool condition, const std::string& what) {
        if (!condition) failures.push_back(what);
        return condition;
    }
    bool Equal(long long actual, long long expected, const std::string& what) {
        if (actual != expected)
            failures.push_back(what + ": " + std::to_string(actual) + ", expected " + std::to_string(expected));
        return actual == expected;
    }
    bool Equal(const std::string& actual, const std::string& expected, const std::string& what) {
        if (actual != expected) failures.push_back(what + ": \"" + actual + "\", expected \"" + expected + "\"");
        return actual == expected;
    }
};

struct Context {
    Library library;
    Control control;
    std::string failingDll;
    std::string dll;
    DWORD hostThread = 0;
};

struct Scale {
    int id = -1;
    uint16_t port = 0;
};

Scale Listen(Context& c, const std::string& behaviour, const std::string& answer = {}) {
    const auto words = c.control.Call("LISTEN " + behaviour + " " + ToHex(answer));
    if (words.size() != 3 || words[0] != "OK") return {};
    return Scale{std::stoi(words[1]), static_cast<uint16_t>(std::stoi(words[2]))};
}

Scale ListenDatagram(Context& c, const std::string& behaviour, const std::string& answer = {}) {
    const auto words = c.control.Call("LISTEN_DATAGRAM " + behaviour + " " + ToHex(answer));
    if (words.size() != 3 || words[0] != "OK") return {};
    return Scale{std::stoi(words[1]), static_cast<uint16_t>(std::stoi(words[2]))};
}

Scale ClosedPort(Context& c) {
    const auto words = c.control.Call("CLOSED");
    if (words.size() != 3 || words[0] != "OK") return {};
    return Scale{std::stoi(words[1]), static_cast<uint16_t>(std::stoi(words[2]))};
}

// A listener whose accept queue is full: connections to it hang.
Scale SilentHostPort(Context& c) {
    const auto words = c.control.Call("SILENT_HOST");
    if (words.size() != 3 || words[0] != "OK") return {};
    return Scale{std::stoi(words[1]), static_cast<uint16_t>(std::stoi(words[2]))};
}

// A scale connecting from address `from` to a server endpoint on the port.
Scale ConnectScale(Context& c, uint16_t port, const std::string& from) {
    const auto words = c.control.Call("CONNECT " + std::to_string(port) + " " + from);
    if (words.size() != 3 || words[0] != "OK") return {};
    return Scale{std::stoi(words[1]), static_cast<uint16_t>(std::stoi(words[2]))};
}

// Waits until the scale has received at least `bytes`; everything it received.
std::string WaitReceived(Context& c, const Scale& scale, std::size_t bytes) {
    const auto words = c.control.Call("WAIT_RECEIVED " + std::to_string(scale.id) + " " + std::to_string(bytes) + " " +
                                      std::to_string(kEventMs));
    return words.size() == 2 ? FromHex(words[1]) : std::string("(no answer)");
}

// A silent scale that reads slowly: at most `bytes` at a time, pauseMs after each read.
Scale SlowScale(Context& c, std::size_t bytes, int pauseMs) {
    const auto words = c.control.Call("LISTEN_SLOW " + std::to_string(bytes) + " " + std::to_string(pauseMs));
    if (words.size() != 3 || words[0] != "OK") return {};
    return Scale{std::stoi(words[1]), static_cast<uint16_t>(std::stoi(words[2]))};
}

// Waits until the scale has received at least `bytes`; the digest of all it received.
std::string WaitReceivedDigest(Context& c, const Scale& scale, std::size_t bytes, uint32_t timeoutMs = 3 * kEventMs) {
    const auto words = c.control.Call("WAIT_RECEIVED_DIGEST " + std::to_string(scale.id) + " " +
                                      std::to_string(bytes) + " " + std::to_string(timeoutMs));
    return words.size() == 3 ? words[2] : std::string("(no answer)");
}

bool ScaleCall(Context& c, const std::string& request) {
    const auto words = c.control.Call(request);
    return !words.empty() && words[0] == "OK";
}

// A port nothing listens on now, for a server endpoint to listen on.
uint16_t FreePort() {
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::closesocket(probe);
    return port;
}

constexpr uint16_t kClientId = 0x0107, kServerId = 0x0205;
constexpr uint32_t kTags[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF01};

SocketRecord EndpointRecord(uint16_t id, const char* ip, uint16_t port, uint8_t commType, uint8_t command) {
    SocketRecord record(0xEE);
    record.Put16(socket_at::wID, id);
    record.PutPointer(socket_at::szIP, ip);
    record.Put16(socket_at::wPort, port);
    record.Put16(socket_at::wTag1, 0x1111);
    record.Put16(socket_at::wTag2, 0x2222);
    record.Put16(socket_at::wTimeOut, 0);
    record.Put16(socket_at::wRetryCount, 0);
    record.Put8(socket_at::btCommType, commType);
    record.Put8(socket_at::btNotifyMode, 0);
    record.Put8(socket_at::btSocketType, 1);
    record.Put8(socket_at::btCommand, command);
    record.Put32(socket_at::dwRecvTarget, 0xAAAA0001);
    record.Put32(socket_at::dwStateTarget, 0xAAAA0002);
    record.Put8(socket_at::btTag, 0x5A);
    record.PutPointer(socket_at::szUserText, "the host's own text");
    record.PutPointer(socket_at::RecvProc, reinterpret_cast<const void*>(&reports::OnRecv));
    record.PutPointer(socket_at::StateProc, reinterpret_cast<const void*>(&reports::OnState));
    for (int i = 0; i < 4; ++i) record.Put32(socket_at::dwTag1 + 4 * i, kTags[i]);
    return record;
}

SocketRecord ClientRecord(const char* ip, uint16_t port, uint16_t timeOut, uint16_t retries) {
    SocketRecord record = EndpointRecord(kClientId, ip, port, 1, 0x41);
    record.Put16(socket_at::wTimeOut, timeOut);
    record.Put16(socket_at::wRetryCount, retries);
    return record;
}

DataRecord SendRecord(const char* ip, uint8_t commType, uint8_t command, const std::string& bytes) {
    DataRecord record(0xEE);
    record.PutPointer(data_at::szIP, ip);
    record.Put8(data_at::btCommType, commType);
    record.Put8(data_at::btCommand, command);
    record.Put16(data_at::wParam, 0);
    record.Put16(data_at::wLength, static_cast<uint16_t>(bytes.size()));
    record.PutPointer(data_at::pData, bytes.data());
    return record;
}

std::function<bool(const Report&)> State(uint16_t code) {
    return [code](const Report& r) { return r.isState && r.stateCode == code; };
}
std::function<bool(const Report&)> Receipt() {
    return [](const Report& r) { return !r.isState; };
}

// The fields every state report carries, at their offsets.
void CheckStateReport(Check& check, const Report& report, uint16_t id, const std::string& ip, uint16_t code,
                      const std::string& text) {
    const std::string what = "report " + std::to_string(code) + " ";
    check.Equal(report.record.Get16(data_at::wID), id, what + "wID @0");
    check.Equal(report.ip, ip, what + "szIP @4");
    check.Equal(report.record.Get8(data_at::btCommType), 1, what + "btCommType @8");
    check.Equal(report.record.Get8(data_at::btCommand), 4, what + "btCommand @10");
    check.Equal(report.record.Get16(data_at::wTag1), 0x1111, what + "wTag1 @12");
    check.Equal(report.record.Get16(data_at::wTag2), 0x2222, what + "wTag2 @14");
    check.Equal(report.record.Get16(data_at::wLength), state_at::size, what + "wLength: sizeof(STATE_DATA)");
    check.Equal(report.stateCode, code, what + "wStateCode");
    check.Equal(report.stateText, text, what + "pszStateText");
}

// --- the exchanges -------------------------------------------------------

void LibraryInfo(Context& c, Check& check) {
    unsigned char zeros[7] = {};
    check.Equal(c.library.GetLibraryInfo(zeros), 0, "result on zeros");
    const unsigned char expected[7] = {0, 0, 2, 1, 6, 8, 9};
    check.True(std::memcmp(zeros, expected, 7) == 0, "buffer is 0 0 2 1 6 8 9");
    unsigned char marked[7] = {0x11, 200, 0, 0, 0, 0, 0};
    check.Equal(c.library.GetLibraryInfo(marked), 200, "result is byte 1");
    check.Equal(marked[0], 0x11, "byte 0 untouched");
    check.Equal(marked[6], 9, "byte 6");
}

void ExportsByOrdinal(Context& c, Check& check) {
    for (int i = 0; i < kExportCount; ++i) {
        const auto byOrdinal = ::GetProcAddress(c.library.module, MAKEINTRESOURCEA(i + 1));
        const auto byName = ::GetProcAddress(c.library.module, kExportNames[i]);
        check.True(byName != nullptr && byOrdinal == byName,
                   std::string("ordinal ") + std::to_string(i + 1) + " is " + kExportNames[i]);
    }
    check.True(::GetProcAddress(c.library.module, MAKEINTRESOURCEA(kExportCount + 1)) == nullptr,
               "no ordinal " + std::to_string(kExportCount + 1));
}

void FrameAnswers(Context& c, Check& check) {
    const struct {
        int value, expected;
    } initialize[] = {{1, 1}, {6, 1}, {0, 0}, {2, 0}, {-1, 0}};
    for (const auto& row : initialize)
        check.Equal(c.library.Initialize(row.value), row.expected, "Initialize(" + std::to_string(row.value) + ")");
    check.Equal(c.library.SetCommand(7), 0, "SetCommand");
    check.Equal(c.library.ScanScale(), 0, "ScanScale");
    check.Equal(c.library.SetSocketList(1, 2), 0, "SetSocketList");
    check.Equal(c.library.RunCommand(3, 4), 0, "RunCommand");
    check.Equal(c.library.GetSocketCount(), 0, "GetSocketCount");
}

void StringResource(Context& c, Check& check) {
    const HMODULE data = ::LoadLibraryExA(c.dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    check.True(data != nullptr, "the DLL opens as data");
    if (data == nullptr) return;
    wchar_t text[128] = {};
    const int length = ::LoadStringW(data, 101, text, 128);
    const std::wstring expected =
        L"Windows \uC18C\uCF13 \uCD08\uAE30\uD654\uC5D0 \uC2E4\uD328\uD558\uC600\uC2B5\uB2C8\uB2E4.";
    check.Equal(length, static_cast<long long>(expected.size()), "length of string 101");
    check.True(expected == text, "string 101 is the socket start failure text");
    ::FreeLibrary(data);
}

void LoadFailure(Context& c, Check& check) {
    ::SetLastError(0);
    const HMODULE module = ::LoadLibraryA(c.failingDll.c_str());
    const DWORD error = ::GetLastError();
    check.True(module == nullptr, "the load fails");
    check.Equal(static_cast<long long>(error), 1114, "GetLastError (ERROR_DLL_INIT_FAILED)");
    if (module != nullptr) ::FreeLibrary(module);
}

void CheckIpProbe(Context& c, Check& check) {
    const Scale open = Listen(c, "Silent");
    const Scale closed = ClosedPort(c);
    if (!check.True(open.id >= 0 && closed.id >= 0, "scales ready")) return;
    check.Equal(c.library.CheckIp(1, kLoopback, open.port), 1, "open port");
    check.Equal(c.library.CheckIp(0, kLoopback, open.port), 1, "count 0 still probes over TCP");
    check.Equal(c.library.CheckIp(1, kLoopback, closed.port), 0, "closed port");
    check.True(ScaleCall(c, "WAIT_ACCEPTED " + std::to_string(open.id) + " 2 " + std::to_string(kEventMs)),
               "each probe opened a connection");
}

void EchoProbe(Context& c, Check& check) {
    // Raw sockets need privilege; without it the probe takes the system's echo
    // service, which echo_probe.cpp tests.
    const SOCKET raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw == INVALID_SOCKET) {
        check.skipped = "no raw ICMP socket for this user";
        return;
    }
    ::closesocket(raw);
    check.Equal(c.library.CheckIp(1, kLoopback, 0), 1, "one echo request to the loopback address");
    check.Equal(c.library.CheckIp(2, "localhost", 0x10000), 1, "a host name, port 65536 takes the echo path");
    check.Equal(c.library.CheckIp(0, kLoopback, 0), 0, "count 0 sends nothing");
}

// The datagram path of the platform: the client only fixes its peer, and the
// scale answers each datagram's sender.
void DatagramClient(Context& c, Check& check) {
    const Scale scale = ListenDatagram(c, "Answer", "UDP-ACK");
    if (!check.True(scale.id >= 0, "scale ready")) return;
    SocketRecord record = ClientRecord(kLoopback, scale.port, 0, 0);
    record.Put8(socket_at::btSocketType, 2);
    // The probe is a TCP connection attempt, which a datagram scale refuses.
    check.Equal(c.library.AddSocketInfo(record), 0, "AddSocketInfo probes over TCP");
    record.Put16(socket_at::wPort, 0);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo with port 0 (echo probe)")) return;
    SocketRecord withPort = record;
    withPort.Put16(socket_at::wPort, scale.port);
    if (!check.Equal(c.library.SetSocketInfo(kLoopback, 0, withPort), 1, "SetSocketInfo with the port")) return;
    if (!check.Equal(c.library.Connect(withPort), 1, "Connect")) return;
    Report report;
    if (!check.True(reports::WaitFor(State(1), kEventMs, &report), "OnConnect reported")) return;
    check.Equal(report.record.Get8(data_at::btCommType), 2, "OnConnect btCommType @8 of a datagram client");
    check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x45, "DGRAM")), 5, "SendData");
    check.Equal(WaitReceived(c, scale, 5), "DGRAM", "the scale got the datagram");
    if (!check.True(reports::WaitFor(Receipt(), kEventMs, &report), "the answer reached RecvProc")) return;
    check.Equal(report.data, "UDP-ACK", "receipt bytes");
    check.Equal(report.record.Get8(data_at::btCommType), 1, "receipt btCommType @8");
    check.Equal(c.library.Disconnect(withPort), 0, "Disconnect");
    check.Equal(c.library.DeleteSocketInfo(withPort), 1, "DeleteSocketInfo");
}

void UnreachableClient(Context& c, Check& check) {
    const Scale closed = ClosedPort(c);
    if (!check.True(closed.id >= 0, "closed port ready")) return;
    check.Equal(c.library.AddSocketInfo(ClientRecord(kLoopback, closed.port, 0, 0)), 0, "AddSocketInfo refused");
    check.Equal(c.library.GetSocketCount(), 0, "nothing registered");
}

// More attempts than a default fd_set holds (64), all in the one wait: the
// first 69 hang at a host that never answers, and the reachable scale is the
// last record, which a capped set would never look at.
void MultiProbe(Context& c, Check& check) {
    const Scale open = Listen(c, "Silent");
    const Scale silent = SilentHostPort(c);
    if (!check.True(open.id >= 0 && silent.id >= 0, "scales ready")) return;
    constexpr int kCount = 70;
    std::vector<SocketRecord> records;
    for (int i = 0; i < kCount; ++i)
        records.push_back(ClientRecord(kLoopback, i + 1 < kCount ? silent.port : open.port, 0, 0));
    std::vector<uint16_t> flags(kCount, 0);
    check.Equal(c.library.AddSocketInfo_Multi(kCount, records.data(), flags.data()), 1, "AddSocketInfo_Multi");
    check.Equal(flags[kCount - 1], 1, "flag of the reachable record");
    int others = 0;
    for (int i = 0; i + 1 < kCount; ++i) others += flags[i];
    check.Equal(others, 0, "flags of the records that hang");
    check.Equal(c.library.GetSocketCount(), 1, "one endpoint registered");
    check.Equal(c.library.DeleteSocketInfo(records[kCount - 1]), 1, "DeleteSocketInfo");
}

void ClientExchange(Context& c, Check& check) {
    const Scale scale = Listen(c, "Answer", "ACK");
    if (!check.True(scale.id >= 0, "scale ready")) return;
    const SocketRecord record = ClientRecord(kLoopback, scale.port, 500, 2);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo")) return;
    check.Equal(c.library.GetSocketCount(), 1, "GetSocketCount");
    if (!check.Equal(c.library.Connect(record), 1, "Connect")) return;
    Report report;
    if (!check.True(reports::WaitFor(State(1), kEventMs, &report), "OnConnect reported")) return;
    CheckStateReport(check, report, kClientId, kLoopback, 1, "OnConnect");
    check.True(report.thread == c.hostThread, "OnConnect on the connecting thread");
    check.Equal(c.library.GetConnected(record), 1, "GetConnected");

    const std::string hello = "HELLO";
    check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x57, hello)), 5, "SendData result");
    if (!check.Equal(WaitReceived(c, scale, 5), hello, "the scale got the bytes")) return;
    if (check.True(reports::WaitFor(State(5), kEventMs, &report), "SendData reported"))
        CheckStateReport(check, report, kClientId, kLoopback, 5, "SendData");

    if (!check.True(reports::WaitFor(Receipt(), kEventMs, &report), "the answer reached RecvProc")) return;
    check.Equal(report.record.Get16(data_at::wID), kClientId, "receipt wID @0");
    check.Equal(report.ip, kLoopback, "receipt szIP @4");
    check.Equal(report.record.Get8(data_at::btCommType), 1, "receipt btCommType @8");
    check.Equal(report.record.Get8(data_at::btFlag), 1, "receipt btFlag @9");
    check.Equal(report.record.Get8(data_at::btCommand), 0x57, "receipt btCommand @10 (last sent)");
    check.Equal(report.record.Get16(data_at::wTag1), 0x1111, "receipt wTag1 @12");
    check.Equal(report.record.Get16(data_at::wTag2), 0x2222, "receipt wTag2 @14");
    check.Equal(report.record.Get16(data_at::wParam), 25, "receipt wParam @16");
    check.Equal(report.record.Get16(data_at::wLength), 3, "receipt wLength @18");
    check.Equal(report.data, "ACK", "receipt bytes @20");
    check.True(report.zeroAfterData, "a zero byte follows the data");
    for (int i = 0; i < 4; ++i)
        check.Equal(report.record.Get32(data_at::dwTag1 + 4 * i), kTags[i], "receipt dwTag" + std::to_string(i + 1));
    check.True(report.thread != c.hostThread, "receipt on the receive thread");

    // Answered: the wait is over, so nothing is re-sent after the time-out.
    check.True(!reports::WaitFor(State(7), 1500), "no Retry after the answer");

    char ip[32] = {};
    char userText[64] = {};
    SocketRecord out(0xCC);
    out.Put8(socket_at::btCommType, 1);
    out.PutPointer(socket_at::szIP, ip);
    out.PutPointer(socket_at::szUserText, userText);
    check.Equal(c.library.GetSocketInfo(kLoopback, 0, &out), 0, "GetSocketInfo result");
    check.Equal(ip, kLoopback, "GetSocketInfo szIP text");
    check.Equal(userText, "the host's own text", "GetSocketInfo szUserText text");
    check.Equal(out.Get16(socket_at::wPort), scale.port, "GetSocketInfo wPort @8");
    check.Equal(out.Get16(socket_at::wTimeOut), 500, "GetSocketInfo wTimeOut @14");
    check.Equal(out.Get16(socket_at::wRetryCount), 2, "GetSocketInfo wRetryCount @16");
    check.Equal(out.Get8(socket_at::btCommand), 0x41, "GetSocketInfo btCommand @21");
    check.Equal(out.Get32(socket_at::dwStateTarget), 0xAAAA0002, "GetSocketInfo dwStateTarget @28");
    check.Equal(out.Get8(socket_at::btTag), 0x5A, "GetSocketInfo btTag @32");
    check.Equal(out.GetAddress(socket_at::StateProc), reinterpret_cast<uintptr_t>(&reports::OnState),
                "GetSocketInfo StateProc @44");
    check.Equal(out.Get32(socket_at::dwTag4), kTags[3], "GetSocketInfo dwTag4 @60");
    check.Equal(out.Get8(2), 0xCC, "GetSocketInfo leaves the gap @2");
    check.Equal(out.Get8(socket_at::btUnused), 0xCC, "GetSocketInfo leaves the tail btUnused");

    SocketRecord timeOut = record;
    timeOut.Put16(socket_at::wTimeOut, 700);
    c.library.SetTimeOut(timeOut);
    check.Equal(c.library.GetTimeOut(record), 700, "GetTimeOut after SetTimeOut");
    check.Equal(c.library.GetRetryCount(record), 2, "GetRetryCount");

    check.Equal(c.library.Disconnect(record), 0, "Disconnect (receive thread ended)");
    check.Equal(c.library.GetConnected(record), 0, "GetConnected after Disconnect");
    check.True(ScaleCall(c, "WAIT_ENDED " + std::to_string(scale.id) + " 2 " + std::to_string(kEventMs)),
               "the scale saw the probe and the connection end");
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
    check.Equal(c.library.GetSocketCount(), 0, "GetSocketCount after delete");
}

// The extension: a client's connection state, and the report of the scale's
// end that the host opts in to; without the opt-in, no report.
void ConnectionEnds(Context& c, Check& check) {
    const struct {
        const char* behaviour;
        bool optIn;
        bool reset;
        int state;  // the end's: 2 closed by the scale, 3 the receive failed
    } ends[] = {
        {"CloseOnReceive", true, false, 2},
        {"ResetOnReceive", true, true, 3},
        {"CloseOnReceive", false, false, 2},
    };
    for (const auto& e : ends) {
        reports::Clear();
        const std::string what = std::string(e.behaviour) + (e.optIn ? ", opted in: " : ": ");
        const Scale scale = Listen(c, e.behaviour);
        if (!check.True(scale.id >= 0, what + "scale ready")) return;
        const SocketRecord record = ClientRecord(kLoopback, scale.port, 0, 0);
        if (!check.Equal(c.library.AddSocketInfo(record), 1, what + "AddSocketInfo")) return;
        check.Equal(c.library.VemGetConnectionState(kLoopback, 1), 0, what + "state before Connect");
        if (e.optIn) check.Equal(c.library.VemSetCloseReport(kLoopback, 1, 1), 1, what + "VemSetCloseReport");
        if (check.Equal(c.library.Connect(record), 1, what + "Connect") &&
            check.True(reports::WaitFor(State(1), kEventMs), what + "OnConnect reported")) {
            check.Equal(c.library.VemGetConnectionState(kLoopback, 1), 1, what + "state: receiving");
            check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x57, "X")), 1, what + "SendData");
            bool ended = false;
            for (int i = 0; i < 1000 && !ended; ++i) {
                ended = c.library.VemGetConnectionState(kLoopback, 1) != 1;
                if (!ended) ::Sleep(10);
            }
            // Wine reads some resets as an end of stream: a reset may end as a close there.
            const int state = c.library.VemGetConnectionState(kLoopback, 1);
            check.True(state == e.state || (e.reset && state == 2),
                       what + "state once the scale ended: " + std::to_string(state));
            check.Equal(c.library.GetConnected(record), 1, what + "GetConnected still 1");
            Report report;
            if (e.optIn && check.True(reports::WaitFor(State(20), kEventMs, &report), what + "the end reported")) {
                CheckStateReport(check, report, kClientId, kLoopback, 20, state == 3 ? "Receive Failed" : "Scale Closed");
                check.True(report.thread != c.hostThread, what + "on the receive thread");
            }
            // The Disconnect waits for the receive thread, which makes the report.
            check.Equal(c.library.Disconnect(record), 0, what + "Disconnect");
            check.Equal(c.library.VemGetConnectionState(kLoopback, 1), 0, what + "state after Disconnect");
            check.Equal(reports::CountState(20), e.optIn ? 1 : 0, what + "reports of the end");
        }
        check.Equal(c.library.DeleteSocketInfo(record), 1, what + "DeleteSocketInfo");
    }
}

void RetryOver(Context& c, Check& check) {
    const Scale scale = Listen(c, "Silent");
    if (!check.True(scale.id >= 0, "scale ready")) return;
    constexpr uint16_t kTimeOutMs = 300;
    const SocketRecord record = ClientRecord(kLoopback, scale.port, kTimeOutMs, 2);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo")) return;
    if (!check.Equal(c.library.Connect(record), 1, "Connect")) return;
    const DWORD sent = ::GetTickCount();
    if (!check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x57, "PING")), 4, "SendData")) return;
    Report over;
    if (!check.True(reports::WaitFor(State(8), 3 * kEventMs, &over), "Retry Over reported")) return;
    CheckStateReport(check, over, kClientId, kLoopback, 8, "Retry Over");
    check.True(over.thread != c.hostThread, "Retry Over on the timer thread");
    // Three time-outs at the least; the upper bound is only the wait above.
    check.True(over.tickMs - sent >= 3 * kTimeOutMs * 8 / 10, "Retry Over after about three time-outs");
    check.Equal(WaitReceived(c, scale, 12), "PINGPINGPING", "sent once and re-sent twice");
    check.Equal(reports::CountState(7), 2, "two Retry reports");
    for (const Report& report : reports::All())
        if (report.isState && report.stateCode == 7) CheckStateReport(check, report, kClientId, kLoopback, 7, "Retry");
    // Heard (StateProc gave 1): not reported again.
    const DWORD settle = ::GetTickCount();
    check.True(!reports::WaitFor([settle](const Report& r) { return r.isState && r.stateCode == 8 && r.tickMs > settle; },
                                 3 * kTimeOutMs),
               "Retry Over only once");
    check.Equal(c.library.Disconnect(record), 0, "Disconnect");
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
}

// A block that names itself and whose bytes depend on the id and the place.
std::string Block(char id, std::size_t length) {
    std::string block = std::string("<") + id + ">";
    for (std::size_t i = block.size(); i < length; ++i)
        block.push_back(static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(id)) % 26));
    return block;
}

// The time-out of a 4 MiB block comes due while the block is still going out
// to a scale that reads slowly: the re-send is not queued behind it but
// skipped and counted, so "Retry" comes during the send, the block goes out
// once, and "Retry Over" follows a time-out after it has gone.
void ResendAfterABlock(Context& c, Check& check) {
    const Scale scale = SlowScale(c, 16 * 1024, 4);
    if (!check.True(scale.id >= 0, "scale ready")) return;
    const SocketRecord record = ClientRecord(kLoopback, scale.port, 200, 1);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo")) return;
    if (!check.Equal(c.library.Connect(record), 1, "Connect")) return;
    const std::string small = Block('A', 64);
    const std::string large = Block('B', 4u << 20);
    if (!check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x57, small)), 64, "SendData")) return;
    ::Sleep(150);  // the small one's time-out is near
    DataRecord block = SendRecord(kLoopback, 1, 0x4C, large);
    block.Put32(data_at::dwLength, static_cast<uint32_t>(large.size()));
    const DWORD sending = ::GetTickCount();
    check.Equal(c.library.SendData(block), static_cast<long long>(large.size()), "SendData of 4 MiB");
    const DWORD blocked = ::GetTickCount() - sending;
    const int retriesDuringTheBlock = reports::CountState(7);
    check.True(reports::WaitFor(State(8), 3 * kEventMs), "Retry Over reported");
    // Long enough for the scale to read what is still on the way, and for a
    // re-send that should not come.
    const std::string digest = WaitReceivedDigest(c, scale, small.size() + 2 * large.size(), 3000);
    // The small one may have been re-sent once before the block, on a loaded
    // machine. A block that went out within its time-out (Wine may take it
    // whole at once) is re-sent after it, as ever; one that clearly outlasted
    // it had its re-send skipped and its "Retry" while it went out.
    const bool once = digest == channel::Digest(small + large) || digest == channel::Digest(small + small + large);
    const bool twice =
        digest == channel::Digest(small + large + large) || digest == channel::Digest(small + small + large + large);
    if (blocked > 600) {
        check.True(once, "the block whole, once");
        check.True(retriesDuringTheBlock >= 1, "Retry while the block went out");
    } else {
        check.True(once || twice, "the block whole, and its re-send only after it");
    }
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
}

// A scale that all but stops reading (a byte a second) while a host thread
// sends it 32 MiB: a Disconnect frees the sender, whose result is the part of
// the block that went, as on Linux, not -1.
void DisconnectUnderABlockedSend(Context& c, Check& check) {
    const Scale scale = SlowScale(c, 1, 1000);
    if (!check.True(scale.id >= 0, "scale ready")) return;
    const SocketRecord record = ClientRecord(kLoopback, scale.port, 0, 0);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo")) return;
    if (!check.Equal(c.library.Connect(record), 1, "Connect")) return;
    const std::string large = Block('S', 32u << 20);
    DataRecord block = SendRecord(kLoopback, 1, 0x4C, large);
    block.Put32(data_at::dwLength, static_cast<uint32_t>(large.size()));
    volatile LONG result = -2;
    std::thread sender([&] { ::InterlockedExchange(&result, c.library.SendData(block)); });
    // Bytes reached the scale: the send has begun, and it cannot end, since
    // the buffers on the way hold far less than the block.
    WaitReceivedDigest(c, scale, 1);
    ::Sleep(300);
    check.Equal(result, -2, "the send still waits for the scale");
    check.Equal(c.library.Disconnect(record), 0, "Disconnect");
    sender.join();
    check.True(result > 0 && result < static_cast<LONG>(large.size()), "the send ended with the part that went");
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
}

// A scale sends blocks back to back: the receive thread pauses 1 ms before
// each read, so they reach RecvProc 1 to 2 ms apart, not a clock tick (15.6
// ms) apart as a plain Sleep(1) gives on Windows; nor with no pause at all.
// The Linux side reads from the debugger's lines which way the pauses went.
void BackToBackBlocks(Context& c, Check& check) {
    constexpr std::size_t kBlocks = 100, kBlock = 8193;
    const Scale scale = Listen(c, "Silent");
    if (!check.True(scale.id >= 0, "scale ready")) return;
    const SocketRecord record = ClientRecord(kLoopback, scale.port, 0, 0);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo")) return;
    if (!check.Equal(c.library.Connect(record), 1, "Connect")) return;
    if (!check.True(reports::WaitFor(State(1), kEventMs), "OnConnect reported")) return;
    reports::Clear();
    if (!check.True(ScaleCall(c, "SEND " + std::to_string(scale.id) + " " + ToHex(Block('R', kBlocks * kBlock))),
                    "the scale sent its blocks"))
        return;
    std::size_t bytes = 0;
    const auto all = [&] {
        bytes = 0;
        for (const Report& report : reports::All()) bytes += report.isState ? 0 : report.data.size();
        return bytes >= kBlocks * kBlock;
    };
    const DWORD since = ::GetTickCount();
    while (!all() && ::GetTickCount() - since < 3 * kEventMs) ::Sleep(10);
    if (!check.Equal(static_cast<long long>(bytes), static_cast<long long>(kBlocks * kBlock), "bytes received")) return;
    std::vector<Report> receipts;
    for (const Report& report : reports::All())
        if (!report.isState) receipts.push_back(report);
    const double perBlock =
        static_cast<double>(receipts.back().tickMs - receipts.front().tickMs) / static_cast<double>(receipts.size() - 1);
    std::printf("        %u blocks back to back: %.2f ms each\n", static_cast<unsigned>(receipts.size()), perBlock);
    // Wide: a loaded machine stretches a pause, a tick-sized one is 15.6 ms.
    check.True(perBlock >= 0.9 && perBlock <= 5.0, "1 to 2 ms per block (0.9 to 5 taken), not a clock tick");
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
}

// --- short pauses where the system makes no high-resolution timer -----------
//
// As on Windows before 10 version 1803: the DLL's high-resolution waitable
// timers are refused, and its look-ups of WINMM's timeBeginPeriod and
// timeEndPeriod answered with counting stand-ins that pass each call on.
namespace fine_period {

using CreateTimerCall = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
using LookupCall = FARPROC(WINAPI*)(HMODULE, LPCSTR);
using PeriodCall = UINT(WINAPI*)(UINT);
CreateTimerCall real_create = nullptr;
LookupCall real_lookup = nullptr;
PeriodCall real_begin = nullptr, real_end = nullptr;
volatile LONG begun = 0, ended = 0, otherPeriods = 0;

HANDLE WINAPI CreateTimerRefusingHighResolution(LPSECURITY_ATTRIBUTES security, LPCWSTR name, DWORD flags,
                                                DWORD access) {
    if ((flags & 0x2) != 0) {  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return real_create(security, name, flags, access);
}

UINT WINAPI CountedBegin(UINT period) {
    ::InterlockedIncrement(period == 1 ? &begun : &otherPeriods);
    return real_begin(period);
}

UINT WINAPI CountedEnd(UINT period) {
    ::InterlockedIncrement(period == 1 ? &ended : &otherPeriods);
    return real_end(period);
}

FARPROC WINAPI CountingLookup(HMODULE module, LPCSTR name) {
    const FARPROC found = real_lookup(module, name);
    if (found == nullptr || reinterpret_cast<uintptr_t>(name) <= 0xFFFF) return found;
    if (std::strcmp(name, "timeBeginPeriod") == 0) {
        real_begin = reinterpret_cast<PeriodCall>(reinterpret_cast<void (*)()>(found));
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CountedBegin));
    }
    if (std::strcmp(name, "timeEndPeriod") == 0) {
        real_end = reinterpret_cast<PeriodCall>(reinterpret_cast<void (*)()>(found));
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CountedEnd));
    }
    return found;
}

bool Balanced() {
    const DWORD start = ::GetTickCount();
    while (ended != begun && ::GetTickCount() - start < kEventMs) ::Sleep(5);
    return ended == begun;
}

std::string Counts() {
    return std::to_string(begun) + " timeBeginPeriod(1), " + std::to_string(ended) + " timeEndPeriod(1), " +
           std::to_string(otherPeriods) + " other periods";
}

}  // namespace fine_period

// A load of its own, as the way of the pauses is settled at a load's first
// thread start: blocks back to back still come 1 to 2 ms apart, the receive
// thread holds the 1 ms resolution while it lives, and every raise is matched
// once the thread has ended and once the library is unloaded with a client
// still connected. Then the table's load again, for the exchanges after this.
void PausesWithoutHighResolutionTimer(Context& c, Check& check) {
    using namespace fine_period;
    const bool freed = ::FreeLibrary(c.library.module) != 0;
    c.library.module = nullptr;
    if (check.True(freed && c.library.Load(c.dll.c_str()), "the DLL unloaded and loaded again")) {
        ImportHook timer(c.library.module, "kernel32.dll", "CreateWaitableTimerExW", -1,
                         reinterpret_cast<void*>(&CreateTimerRefusingHighResolution));
        ImportHook lookup(c.library.module, "kernel32.dll", "GetProcAddress", -1,
                          reinterpret_cast<void*>(&CountingLookup));
        real_create = reinterpret_cast<CreateTimerCall>(timer.Original());
        real_lookup = reinterpret_cast<LookupCall>(lookup.Original());
        if (check.True(timer.Active() && lookup.Active(), "the DLL imports CreateWaitableTimerExW and GetProcAddress")) {
            BackToBackBlocks(c, check);
            check.True(begun >= 1 && otherPeriods == 0, "the resolution raised to 1 ms for the pauses: " + Counts());
            check.True(Balanced(), "every raise matched once the receive thread ended: " + Counts());
            // A client left connected, its receive thread holding the raise.
            reports::Clear();
            const Scale scale = Listen(c, "Answer", "ACK");
            const SocketRecord record = ClientRecord(kLoopback, scale.port, 0, 0);
            if (check.True(scale.id >= 0, "scale ready") &&
                check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo") &&
                check.Equal(c.library.Connect(record), 1, "Connect") &&
                check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x57, "W")), 1, "SendData") &&
                check.True(reports::WaitFor(Receipt(), kEventMs), "the answer reached RecvProc"))
                check.True(begun > ended, "the connected client's receive thread holds the raise: " + Counts());
        }
    }
    if (c.library.module != nullptr) {
        check.True(::FreeLibrary(c.library.module) != 0, "FreeLibrary with the client connected");
        c.library.module = nullptr;
        check.True(Balanced(), "every raise matched once the library is unloaded: " + Counts());
    }
    check.True(c.library.Load(c.dll.c_str()), "the DLL loaded again for the table");
}

// --- host threads on one endpoint at once ------------------------------------

// Runs each call on a host thread of its own, all released together. The
// gate is a Win32 event: std::barrier of this toolchain's libstdc++ can miss
// a wake-up without futexes and leave a thread waiting for good.
void AtOnce(const std::vector<std::function<void()>>& calls) {
    const HANDLE gate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG ready = 0;
    std::vector<std::thread> threads;
    for (const auto& call : calls)
        threads.emplace_back([&] {
            ::InterlockedIncrement(&ready);
            ::WaitForSingleObject(gate, kEventMs);
            call();
        });
    // All of them at the gate, then open it.
    const DWORD start = ::GetTickCount();
    while (ready < static_cast<LONG>(calls.size()) && ::GetTickCount() - start < kEventMs) ::Sleep(0);
    ::SetEvent(gate);
    for (auto& thread : threads) thread.join();
    ::CloseHandle(gate);
}

// A pause finer than Sleep's milliseconds.
void PauseMicroseconds(long long us) {
    LARGE_INTEGER frequency, now, start;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    do ::QueryPerformanceCounter(&now);
    while ((now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart < us);
}

// The threads of this process, the library's among them.
int ProcessThreads() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == ::GetCurrentProcessId() ? 1 : 0;
    ::CloseHandle(snapshot);
    return count;
}

// Where a thread of this process began, as the system keeps it; null where
// it cannot say.
void* ThreadStart(DWORD id) {
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    constexpr int kThreadQuerySetWin32StartAddress = 9;
    void* start = nullptr;
    const HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    if (thread == nullptr) return nullptr;
    if (query == nullptr || query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) != 0)
        start = nullptr;
    ::CloseHandle(thread);
    return start;
}

// The module a thread began in and where in it, for a failure's text.
std::string DescribeStart(void* start) {
    HMODULE module = nullptr;
    if (start == nullptr ||
        !::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<const char*>(start), &module))
        return "?";
    char name[MAX_PATH] = "";
    ::GetModuleFileNameA(module, name, sizeof name);
    const char* base = std::strrchr(name, '\\');
    std::ostringstream text;
    text << (base != nullptr ? base + 1 : name) << "+0x" << std::hex
         << (static_cast<const char*>(start) - reinterpret_cast<const char*>(module));
    return text.str();
}

// Whether a thread began in executable memory of no module: the library's
// threads begin in its start code, a page outside its image.
bool BeganOutsideEveryModule(void* start) {
    HMODULE module = nullptr;
    MEMORY_BASIC_INFORMATION region{};
    if (start == nullptr ||
        ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<const char*>(start), &module) ||
        ::VirtualQuery(start, &region, sizeof region) != sizeof region)
        return false;
    const DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return region.Type == MEM_PRIVATE && (region.Protect & executable) != 0;
}

// The threads that began in the library's image or in its start code: the
// system's own helper threads (Wine starts and ends some of its own as it
// likes) and the host's are not the library's to end. The rest of the
// process is named in a failure's text.
int LibraryThreads(HMODULE library, std::string* others = nullptr) {
    if (library == nullptr) return -1;
    const auto* const base = reinterpret_cast<const unsigned char*>(library);
    const auto* const nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const auto* const end = base + nt->OptionalHeader.SizeOfImage;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
        void* const start = ThreadStart(entry.th32ThreadID);
        const auto* const at = static_cast<const unsigned char*>(start);
        if ((at >= base && at < end) || BeganOutsideEveryModule(start))
            ++count;
        else if (others != nullptr)
            *others += " " + DescribeStart(start);
    }
    ::CloseHandle(snapshot);
    return count;
}

bool ThreadsBackTo(Context& c, Check& check, int before) {
    if (!check.True(before >= 0, "the library's threads counted")) return false;
    const DWORD start = ::GetTickCount();
    while (LibraryThreads(c.library.module) != before && ::GetTickCount() - start < kEventMs) ::Sleep(10);
    std::string others;
    const int now = LibraryThreads(c.library.module, &others);
    return check.Equal(now, before, "the library's threads once the endpoint is gone (the other threads began at:" +
                                        others + ")");
}

// Waits until exactly `open` of the scale's connections are open; whether
// they came to that, and how many it accepted and how many of them ended.
struct Connections {
    bool settled = false;
    int accepted = -1;
    int ended = -1;
    std::string Text() const { return std::to_string(accepted) + " accepted, " + std::to_string(ended) + " ended"; }
};
Connections WaitOpen(Context& c, const Scale& scale, int open) {
    const auto words = c.control.Call("WAIT_OPEN " + std::to_string(scale.id) + " " + std::to_string(open) + " " +
                                      std::to_string(kEventMs));
    if (words.size() != 3) return {};
    return {words[0] == "OK", std::stoi(words[1]), std::stoi(words[2])};
}

// What must hold once the host threads of a round have returned: one
// connection or none, and, when connected, the answer to a send is read.
bool OneStory(Context& c, Check& check, const Scale& scale, const SocketRecord& record, int round) {
    const std::string at = "round " + std::to_string(round) + ": ";
    const int connected = c.library.GetConnected(record);
    if (!check.True(connected == 0 || connected == 1, at + "GetConnected is 0 or 1")) return false;
    const Connections seen = WaitOpen(c, scale, connected);
    if (!check.True(seen.settled, at + "connected " + std::to_string(connected) + ", the scale: " + seen.Text()))
        return false;
    if (connected == 0) return true;
    const std::string bytes = "r" + std::to_string(round);
    check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x57, bytes)), static_cast<long long>(bytes.size()),
                at + "SendData");
    return check.True(reports::WaitFor([&](const Report& r) { return !r.isState && r.data == bytes; }, kEventMs),
                      at + "the answer reached RecvProc");
}

// An echoing scale and a client endpoint for it, registered; the answer
// time-out is long, so that a round never sees a re-send.
bool EchoClient(Context& c, Check& check, Scale& scale, SocketRecord& record) {
    scale = Listen(c, "Echo");
    if (!check.True(scale.id >= 0, "scale ready")) return false;
    record = ClientRecord(kLoopback, scale.port, 3000, 1);
    return check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo");
}

// A RecvProc that throws: on x64 the exception passes the trampoline's page
// by the unwind information copied into the system's function table (which
// unwinds RecvProc's caller back into the library), the library takes it as
// result 0, and the client goes on receiving. 32-bit:
// each module's DWARF unwinder knows only its own frames, so that a host's
// exception cannot reach the DLL's at all.
void ThrowingRecv(Context& c, Check& check) {
#if defined(_WIN64)
    reports::ThrowFromRecv(true);
    struct Off {
        ~Off() { reports::ThrowFromRecv(false); }
    } off;
    Scale scale;
    SocketRecord record;
    if (!EchoClient(c, check, scale, record)) return;
    if (!check.Equal(c.library.Connect(record), 1, "Connect")) return;
    for (int round = 1; round <= 2; ++round) {
        reports::Clear();
        check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x57, "PING")), 4, "SendData");
        if (!check.True(reports::WaitFor(Receipt(), kEventMs), "RecvProc, which throws, round " + std::to_string(round)))
            break;
    }
    HMODULE into = nullptr;
    check.True(::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    static_cast<LPCSTR>(reports::UnwoundFromRecv()), &into) &&
                   into == c.library.module,
               "the trampoline's frame unwinds by its own information into the library");
    check.Equal(c.library.GetConnected(record), 1, "GetConnected after the throws");
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
#else
    (void)c;
    check.skipped = "a host's exception does not cross into a 32-bit DLL";
#endif
}

// Each Connect after the first disconnects and connects again, so that the
// endpoint ends with the socket of the last one.
void ConnectTogether(Context& c, Check& check, int hostThreads) {
    const int threads = LibraryThreads(c.library.module);
    Scale scale;
    SocketRecord record;
    if (!EchoClient(c, check, scale, record)) return;
    const DWORD start = ::GetTickCount();
    int rounds = 0;
    for (; rounds < 5 && ::GetTickCount() - start < 3 * kEventMs; ++rounds) {
        std::atomic<int> refused{0};
        AtOnce(std::vector<std::function<void()>>(static_cast<std::size_t>(hostThreads), [&] {
            if (c.library.Connect(record) != 1) ++refused;
        }));
        check.Equal(refused.load(), 0, "round " + std::to_string(rounds) + ": Connect refused");
        check.Equal(c.library.GetConnected(record), 1, "round " + std::to_string(rounds) + ": GetConnected");
        if (!OneStory(c, check, scale, record, rounds)) return;
    }
    check.Equal(reports::CountState(1), rounds * hostThreads, "one OnConnect for each Connect, never one more");
    // Connected with its answer timer: its receive and timer threads are
    // counted as the library's, so the count below can tell.
    check.True(LibraryThreads(c.library.module) >= threads + 2, "the connection's two threads counted");
    check.Equal(c.library.DeleteSocketInfo(EndpointRecord(0, "ALL", 0, 1, 0)), 1, "DeleteSocketInfo(\"ALL\")");
    const Connections left = WaitOpen(c, scale, 0);
    check.True(left.settled, "the scale saw every connection closed: " + left.Text());
    ThreadsBackTo(c, check, threads);
}

// Connect against Disconnect, and against the deletion of the endpoint: in
// whatever order they come, one story. A deleted endpoint stays unconnected.
void ConnectRacing(Context& c, Check& check) {
    const int threads = LibraryThreads(c.library.module);
    Scale scale;
    SocketRecord record;
    if (!EchoClient(c, check, scale, record)) return;
    const DWORD start = ::GetTickCount();
    for (int round = 0; round < 10 && ::GetTickCount() - start < 3 * kEventMs; ++round) {
        AtOnce({[&] { c.library.Connect(record); }, [&] { c.library.Disconnect(record); }});
        if (!OneStory(c, check, scale, record, round)) return;
    }
    if (!check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo")) return;
    for (int round = 0; round < 30 && ::GetTickCount() - start < 6 * kEventMs; ++round) {
        const std::string at = "delete round " + std::to_string(round) + ": ";
        if (!check.Equal(c.library.AddSocketInfo(record), 1, at + "AddSocketInfo")) return;
        // The deletion comes a little later each round, so that it lands
        // before, during and after the Connect's own connection.
        const long long delayUs = 100LL * round;
        AtOnce({[&] { c.library.Connect(record); },
                [&] {
                    PauseMicroseconds(delayUs);
                    c.library.DeleteSocketInfo(record);
                }});
        check.Equal(c.library.GetSocketCount(), 0, at + "GetSocketCount");
        // Nothing is connected for good behind the host's back.
        const Connections left = WaitOpen(c, scale, 0);
        if (!check.True(left.settled, at + "the scale: " + left.Text())) return;
    }
    ThreadsBackTo(c, check, threads);
}

void ServerExchange(Context& c, Check& check) {
    const uint16_t port = FreePort();
    if (!check.True(port != 0, "a free port")) return;
    const SocketRecord record = EndpointRecord(kServerId, kLoopback, port, 5, 0x53);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo")) return;
    if (!check.Equal(c.library.Connect(record), 1, "Connect (listen)")) return;
    Report report;
    if (!check.True(reports::WaitFor(State(11), kEventMs, &report), "OnListen reported")) return;
    CheckStateReport(check, report, kServerId, kLoopback, 11, "OnListen");
    check.Equal(c.library.GetConnected(record), 1, "GetConnected while listening");

    const Scale second = ConnectScale(c, port, "127.0.0.2");
    const Scale third = ConnectScale(c, port, "127.0.0.3");
    if (!check.True(second.id >= 0 && third.id >= 0, "two scales connected")) return;
    for (const auto& [scale, address] : {std::pair{second, "127.0.0.2"}, std::pair{third, "127.0.0.3"}}) {
        const std::string text = std::string(address) + ":" + std::to_string(scale.port);
        if (!check.True(reports::WaitFor([&](const Report& r) { return r.isState && r.stateText == text; }, kEventMs,
                                         &report),
                        "accepted " + text))
            return;
        CheckStateReport(check, report, kServerId, kLoopback, 12, text);
    }

    reports::Clear();
    // Type 5 reaches the server registered last; the address names its peer.
    check.Equal(c.library.SendData(SendRecord("127.0.0.3", 5, 0, "TO-3")), 4, "SendData to one peer");
    check.Equal(WaitReceived(c, third, 4), "TO-3", "that scale got it");
    if (check.True(reports::WaitFor(State(5), kEventMs, &report), "SendData reported"))
        CheckStateReport(check, report, kServerId, kLoopback, 5, "SendData");

    check.True(ScaleCall(c, "SEND " + std::to_string(second.id) + " " + ToHex("FROM-2")), "the other scale sends");
    if (!check.True(reports::WaitFor(Receipt(), kEventMs, &report), "its bytes reached RecvProc")) return;
    check.Equal(report.ip, "127.0.0.2", "receipt szIP @4 is the peer");
    check.Equal(report.record.Get8(data_at::btCommType), 7, "receipt btCommType @8");
    check.Equal(report.record.Get8(data_at::btFlag), 1, "receipt btFlag @9");
    check.Equal(report.record.Get8(data_at::btCommand), 0x53, "receipt btCommand @10 (the server's)");
    check.Equal(report.record.Get16(data_at::wLength), 6, "receipt wLength @18");
    check.Equal(report.data, "FROM-2", "receipt bytes");
    for (int i = 0; i < 4; ++i)
        check.Equal(report.record.Get32(data_at::dwTag1 + 4 * i), 0, "peer receipt dwTag" + std::to_string(i + 1));
    const auto got = c.control.Call("RECEIVED " + std::to_string(second.id));
    check.True(got.size() == 2 && got[1] == "-", "the other scale got nothing");

    check.Equal(c.library.Disconnect(record), 1, "Disconnect (stop listening)");
    check.Equal(c.library.GetConnected(record), 0, "GetConnected after the stop");
    for (const Scale& scale : {second, third})
        check.True(ScaleCall(c, "WAIT_ENDED " + std::to_string(scale.id) + " 1 " + std::to_string(kEventMs)),
                   "a peer's connection ended");
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
    check.Equal(c.library.GetSocketCount(), 0, "GetSocketCount after delete");
}

// A StateProc that records the report, then sets an error of its own and
// calls in again, as a host may: the failed call's reason must outlive both.
Library* clobberingLibrary = nullptr;

int __cdecl ClobberingState(DataRecord info) {
    reports::OnState(info);
    ::WSASetLastError(WSAEDISCON);
    if (clobberingLibrary != nullptr) clobberingLibrary->GetSocketCount();
    ::WSASetLastError(WSAEDISCON);
    return 1;
}

// After -1 WSAGetLastError holds the system's reason: a bind on a port that is
// taken, a connect refused, data at a null address, a send to a closed scale.
void FailureReasons(Context& c, Check& check) {
    clobberingLibrary = &c.library;
    reports::Clear();
    const auto failed = [&](const std::function<int()>& call, int expected, const std::string& what) {
        ::WSASetLastError(WSAEDISCON);
        const int result = call();
        const int error = ::WSAGetLastError();
        if (check.Equal(result, -1, what)) check.Equal(error, expected, what + ": WSAGetLastError");
    };
    const auto own = [](SocketRecord record) {
        record.PutPointer(socket_at::StateProc, reinterpret_cast<const void*>(&ClobberingState));
        return record;
    };
    // A listener of the host's own: the client's probe reaches it, the server's bind finds its port taken.
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (!check.True(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(listener, 4) == 0 &&
                        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                    "a listener of the host's own")) {
        ::closesocket(listener);
        return;
    }
    const uint16_t taken = ntohs(address.sin_port);
    const SocketRecord client = own(ClientRecord(kLoopback, taken, 0, 0));
    const SocketRecord server = own(EndpointRecord(kServerId, kLoopback, taken, 5, 0x53));
    check.Equal(c.library.AddSocketInfo(client), 1, "AddSocketInfo (client)");
    check.Equal(c.library.AddSocketInfo(server), 1, "AddSocketInfo (server)");
    failed([&] { return c.library.Connect(server); }, WSAEADDRINUSE, "Connect (listen) on a taken port");
    ::closesocket(listener);
    failed([&] { return c.library.Connect(client); }, WSAECONNREFUSED, "Connect where nothing listens any more");
    DataRecord unreadable = SendRecord(kLoopback, 1, 0, "12345");
    unreadable.PutPointer(data_at::pData, nullptr);
    failed([&] { return c.library.SendData(unreadable); }, WSAEFAULT, "SendData of data at a null address");
    check.Equal(c.library.DeleteSocketInfo(client), 1, "DeleteSocketInfo (client)");
    check.Equal(c.library.DeleteSocketInfo(server), 1, "DeleteSocketInfo (server)");

    const uint16_t port = FreePort();
    const SocketRecord listening = own(EndpointRecord(kServerId, kLoopback, port, 5, 0x53));
    if (!check.Equal(c.library.AddSocketInfo(listening), 1, "AddSocketInfo (a server that listens)") ||
        !check.Equal(c.library.Connect(listening), 1, "Connect (listen)"))
        return;
    const Scale scale = ConnectScale(c, port, kLoopback);
    if (check.True(scale.id >= 0, "a scale connected") &&
        check.True(reports::WaitFor(State(12), kEventMs), "the scale accepted")) {
        check.Equal(c.library.Disconnect(EndpointRecord(kServerId, kLoopback, port, 7, 0)), 1, "Disconnect (the scale)");
        reports::Clear();
        failed([&] { return c.library.SendData(SendRecord(kLoopback, 7, 0, "W")); }, WSAENOTCONN,
               "SendData to the closed scale");
        check.Equal(reports::CountState(5), 1, "the failed send reported");
    }
    check.Equal(c.library.DeleteSocketInfo(listening), 1, "DeleteSocketInfo (the server)");
    clobberingLibrary = nullptr;
}

// A socket bound to 127.0.0.1:port, SO_REUSEADDR set first when `reuse`:
// whether the bind succeeded. Closed again either way.
bool BindsTo(uint16_t port, bool reuse) {
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, 0);
    const BOOL on = TRUE;
    if (reuse) ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::closesocket(probe);
    return bound;
}

// What the DLL asked of its sockets before binding them: Wine, whose sockets
// are Linux's, refuses a second bind of a listening port either way, so the
// option is seen on its way to the system.
namespace exclusive_port {

using SetOptionCall = int(WINAPI*)(SOCKET, int, int, const char*, int);
using BindCall = int(WINAPI*)(SOCKET, const sockaddr*, int);
SetOptionCall real_setsockopt = nullptr;
BindCall real_bind = nullptr;
SOCKET exclusive = INVALID_SOCKET;  // the last socket made exclusive
volatile LONG binds = 0, exclusiveBinds = 0;

int WINAPI SetOption(SOCKET socket, int level, int name, const char* value, int length) {
    const int result = real_setsockopt(socket, level, name, value, length);
    if (result == 0 && level == SOL_SOCKET && name == SO_EXCLUSIVEADDRUSE && length >= 1 && value[0] != 0)
        exclusive = socket;
    return result;
}

int WINAPI Bind(SOCKET socket, const sockaddr* address, int length) {
    ::InterlockedIncrement(&binds);
    if (socket == exclusive) ::InterlockedIncrement(&exclusiveBinds);
    return real_bind(socket, address, length);
}

}  // namespace exclusive_port

// A listening server's port is its own: made exclusive before its bind, so
// that no other socket can ask to share it (SO_REUSEADDR, which on Windows
// takes over a listener's connections); and a port another socket holds
// still fails the listen.
void ServerPortExclusive(Context& c, Check& check) {
    using namespace exclusive_port;
    const uint16_t port = FreePort();
    if (!check.True(port != 0, "a free port")) return;
    const SocketRecord record = EndpointRecord(kServerId, kLoopback, port, 5, 0x53);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo")) return;
    int listened = 0;
    {
        ImportHook option(c.library.module, "ws2_32.dll", "setsockopt", 21, reinterpret_cast<void*>(&SetOption));
        ImportHook bind(c.library.module, "ws2_32.dll", "bind", 2, reinterpret_cast<void*>(&Bind));
        real_setsockopt = reinterpret_cast<SetOptionCall>(option.Original());
        real_bind = reinterpret_cast<BindCall>(bind.Original());
        if (!check.True(option.Active() && bind.Active(), "the DLL imports setsockopt and bind")) return;
        listened = c.library.Connect(record);
    }
    check.True(binds == 1 && exclusiveBinds == 1, "the listener made exclusive before its bind: " +
                                                      std::to_string(exclusiveBinds) + " of " + std::to_string(binds) +
                                                      " binds");
    if (check.Equal(listened, 1, "Connect (listen)") &&
        check.True(reports::WaitFor(State(11), kEventMs), "OnListen reported")) {
        check.True(!BindsTo(port, true), "a socket with SO_REUSEADDR cannot bind the listening port");
        check.True(!BindsTo(port, false), "nor one without");
        check.Equal(c.library.Disconnect(record), 1, "Disconnect (stop listening)");
    }
    check.True(BindsTo(port, false), "the port is free once the server stopped");

    const SOCKET other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (check.True(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(other, 1) == 0,
                   "another socket listens on the port")) {
        reports::Clear();
        check.True(c.library.Connect(record) != 1, "Connect (listen) on a port another socket holds fails");
        check.Equal(c.library.GetConnected(record), 0, "GetConnected");
        check.True(!reports::WaitFor(State(11), 300), "no OnListen");
    }
    ::closesocket(other);
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
}

// A callback that keeps 900 KiB of locals returns on every kind of library
// thread that calls the host: a client's timer and receive thread, a
// server's accept thread and a scale's receive thread. Only Windows itself
// can fail it: Wine gives every thread at least 1 MiB, whatever is asked.
void DeepCallbacks(Context& c, Check& check) {
    reports::KeepDeepLocals(true);
    struct Shallow {
        ~Shallow() { reports::KeepDeepLocals(false); }
    } shallow;
    const Scale scale = Listen(c, "Silent");
    if (!check.True(scale.id >= 0, "scale ready")) return;
    const SocketRecord client = ClientRecord(kLoopback, scale.port, 200, 1);
    if (!check.Equal(c.library.AddSocketInfo(client), 1, "AddSocketInfo")) return;
    if (!check.Equal(c.library.Connect(client), 1, "Connect")) return;
    check.Equal(c.library.SendData(SendRecord(kLoopback, 1, 0x57, "PING")), 4, "SendData");
    check.True(reports::WaitFor(State(7), 3 * kEventMs), "Retry on the timer thread");
    check.True(ScaleCall(c, "SEND " + std::to_string(scale.id) + " " + ToHex("ACK")), "the scale answers");
    check.True(reports::WaitFor(Receipt(), kEventMs), "RecvProc on the receive thread");
    check.Equal(c.library.DeleteSocketInfo(client), 1, "DeleteSocketInfo (client)");

    const uint16_t port = FreePort();
    if (!check.True(port != 0, "a free port")) return;
    const SocketRecord server = EndpointRecord(kServerId, kLoopback, port, 5, 0x53);
    if (!check.Equal(c.library.AddSocketInfo(server), 1, "AddSocketInfo (server)")) return;
    if (!check.Equal(c.library.Connect(server), 1, "Connect (listen)")) return;
    const Scale peer = ConnectScale(c, port, "127.0.0.2");
    if (!check.True(peer.id >= 0, "a scale connected")) return;
    check.True(reports::WaitFor(State(12), kEventMs), "accepted, on the accept thread");
    reports::Clear();
    check.True(ScaleCall(c, "SEND " + std::to_string(peer.id) + " " + ToHex("W")), "the scale sends");
    check.True(reports::WaitFor(Receipt(), kEventMs), "RecvProc on the scale's thread");
    check.Equal(c.library.DeleteSocketInfo(server), 1, "DeleteSocketInfo (server)");
}

// After a power cut every scale of a shop reconnects at once, and many wait
// for the host to speak first.
void ServerBurst(Context& c, Check& check) {
    constexpr int kScales = 200;
    const uint16_t port = FreePort();
    if (!check.True(port != 0, "a free port")) return;
    const SocketRecord record = EndpointRecord(kServerId, kLoopback, port, 5, 0x53);
    if (!check.Equal(c.library.AddSocketInfo(record), 1, "AddSocketInfo")) return;
    if (check.Equal(c.library.Connect(record), 1, "Connect (listen)") &&
        check.True(reports::WaitFor(State(11), kEventMs), "OnListen reported")) {
        reports::Clear();
        const auto words = c.control.Call("CROWD " + std::to_string(port) + " " + std::to_string(kScales));
        const bool connected = words.size() == 3 && words[0] == "OK" && words[2] == std::to_string(kScales);
        if (check.True(connected, "200 silent scales connected at once")) {
            const uint32_t start = ::GetTickCount();
            // Wide: under Wine on a loaded machine each accept's thread start
            // costs up to tens of milliseconds; the backlog is what is checked.
            while (reports::CountState(12) < kScales && ::GetTickCount() - start < 10000) ::Sleep(5);
            check.Equal(reports::CountState(12), kScales, "every one of them accepted within ten seconds");
            ScaleCall(c, "CROWD_CLOSE " + words[1]);
        }
        check.Equal(c.library.Disconnect(record), 1, "Disconnect (stop listening)");
    }
    check.Equal(c.library.DeleteSocketInfo(record), 1, "DeleteSocketInfo");
}

void Unload(Context& c, Check& check) {
    SocketRecord all = EndpointRecord(0, "ALL", 0, 1, 0);
    c.library.DeleteSocketInfo(all);
    check.Equal(c.library.GetSocketCount(), 0, "nothing left registered");
    check.True(::FreeLibrary(c.library.module) != 0, "FreeLibrary");
    c.library.module = nullptr;
}

bool LeaveConnected(Context& c) {
    if (!c.library.Load(c.dll.c_str())) return false;
    const Scale scale = Listen(c, "Silent");
    const SocketRecord client = ClientRecord(kLoopback, scale.port, 200, 3);
    if (scale.id < 0 || c.library.AddSocketInfo(client) != 1 || c.library.Connect(client) != 1) return false;
    // Unanswered data keeps the timer thread re-sending.
    c.library.SendData(SendRecord(kLoopback, 1, 0x57, "STILL-HERE"));
    const uint16_t port = FreePort();
    const SocketRecord server = EndpointRecord(kServerId, kLoopback, port, 5, 0x53);
    if (c.library.AddSocketInfo(server) != 1 || c.library.Connect(server) != 1) return false;
    const Scale peer = ConnectScale(c, port, "127.0.0.4");
    return peer.id >= 0 && reports::WaitFor(State(12), kEventMs);
}

// --- the ways out ------------------------------------------------------------
//
// host.exe <dll> <failing dll> <control port> wayout <scene> exit|free: sets a
// scene up, prints "ending", then leaves the library by process exit or by
// FreeLibrary (then prints "ended <ms>"). Scenes as in the Linux test's host:
// server, recv, retryover, retrying, nothing, connected<N>; and loaderlock,
// then noexec, the same with the page for host calls refused as under
// Arbitrary Code Guard, and finepause, with the high-resolution timer refused
// (the callback's thread, let go by the end, never ends its raise itself). Exit code 0 when fine, 3 when a callback came after
// the library's end began.
namespace way_out {

// The host's callbacks for these scenes; plain data only, a callback may come
// while the process ends.
volatile LONG ending = 0;   // the host has begun to leave the library
volatile LONG inside = 0;   // a callback that holds on has begun
volatile LONG accepted = 0;
volatile LONG received = 0;
volatile LONG retries = 0;
volatile LONG loadedInside = 0;  // the loader lock scenes' callback got its LoadLibrary
const char* scene = "";
int(__cdecl* initialize)(int) = nullptr;
constexpr DWORD kHeldInHostMs = 700;

// Initialize(1) answers 1 until the library's end has begun, then 0: a callback
// that finds it 0 was made after the end began. A scale accepted once the
// host began to leave is the library's own (a stop's wake-up connection).
void CheckNotLate(const char* what, bool lateWhatever) {
    if (ending == 0 || (!lateWhatever && initialize(1) != 0)) return;
    std::printf("late callback: %s\n", what);
    ::ExitProcess(3);
}

int __cdecl OnRecv(DataRecord) {
    CheckNotLate("RecvProc", false);
    ::InterlockedIncrement(&received);
    if (std::strcmp(scene, "recv") == 0 && ::InterlockedExchange(&inside, 1) == 0) ::Sleep(kHeldInHostMs);
    // Needs the loader lock while FreeLibrary holds it (as a .NET callback
    // that JIT-compiles would): FreeLibrary must not wait for it without a bound.
    if ((std::strcmp(scene, "loaderlock") == 0 || std::strcmp(scene, "noexec") == 0 ||
         std::strcmp(scene, "finepause") == 0) &&
        ::InterlockedExchange(&inside, 1) == 0) {
        for (int i = 0; i < 1000 && ending == 0; ++i) ::Sleep(5);
        ::Sleep(200);  // FreeLibrary is inside the DLL's end by now
        if (const HMODULE other = ::LoadLibraryA("version.dll")) ::FreeLibrary(other);
        ::InterlockedExchange(&loadedInside, 1);
    }
    return 1;
}

int __cdecl OnState(DataRecord info) {
    const uint16_t code = *reinterpret_cast<const uint16_t*>(info.GetPointer(data_at::pData));
    CheckNotLate("StateProc", code == 12);
    if (code == 12) ::InterlockedIncrement(&accepted);
    if (code == 7) ::InterlockedIncrement(&retries);
    if (code == 8 && std::strcmp(scene, "retryover") == 0 && ::InterlockedExchange(&inside, 1) == 0)
        ::Sleep(kHeldInHostMs);
    return 1;
}

SocketRecord Own(SocketRecord record) {
    record.PutPointer(socket_at::RecvProc, reinterpret_cast<const void*>(&OnRecv));
    record.PutPointer(socket_at::StateProc, reinterpret_cast<const void*>(&OnState));
    return record;
}

bool Await(const std::function<bool()>& condition) {
    const DWORD start = ::GetTickCount();
    while (!condition()) {
        if (::GetTickCount() - start > 3 * kEventMs) return false;
        ::Sleep(5);
    }
    return true;
}

// One client per address of 127.0.1.0/24 (an endpoint is known by its address
// text), each with a scale of its own there.
bool Clients(Context& c, int count, const char* behaviour, uint16_t timeOut, uint16_t retries,
             std::vector<std::string>& addresses) {
    addresses.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        addresses.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
        const auto words = c.control.Call("LISTEN_AT " + addresses.back() + " " + behaviour);
        if (words.size() != 3 || words[0] != "OK") return false;
        const SocketRecord client =
            Own(ClientRecord(addresses.back().c_str(), static_cast<uint16_t>(std::stoi(words[2])), timeOut, retries));
        if (c.library.AddSocketInfo(client) != 1 || c.library.Connect(client) != 1) return false;
    }
    return true;
}

bool SetScene(Context& c, const std::string& name, std::vector<std::string>& addresses, std::vector<Scale>& peers) {
    if (name == "server") {
        const uint16_t port = FreePort();
        const SocketRecord server = Own(EndpointRecord(kServerId, kLoopback, port, 5, 0x53));
        if (c.library.AddSocketInfo(server) != 1 || c.library.Connect(server) != 1) return false;
        std::printf("port %u\n", port);
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) peers.push_back(ConnectScale(c, port, from));
        for (const Scale& peer : peers)
            if (peer.id < 0 || !ScaleCall(c, "SEND " + std::to_string(peer.id) + " " + ToHex("hello"))) return false;
        return Await([] { return accepted >= 3 && received >= 3; });
    }
    if (name == "recv" || name == "loaderlock" || name == "noexec" || name == "finepause") {
        if (!Clients(c, 1, "Echo", 0, 0, addresses)) return false;
        c.library.SendData(SendRecord(addresses[0].c_str(), 1, 0, "ping"));
        return Await([] { return inside == 1; });
    }
    if (name == "retryover") {
        if (!Clients(c, 1, "Silent", 100, 1, addresses)) return false;
        c.library.SendData(SendRecord(addresses[0].c_str(), 1, 0, "unanswered"));
        return Await([] { return inside == 1; });
    }
    if (name == "retrying") {
        if (!Clients(c, 50, "Silent", 150, 1000, addresses)) return false;
        for (const auto& address : addresses) c.library.SendData(SendRecord(address.c_str(), 1, 0, "unanswered"));
        return Await([] { return retries >= 100; });
    }
    if (name.rfind("connected", 0) == 0) return Clients(c, std::atoi(name.c_str() + 9), "Echo", 1000, 3, addresses);
    return name == "nothing";
}

// What a process under Arbitrary Code Guard answers: no memory is made executable.
constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kDynamicCodeBlocked = 1655;  // ERROR_DYNAMIC_CODE_BLOCKED
using ProtectCall = BOOL(WINAPI*)(LPVOID, SIZE_T, DWORD, PDWORD);
using AllocCall = LPVOID(WINAPI*)(LPVOID, SIZE_T, DWORD, DWORD);
ProtectCall real_protect = nullptr;
AllocCall real_alloc = nullptr;

BOOL WINAPI ProtectNoExecutable(LPVOID at, SIZE_T size, DWORD protection, PDWORD was) {
    if ((protection & kExecutable) != 0) {
        ::SetLastError(kDynamicCodeBlocked);
        return FALSE;
    }
    return real_protect(at, size, protection, was);
}

LPVOID WINAPI AllocNoExecutable(LPVOID at, SIZE_T size, DWORD type, DWORD protection) {
    if ((protection & kExecutable) != 0) {
        ::SetLastError(kDynamicCodeBlocked);
        return nullptr;
    }
    return real_alloc(at, size, type, protection);
}

int Run(Context& c, const char* sceneName, const std::string& how) {
    scene = sceneName;
    initialize = c.library.Initialize;
    // Before the library's first thread: the page is made then. Never undone:
    // the library stays loaded here, and the hooks with it.
    const bool noExec = std::strcmp(scene, "noexec") == 0;
    if (noExec) {
        auto* const protect = new ImportHook(c.library.module, "kernel32.dll", "VirtualProtect", -1,
                                             reinterpret_cast<void*>(&ProtectNoExecutable));
        auto* const alloc = new ImportHook(c.library.module, "kernel32.dll", "VirtualAlloc", -1,
                                           reinterpret_cast<void*>(&AllocNoExecutable));
        real_protect = reinterpret_cast<ProtectCall>(protect->Original());
        real_alloc = reinterpret_cast<AllocCall>(alloc->Original());
        if (!protect->Active() || !alloc->Active()) {
            std::printf("the DLL's imports of VirtualProtect and VirtualAlloc not found\n");
            return 5;
        }
    }
    // Never undone either: the hooks' slots go with the library.
    const bool finePause = std::strcmp(scene, "finepause") == 0;
    if (finePause) {
        auto* const timer = new ImportHook(c.library.module, "kernel32.dll", "CreateWaitableTimerExW", -1,
                                           reinterpret_cast<void*>(&fine_period::CreateTimerRefusingHighResolution));
        auto* const lookup = new ImportHook(c.library.module, "kernel32.dll", "GetProcAddress", -1,
                                            reinterpret_cast<void*>(&fine_period::CountingLookup));
        fine_period::real_create = reinterpret_cast<fine_period::CreateTimerCall>(timer->Original());
        fine_period::real_lookup = reinterpret_cast<fine_period::LookupCall>(lookup->Original());
        if (!timer->Active() || !lookup->Active()) {
            std::printf("the DLL's imports of CreateWaitableTimerExW and GetProcAddress not found\n");
            return 5;
        }
    }
    std::vector<std::string> addresses;  // the records point at these texts
    std::vector<Scale> peers;
    if (!SetScene(c, scene, addresses, peers)) {
        std::printf("the scene did not come about\n");
        return 5;
    }
    // The server's scales keep sending while the host leaves; the channel is
    // this thread's alone from here on.
    volatile LONG sending = 1;
    std::thread sender;
    if (!peers.empty())
        sender = std::thread([&] {
            for (int pass = 0; pass < 3000 && sending != 0; ++pass) {
                for (const Scale& peer : peers) ScaleCall(c, "SEND " + std::to_string(peer.id) + " " + ToHex("tick"));
                ::Sleep(10);
            }
        });
    std::printf("ending\n");
    ::InterlockedExchange(&ending, 1);
    if (how == "exit") std::exit(0);
    const DWORD start = ::GetTickCount();
    const BOOL freed = ::FreeLibrary(c.library.module);
    const DWORD took = ::GetTickCount() - start;
    c.library.module = nullptr;
    initialize = nullptr;
    sending = 0;
    if (sender.joinable()) sender.join();
    if (!freed) return 4;
    std::printf("ended %lu\n", static_cast<unsigned long>(took));
    if (finePause && (fine_period::begun == 0 || fine_period::begun != fine_period::ended))
        std::printf("the raise not matched at the end: %s\n", fine_period::Counts().c_str());
    if (noExec) {
        // Without the page the library stays loaded: FreeLibrary neither
        // waited for the callback nor took the code it returns into.
        for (int i = 0; i < 1000 && loadedInside == 0; ++i) ::Sleep(5);
        if (loadedInside == 0) std::printf("the callback's LoadLibrary did not return\n");
        ::Sleep(300);
        return loadedInside != 0 && ::GetModuleHandleA("VEMTCPIP.dll") != nullptr ? 0 : 4;
    }
    // Anything left running would call back or crash within this pause.
    ::Sleep(300);
    return ::GetModuleHandleA("VEMTCPIP.dll") == nullptr ? 0 : 4;
}

}  // namespace way_out

// --- load and unload, many times ---------------------------------------------
//
// host.exe <dll> <failing dll> <control port> cycles <N>: N times LoadLibrary,
// a client connected with its answer timer, one exchange answered, the client
// left connected, FreeLibrary. Prints "cycle <i> handles <h> free <f> used
// <u> threads <t> heap <b>" after the cycles the Linux side compares (10,
// every 100th, the last) and closes with "cycles <N> answered <A> freed <F>
// ms <T>".
namespace cycles {

// Open handles: GetProcessHandleCount where it answers, otherwise (Wine
// answers 0) every handle value that names an object, probed one by one
// (the first 16384: far more than this host ever holds).
unsigned long Handles() {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0) return count;
    unsigned long open = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
    }
    return open;
}

// Free and used (reserved or committed) address space, in bytes.
void AddressSpace(unsigned long long& free, unsigned long long& used) {
    free = used = 0;
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    auto* at = static_cast<const char*>(system.lpMinimumApplicationAddress);
    MEMORY_BASIC_INFORMATION region;
    while (at < static_cast<const char*>(system.lpMaximumApplicationAddress) &&
           ::VirtualQuery(at, &region, sizeof region) == sizeof region) {
        (region.State == MEM_FREE ? free : used) += region.RegionSize;
        at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    }
}

// Bytes in busy blocks over every heap of the process (the C runtime's
// included): what a load leaves in the heaps without growing the address
// space (Wine's heaps grow in steps of megabytes).
unsigned long long HeapInUse() {
    HANDLE heaps[64];
    const DWORD n = ::GetProcessHeaps(64, heaps);
    unsigned long long busy = 0;
    for (DWORD i = 0; i < n && i < 64; ++i) {
        PROCESS_HEAP_ENTRY entry{};
        if (!::HeapLock(heaps[i])) continue;
        while (::HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
        ::HeapUnlock(heaps[i]);
    }
    return busy;
}

bool Measured(int cycle, int total) { return cycle == 1 || cycle == 10 || cycle % 100 == 0 || cycle == total; }

int Run(Context& c, int total) {
    // Loaded once already by main: that load is the first cycle's.
    const Scale scale = Listen(c, "Answer", "ACK");
    if (scale.id < 0) return 5;
    int answered = 0, freed = 0;
    const int threadsBefore = ProcessThreads();
    const DWORD start = ::GetTickCount();
    for (int cycle = 1; cycle <= total; ++cycle) {
        if (cycle > 1 && !c.library.Load(c.dll.c_str())) break;
        reports::Clear();
        const SocketRecord client = ClientRecord(kLoopback, scale.port, 1000, 3);
        if (c.library.AddSocketInfo(client) == 1 && c.library.Connect(client) == 1 &&
            c.library.SendData(SendRecord(kLoopback, 1, 0x57, "W")) == 1 && reports::WaitFor(Receipt(), kEventMs))
            ++answered;
        // The client stays connected, its receive and timer threads running.
        freed += ::FreeLibrary(c.library.module) ? 1 : 0;
        c.library.module = nullptr;
        if (Measured(cycle, total)) {
            // The library's threads finish their exit once FreeLibrary has
            // let the loader go: counted after they have.
            const DWORD settle = ::GetTickCount();
            while (ProcessThreads() > threadsBefore && ::GetTickCount() - settle < 3000) ::Sleep(1);
            unsigned long long free = 0, used = 0;
            AddressSpace(free, used);
            std::printf("cycle %d handles %lu free %llu used %llu threads %d heap %llu\n", cycle, Handles(), free, used,
                        ProcessThreads(), HeapInUse());
        }
    }
    std::printf("cycles %d answered %d freed %d ms %lu\n", total, answered, freed,
                static_cast<unsigned long>(::GetTickCount() - start));
    return answered == total && freed == total ? 0 : 1;
}


// host.exe ... capacity <N>: connects up to N clients with timers, each to a
// scale of its own, until one fails (Connect not 1, or no "OnConnect" within
// the bound, which is how a client whose threads could not start looked),
// then prints "capacity <working clients>". A measurement, run by hand
// (windows_scale_driver --capacity N) with hosts of different stack reserves.
int Capacity(Context& c, int most) {
    std::vector<std::string> addresses;
    addresses.reserve(static_cast<std::size_t>(most));
    int working = 0;
    for (int i = 0; i < most; ++i) {
        addresses.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
        const auto words = c.control.Call("LISTEN_AT " + addresses.back() + " Echo");
        if (words.size() != 3 || words[0] != "OK") break;
        const SocketRecord client =
            ClientRecord(addresses.back().c_str(), static_cast<uint16_t>(std::stoi(words[2])), 1000, 3);
        reports::Clear();
        if (c.library.AddSocketInfo(client) != 1 || c.library.Connect(client) != 1) break;
        if (!reports::WaitFor(State(1), 2000)) break;
        ++working;
    }
    unsigned long long free = 0, used = 0;
    AddressSpace(free, used);
    std::printf("capacity %d free %llu\n", working, free);
    c.library.DeleteSocketInfo(EndpointRecord(0, "ALL", 0, 1, 0));
    return 0;
}
}  // namespace cycles

struct Exchange {
    const char* name;
    void (*run)(Context&, Check&);
};

const Exchange kExchanges[] = {
    {"GetLibraryInfo fills its five bytes", LibraryInfo},
    {"the 23 names at ordinals 1 to 23, the extension's from 24", ExportsByOrdinal},
    {"Initialize, the placeholders and an empty registry", FrameAnswers},
    {"string 101 in the string table", StringResource},
    {"a socket layer that cannot start fails the load", LoadFailure},
    {"CheckIp on an open and a closed port", CheckIpProbe},
    {"CheckIp by ICMP echo", EchoProbe},
    {"CheckIp by ICMP echo: raw socket and echo service, live and silent",
     [](Context& c, Check& check) {
         for (const std::string& failure : echo_probe::Run(c.library.module, c.library.CheckIp, check.skipped))
             check.True(false, failure);
     }},
    {"AddSocketInfo refuses an unreachable client", UnreachableClient},
    {"AddSocketInfo_Multi: 70 attempts in one wait", MultiProbe},
    {"client: add, connect, send, answer, disconnect, delete", ClientExchange},
    {"client: re-sends and Retry Over without an answer", RetryOver},
    {"client: its connection's state, and the end of the scale's side reported when opted in", ConnectionEnds},
    {"client: a re-send due during a 4 MiB block is skipped and counted", ResendAfterABlock},
    {"client: Disconnect frees a blocked send, which counts the part that went", DisconnectUnderABlockedSend},
    {"client: blocks back to back reach RecvProc 1 to 2 ms apart", BackToBackBlocks},
    {"client: without high-resolution timers, Sleep with the resolution raised, every raise matched",
     PausesWithoutHighResolutionTimer},
    {"client: two host threads call Connect at once, five times",
     [](Context& c, Check& check) { ConnectTogether(c, check, 2); }},
    {"client: eight host threads call Connect at once, five times",
     [](Context& c, Check& check) { ConnectTogether(c, check, 8); }},
    {"client: Connect racing Disconnect, then DeleteSocketInfo", ConnectRacing},
    {"server: two scales accepted, data to one of them", ServerExchange},
    {"server: its port is its own, and another's port fails the listen", ServerPortExclusive},
    {"a failed call leaves the system's reason in WSAGetLastError", FailureReasons},
    {"server: 200 silent scales at once, all accepted", ServerBurst},
    {"callbacks with 900 KiB of locals on every kind of library thread", DeepCallbacks},
    {"client: a RecvProc that throws is taken as result 0 (x64)", ThrowingRecv},
    {"client over UDP: connect, send, answer", DatagramClient},
    {"delete all and unload", Unload},
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const bool wayOut = argc == 7 && std::strcmp(argv[4], "wayout") == 0;
    const bool cycling = argc == 6 && std::strcmp(argv[4], "cycles") == 0;
    if (argc != 4 && !wayOut && !cycling && !(argc == 6 && std::strcmp(argv[4], "capacity") == 0)) {
        std::printf("usage: host.exe <dll> <failing dll> <control port> [wayout <scene> exit|free | cycles <N> | capacity <N>]\n");
        return 2;
    }
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);

    Context c;
    c.dll = argv[1];
    c.failingDll = argv[2];
    c.hostThread = ::GetCurrentThreadId();
    // The Linux side looks for this line to know that debugger lines reach it.
    ::OutputDebugStringA("\nvemtcpip test host: debugger lines");
    const bool loaded = c.library.Load(c.dll.c_str());
    const bool connected = c.control.Open(static_cast<uint16_t>(std::atoi(argv[3])));
    if (wayOut) return loaded && connected ? way_out::Run(c, argv[5], argv[6]) : 2;
    if (cycling) return loaded && connected ? cycles::Run(c, std::atoi(argv[5])) : 2;
    if (argc == 6 && std::strcmp(argv[4], "capacity") == 0)
        return loaded && connected ? cycles::Capacity(c, std::atoi(argv[5])) : 2;

    int passed = 0, failed = 0, skipped = 0;
    for (const Exchange& exchange : kExchanges) {
        Check check;
        if (!loaded) check.True(false, "VEMTCPIP.dll did not load with its 23 names");
        if (!connected) check.True(false, "no control channel");
        if (loaded && connected) {
            reports::Clear();
            exchange.run(c, check);
            // An exchange that stopped early leaves its endpoints to no one else.
            if (c.library.module != nullptr && c.library.GetSocketCount() != 0)
                c.library.DeleteSocketInfo(EndpointRecord(0, "ALL", 0, 1, 0));
        }
        const bool ok = check.failures.empty();
        if (ok && !check.skipped.empty()) {
            ++skipped;
            std::printf("SKIP  %s: %s\n", exchange.name, check.skipped.c_str());
            continue;
        }
        (ok ? passed : failed) += 1;
        std::printf("%s  %s\n", ok ? "PASS" : "FAIL", exchange.name);
        for (const std::string& failure : check.failures) std::printf("        %s\n", failure.c_str());
    }
    // Last, what many hosts do: leave with endpoints connected and their
    // threads running, and let the process exit unload the library. The Linux
    // side times the exit from this line on.
    if (loaded && connected && LeaveConnected(c)) std::printf("leaving with endpoints connected\n");
    if (skipped > 0)
        std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    else
        std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
