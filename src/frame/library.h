// Library start and end: the application object and the one manager.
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

// Called by the platform's load and unload hooks. LibraryStart builds the
// application object and the manager and runs the start routine; false means
// the socket layer did not start and the load must fail.
bool LibraryStart();
void LibraryEnd();

// The text of string 101, shown when the socket layer cannot start.
extern const wchar_t* const kSocketStartFailedText;

}  // namespace vem
