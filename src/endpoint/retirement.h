// Retirement: the one way endpoints are taken out of service for good, once
// they are out of the registry: one deleted endpoint (a batch of one), "ALL",
// and the library's end. Every endpoint's threads are told to stop at once,
// waited for with one deadline, and let go if one is still inside the host or
// a connect; then each takes its last steps, with each pause taken once for
// the whole batch, so that retiring many takes about the time of one.
#pragma once

#include <memory>
#include <vector>

#include "endpoint/bsd_socket_base.h"

namespace vem {

class Retirement {
public:
    using Endpoints = std::vector<std::shared_ptr<CBSDSocketBase>>;

    // Begins, for every endpoint; never waits.
    Retirement(Endpoints endpoints, CBSDSocketBase::Leaving why);
    // What the constructor began, to its end; the endpoints then go with the
    // last reference to them (a thread let go holds its own).
    void Finish();

    Retirement(Retirement&&) = default;
    Retirement& operator=(Retirement&&) = default;

private:
    Endpoints m_endpoints;
    CBSDSocketBase::Leaving m_why;
    CBSDSocketBase::Threads m_threads;
};

}  // namespace vem
