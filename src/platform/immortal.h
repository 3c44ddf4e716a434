// An object that is built on first use and never destroyed, in static storage.
//
// For what the library's end and a process exit may still meet after static
// destruction has begun. Static storage rather than the heap: once the library
// is unloaded, nothing of it is left for a leak checker to find unreachable.
#pragma once

#include <new>

namespace vem {

template <typename T>
T& Immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = new (storage) T();
    return *object;
}

}  // namespace vem
