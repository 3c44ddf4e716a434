// Win32-only hook on the socket layer's start, for the load-failure test.
#pragma once

namespace vem::platform::win32 {

// Makes every later StartSocketLayer ask Winsock for a version it cannot
// give, so that the start fails the way it fails on a broken system.
void FailSocketLayerStartForTesting();

}  // namespace vem::platform::win32
