#include "support/host_recorder.h"

#include <algorithm>

#include "kit/records.h"

namespace vemtest {

struct HostRecorder::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Report> reports;
    std::function<void(const Report&)> on_recv;
    std::function<int(const Report&)> on_state;
    int state_result = 1;
};

namespace {

std::mutex current_mutex;
std::weak_ptr<HostRecorder::Shared> current;

std::shared_ptr<HostRecorder::Shared> Current() {
    std::lock_guard lock(current_mutex);
    return current.lock();
}

Report Capture(const DATA_INFO& info, Report::Kind kind) {
    Report report;
    report.kind = kind;
    report.info = info;
    report.ip = info.szIP != nullptr ? info.szIP : "";
    report.time = Clock::now();
    report.thread = std::this_thread::get_id();
    if (kind == Report::Kind::Recv) {
        const char* data = static_cast<const char*>(info.pData);
        if (data != nullptr) {
            report.data.assign(data, info.wLength);
            report.nul_after_data = data[info.wLength] == '\0';
        }
    } else if (info.pData != nullptr) {
        const auto* state = static_cast<const STATE_DATA*>(info.pData);
        report.code = state->wStateCode;
        report.text = state->pszStateText != nullptr ? state->pszStateText : "";
    }
    return report;
}

}  // namespace

HostRecorder::HostRecorder() : shared_(std::make_shared<Shared>()) {
    std::lock_guard lock(current_mutex);
    current = shared_;
}

HostRecorder::~HostRecorder() {
    std::lock_guard lock(current_mutex);
    if (current.lock() == shared_) current.reset();
}

int VEMTCPIP_CALL HostRecorder::RecvProc(DATA_INFO info) {
    auto shared = Current();
    if (!shared) return 0;
    Report report = Capture(info, Report::Kind::Recv);
    std::function<void(const Report&)> hook;
    {
        std::lock_guard lock(shared->mutex);
        shared->reports.push_back(report);
        hook = shared->on_recv;
        shared->changed.notify_all();
    }
    if (hook) hook(report);
    return 0;
}

int VEMTCPIP_CALL HostRecorder::StateProc(DATA_INFO info) {
    auto shared = Current();
    if (!shared) return 0;
    Report report = Capture(info, Report::Kind::State);
    std::function<int(const Report&)> hook;
    int result;
    {
        std::lock_guard lock(shared->mutex);
        shared->reports.push_back(report);
        hook = shared->on_state;
        result = shared->state_result;
        shared->changed.notify_all();
    }
    return hook ? hook(report) : result;
}

void HostRecorder::OnRecv(std::function<void(const Report&)> hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_recv = std::move(hook);
}

void HostRecorder::OnState(std::function<int(const Report&)> hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_state = std::move(hook);
}

void HostRecorder::SetStateResult(int result) {
    std::lock_guard lock(shared_->mutex);
    shared_->state_result = result;
}

std::vector<Report> HostRecorder::Reports() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->reports;
}

std::vector<Report> HostRecorder::Recvs() const {
    std::vector<Report> found;
    for (auto& report : Reports())
        if (report.kind == Report::Kind::Recv) found.push_back(report);
    return found;
}

std::vector<Report> HostRecorder::States() const {
    std::vector<Report> found;
    for (auto& report : Reports())
        if (report.kind == Report::Kind::State) found.push_back(report);
    return found;
}

std::vector<Report> HostRecorder::States(uint16_t code) const {
    std::vector<Report> found;
    for (auto& report : States())
        if (report.code == code) found.push_back(report);
    return found;
}

int HostRecorder::CountStates(uint16_t code) const { return static_cast<int>(States(code).size()); }

std::string HostRecorder::ReceivedData() const {
    std::string all;
    for (auto& report : Recvs()) all += report.data;
    return all;
}

std::size_t HostRecorder::RecvCount() const { return Recvs().size(); }

bool HostRecorder::WaitFor(const std::function<bool(const std::vector<Report>&)>& pred, Ms timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return pred(shared_->reports); });
}

bool HostRecorder::WaitForState(uint16_t code, int count, Ms timeout) const {
    return WaitFor(
        [&](const std::vector<Report>& reports) {
            return std::count_if(reports.begin(), reports.end(), [&](const Report& r) {
                       return r.kind == Report::Kind::State && r.code == code;
                   }) >= count;
        },
        timeout);
}

bool HostRecorder::WaitForReceived(std::size_t bytes, Ms timeout) const {
    return WaitFor(
        [&](const std::vector<Report>& reports) {
            std::size_t total = 0;
            for (const auto& r : reports)
                if (r.kind == Report::Kind::Recv) total += r.data.size();
            return total >= bytes;
        },
        timeout);
}

void HostRecorder::Clear() {
    std::lock_guard lock(shared_->mutex);
    shared_->reports.clear();
}

SOCKET_INFO MakeSocketInfo(const char* ip, uint16_t port, uint8_t commType, uint8_t socketType) {
    return vemkit::SocketRecord(ip, port, commType, socketType, &HostRecorder::RecvProc, &HostRecorder::StateProc);
}

DATA_INFO MakeDataInfo(const char* ip, uint8_t commType, const std::string& text, uint8_t command, uint16_t param) {
    return vemkit::DataRecord(ip, commType, text, command, param);
}

}  // namespace vemtest
