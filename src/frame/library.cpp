#include "frame/library.h"

#include "platform/sockets.h"

namespace vem {

const wchar_t* const kSocketStartFailedText = L"Windows 소켓 초기화에 실패하였습니다.";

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

bool LibraryStart() {
    // Built in this order, destroyed in the reverse one: the manager goes
    // before the application object.
    CVEMTCPIPApp& app = TheApp();
    TheManager();
    if (app.InitInstance()) return true;
    app.ExitInstance();
    return false;
}

void LibraryEnd() { TheApp().ExitInstance(); }

}  // namespace vem
