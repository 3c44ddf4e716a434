// Every report the library gives the host's two callbacks, copied while the
// callback runs (the pointers in a report are valid only until it returns).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records.h"

struct Report {
    bool isState = false;  // StateProc; otherwise RecvProc
    DataRecord record;
    std::string ip;        // the text at szIP
    std::string data;      // receive: wLength bytes at pData
    bool zeroAfterData = false;
    uint16_t stateCode = 0;
    std::string stateText;
    uint32_t thread = 0;
    uint32_t tickMs = 0;
};

namespace reports {

int __cdecl OnRecv(DataRecord info);
int __cdecl OnState(DataRecord info);

// While on, every callback first keeps 900 KiB of locals, as a host written
// for the system's 1 MiB default stack may: a library thread with less
// overflows its stack there.
void KeepDeepLocals(bool on);
// While on, RecvProc throws a C++ exception once it has kept its report, as
// a host's fault may; on x64 it first unwinds its caller by the system's
// unwind information alone (UnwoundFromRecv).
void ThrowFromRecv(bool on);
// Where the last such RecvProc's caller returns to, as the system unwinds it:
// null where some frame on the way had no unwind information.
void* UnwoundFromRecv();

void Clear();
std::vector<Report> All();
// Waits until pick finds a report (returns its copy) or the deadline passes.
bool WaitFor(const std::function<bool(const Report&)>& pick, uint32_t timeoutMs, Report* found = nullptr);
// Reports of one state code so far.
int CountState(uint16_t code);

}  // namespace reports
