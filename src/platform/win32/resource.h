// Resource numbers of the DLL, shared by the resource script and the code.
#pragma once

#define IDS_SOCKET_START_FAILED 101
