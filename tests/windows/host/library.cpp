#include "library.h"

const char* const kExportNames[kExportCount] = {
    "AddSocketInfo", "AddSocketInfo_Multi", "CheckIp",       "Connect",       "DeleteSocketInfo", "Disconnect",
    "GetConnected",  "GetLibraryInfo",      "GetRetryCount", "GetSocketCount", "GetSocketInfo",   "GetTimeOut",
    "Initialize",    "RunCommand",          "ScanScale",     "SendData",      "SetCommand",       "SetRecvProc",
    "SetRetryCount", "SetSocketInfo",       "SetSocketList", "SetStateProc",  "SetTimeOut",
    "VemGetConnectionState", "VemSetCloseReport",
};

namespace {

template <typename Function>
bool Find(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return function != nullptr;
}

}  // namespace

bool Library::Load(const char* path) {
    module = ::LoadLibraryA(path);
    if (module == nullptr) return false;
    return Find(module, "AddSocketInfo", AddSocketInfo) && Find(module, "AddSocketInfo_Multi", AddSocketInfo_Multi) &&
           Find(module, "CheckIp", CheckIp) && Find(module, "Connect", Connect) &&
           Find(module, "DeleteSocketInfo", DeleteSocketInfo) && Find(module, "Disconnect", Disconnect) &&
           Find(module, "GetConnected", GetConnected) && Find(module, "GetLibraryInfo", GetLibraryInfo) &&
           Find(module, "GetRetryCount", GetRetryCount) && Find(module, "GetSocketCount", GetSocketCount) &&
           Find(module, "GetSocketInfo", GetSocketInfo) && Find(module, "GetTimeOut", GetTimeOut) &&
           Find(module, "Initialize", Initialize) && Find(module, "RunCommand", RunCommand) &&
           Find(module, "ScanScale", ScanScale) && Find(module, "SendData", SendData) &&
           Find(module, "SetCommand", SetCommand) && Find(module, "SetRecvProc", SetRecvProc) &&
           Find(module, "SetRetryCount", SetRetryCount) && Find(module, "SetSocketInfo", SetSocketInfo) &&
           Find(module, "SetSocketList", SetSocketList) && Find(module, "SetStateProc", SetStateProc) &&
           Find(module, "SetTimeOut", SetTimeOut) && Find(module, "VemGetConnectionState", VemGetConnectionState) &&
           Find(module, "VemSetCloseReport", VemSetCloseReport);
}
