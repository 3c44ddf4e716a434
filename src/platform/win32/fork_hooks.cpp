// Windows has no fork(): nothing to hold or forget around one.
#include "platform/clock_wait.h"
#include "platform/thread.h"

namespace vem::platform {

void BeforeFork() {}
void AfterFork(bool) {}
void ClockWaitBeforeFork() {}
void ClockWaitAfterFork(bool) {}

}  // namespace vem::platform
