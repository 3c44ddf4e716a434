// Adding and removing endpoints: placeholders until the manager's registration is built.
#include "manager/socket_manager.h"

namespace vem {

int CVEMSocketManager::AddSocketInfo(SOCKET_INFO) { return 0; }
int CVEMSocketManager::AddSocketInfo_Multi(int, SOCKET_INFO*, uint16_t*) { return 0; }
int CVEMSocketManager::DeleteSocketInfo(SOCKET_INFO) { return 0; }

}  // namespace vem
