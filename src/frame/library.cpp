#include "frame/library.h"

#include "platform/library_hooks.h"
#include "platform/sockets.h"

namespace vem {

namespace {

CVEMTCPIPApp& TheApp() {
    static CVEMTCPIPApp app;
    return app;
}

}  // namespace

bool CVEMTCPIPApp::InitInstance() { return platform::StartSocketLayer().ok(); }

void CVEMTCPIPApp::ExitInstance() { platform::CleanupSocketLayer(); }

CVEMSocketManager& TheManager() {
    static CVEMSocketManager manager;
    return manager;
}

bool OnLibraryLoad() {
    // Built in this order, destroyed in the reverse one: the manager goes
    // before the application object.
    CVEMTCPIPApp& app = TheApp();
    TheManager();
    if (app.InitInstance()) return true;
    app.ExitInstance();
    return false;
}

void OnLibraryUnload() { TheApp().ExitInstance(); }

}  // namespace vem
