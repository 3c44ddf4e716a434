#include "reports.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace reports {

namespace {

std::mutex mutex;
std::condition_variable changed;
std::vector<Report> all;

void Add(Report report) {
    report.thread = ::GetCurrentThreadId();
    report.tickMs = ::GetTickCount();
    std::lock_guard lock(mutex);
    all.push_back(std::move(report));
    changed.notify_all();
}

}  // namespace

int __cdecl OnRecv(DataRecord info) {
    Report report;
    report.record = info;
    report.ip = info.GetText(data_at::szIP);
    const unsigned char* data = info.GetPointer(data_at::pData);
    const uint16_t length = info.Get16(data_at::wLength);
    if (data != nullptr) {
        report.data.assign(reinterpret_cast<const char*>(data), length);
        report.zeroAfterData = data[length] == 0;
    }
    Add(std::move(report));
    return 0;
}

int __cdecl OnState(DataRecord info) {
    Report report;
    report.isState = true;
    report.record = info;
    report.ip = info.GetText(data_at::szIP);
    const unsigned char* state = info.GetPointer(data_at::pData);
    if (state != nullptr) {
        std::memcpy(&report.stateCode, state + state_at::wStateCode, 2);
        const char* text;
        std::memcpy(&text, state + state_at::pszStateText, sizeof text);
        report.stateText = text != nullptr ? text : "(null)";
    }
    Add(std::move(report));
    // Non-zero: a "Retry Over" is taken as heard and not repeated.
    return 1;
}

void Clear() {
    std::lock_guard lock(mutex);
    all.clear();
}

std::vector<Report> All() {
    std::lock_guard lock(mutex);
    return all;
}

bool WaitFor(const std::function<bool(const Report&)>& pick, uint32_t timeoutMs, Report* found) {
    std::unique_lock lock(mutex);
    const auto find = [&] {
        for (const Report& report : all)
            if (pick(report)) {
                if (found != nullptr) *found = report;
                return true;
            }
        return false;
    };
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), find);
}

int CountState(uint16_t code) {
    std::lock_guard lock(mutex);
    int count = 0;
    for (const Report& report : all) count += report.isState && report.stateCode == code ? 1 : 0;
    return count;
}

}  // namespace reports
