// Windows has no fork(): nothing to hold or forget around one.
#include "platform/thread.h"

namespace vem::platform {

void BeforeFork() {}
void AfterFork(bool) {}

}  // namespace vem::platform
