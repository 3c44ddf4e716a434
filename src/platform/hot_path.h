// VEM_HOT_PATH marks the few functions that a host calls at a high rate and
// whose work lies right beside the kernel's: a send. By the time such a call
// runs, the kernel's own work has evicted most of the processor's caches, so
// what the call costs is mostly the cache lines its code is read from. One
// body with its callees inlined into it, kept among the library's other hot
// code, is read in far fewer lines than a dozen small functions spread over
// the library; the rarely taken branches stay where the compiler puts them.
#pragma once

#if defined(__GNUC__)
#define VEM_HOT_PATH __attribute__((hot, flatten))
#else
#define VEM_HOT_PATH
#endif
