/* Prints the offset and size of every field of the three records as this
 * compiler lays them out: "RECORD FIELD OFFSET SIZE", then "RECORD sizeof SIZE". */
#include <stddef.h>
#include <stdio.h>

#include "vemtcpip.h"

#define FIELD(record, field) \
    printf(#record " " #field " %u %u\n", (unsigned)offsetof(record, field), (unsigned)sizeof(((record *)0)->field))

int main(void)
{
    FIELD(SOCKET_INFO, wID);
    FIELD(SOCKET_INFO, szIP);
    FIELD(SOCKET_INFO, wPort);
    FIELD(SOCKET_INFO, wTag1);
    FIELD(SOCKET_INFO, wTag2);
    FIELD(SOCKET_INFO, wTimeOut);
    FIELD(SOCKET_INFO, wRetryCount);
    FIELD(SOCKET_INFO, btCommType);
    FIELD(SOCKET_INFO, btNotifyMode);
    FIELD(SOCKET_INFO, btSocketType);
    FIELD(SOCKET_INFO, btCommand);
    FIELD(SOCKET_INFO, dwRecvTarget);
    FIELD(SOCKET_INFO, dwStateTarget);
    FIELD(SOCKET_INFO, btTag);
    FIELD(SOCKET_INFO, szUserText);
    FIELD(SOCKET_INFO, RecvProc);
    FIELD(SOCKET_INFO, StateProc);
    FIELD(SOCKET_INFO, dwTag1);
    FIELD(SOCKET_INFO, dwTag2);
    FIELD(SOCKET_INFO, dwTag3);
    FIELD(SOCKET_INFO, dwTag4);
    FIELD(SOCKET_INFO, btUnused);
    printf("SOCKET_INFO sizeof %u\n", (unsigned)sizeof(SOCKET_INFO));

    FIELD(DATA_INFO, wID);
    FIELD(DATA_INFO, szIP);
    FIELD(DATA_INFO, btCommType);
    FIELD(DATA_INFO, btFlag);
    FIELD(DATA_INFO, btCommand);
    FIELD(DATA_INFO, wTag1);
    FIELD(DATA_INFO, wTag2);
    FIELD(DATA_INFO, wParam);
    FIELD(DATA_INFO, wLength);
    FIELD(DATA_INFO, pData);
    FIELD(DATA_INFO, dwTag1);
    FIELD(DATA_INFO, dwTag2);
    FIELD(DATA_INFO, dwTag3);
    FIELD(DATA_INFO, dwTag4);
    FIELD(DATA_INFO, dwLength);
    FIELD(DATA_INFO, btUnused);
    printf("DATA_INFO sizeof %u\n", (unsigned)sizeof(DATA_INFO));

    FIELD(STATE_DATA, wStateCode);
    FIELD(STATE_DATA, pszStateText);
    printf("STATE_DATA sizeof %u\n", (unsigned)sizeof(STATE_DATA));
    return 0;
}
