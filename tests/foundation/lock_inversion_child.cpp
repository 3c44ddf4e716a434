// Takes two of the library's locks one after the other on one thread and
// then, once that thread has ended, on another: "ordered" in the same order,
// "inverted" in the opposite one. Never a deadlock here, but the inverted run
// is a potential one, which ThreadSanitizer reports once it sees the locks.
#include <cstring>
#include <thread>

#include "platform/mutex.h"

int main(int argc, char** argv) {
    const bool inverted = argc > 1 && std::strcmp(argv[1], "inverted") == 0;
    vem::platform::Mutex first;
    vem::platform::Mutex second;
    const auto both = [](vem::platform::Mutex& outer, vem::platform::Mutex& inner) {
        vem::platform::MutexLock a(outer);
        vem::platform::MutexLock b(inner);
    };
    std::thread([&] { both(first, second); }).join();
    std::thread([&] { inverted ? both(second, first) : both(first, second); }).join();
    return 0;
}
