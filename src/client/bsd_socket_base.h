// The common base of the client and server endpoints.
#pragma once

namespace vem {

class CBSDSocketBase {
public:
    virtual ~CBSDSocketBase() = default;

protected:
    CBSDSocketBase() = default;
};

}  // namespace vem
