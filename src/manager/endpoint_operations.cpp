// Per-endpoint operations: placeholders until they are wired to the endpoints.
#include "manager/socket_manager.h"

namespace vem {

int CVEMSocketManager::Connect(SOCKET_INFO) { return 0; }
int CVEMSocketManager::JProcDisconnect(SOCKET_INFO) { return 0; }
int CVEMSocketManager::SendData(DATA_INFO) { return 0; }
int CVEMSocketManager::GetConnected(SOCKET_INFO) { return 0; }
int CVEMSocketManager::SetRecvProc(SOCKET_INFO) { return 0; }
int CVEMSocketManager::SetStateProc(SOCKET_INFO) { return 0; }
int CVEMSocketManager::SetTimeOut(SOCKET_INFO) { return 0; }
int CVEMSocketManager::GetTimeOut(SOCKET_INFO) { return 0; }
int CVEMSocketManager::SetRetryCount(SOCKET_INFO) { return 0; }
int CVEMSocketManager::GetRetryCount(SOCKET_INFO) { return 0; }
int CVEMSocketManager::GetSocketInfo(const char*, uint32_t, SOCKET_INFO*) { return 0; }
int CVEMSocketManager::SetSocketInfo(const char*, uint32_t, SOCKET_INFO) { return 0; }

}  // namespace vem
