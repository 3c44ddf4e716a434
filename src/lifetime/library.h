// The library's lifetime: its start and end, the fork handlers, the
// application object and the one manager.
#pragma once

#include "manager/socket_manager.h"

namespace vem {

// The application object: its start routine starts the socket layer.
class CVEMTCPIPApp {
public:
    bool InitInstance();
    void ExitInstance();
};

// The one manager, built at load after the application object.
CVEMSocketManager& TheManager();

// library.cpp also implements the platform's load and unload hooks
// (platform/library_hooks.h): the load builds the application object and the
// manager, then runs the start routine; the unload stops everything and ends
// the socket layer. Neither object is destroyed (see library.cpp).

}  // namespace vem
