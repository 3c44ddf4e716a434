#include "endpoint/retirement.h"

#include <utility>

#include "platform/clock.h"

namespace vem {

namespace {

// Long enough for a thread woken by its shut-down socket or its stop to
// leave; one still inside a host callback or a connect is let go.
constexpr int kForcedEndWaitMs = 500;
// A disconnect's steps: a pause before each, then a wait for the threads it
// named (JProcDisconnect's own pause and wait).
constexpr int kStepPauseMs = 200;
constexpr int kStepWaitMs = 1000;

}  // namespace

Retirement::Retirement(Endpoints endpoints, CBSDSocketBase::Leaving why)
    : m_endpoints(std::move(endpoints)), m_why(why) {
    for (const auto& endpoint : m_endpoints) endpoint->BeginRetire(m_why, m_threads);
}

void Retirement::Finish() {
    platform::WaitForAll(m_threads, kForcedEndWaitMs);
    m_threads.clear();
    Endpoints going = std::move(m_endpoints);
    for (int step = 0; !going.empty(); ++step) {
        if (step > 0) {
            platform::SleepMs(kStepPauseMs);
            platform::WaitForAll(m_threads, kStepWaitMs);
            m_threads.clear();
        }
        Endpoints more;
        for (auto& endpoint : going)
            if (endpoint->FinishRetire(m_why, step, m_threads)) more.push_back(std::move(endpoint));
        going.swap(more);
    }
}

void CBSDSocketBase::Retire(Leaving why) {
    // The caller holds this endpoint for the length of the call: the batch
    // needs no reference of its own.
    Retirement(Retirement::Endpoints{std::shared_ptr<CBSDSocketBase>(std::shared_ptr<void>(), this)}, why).Finish();
}

}  // namespace vem
