// What the process holds, as /proc/self shows it: threads, descriptors and
// resident memory, for tests that check nothing is left behind.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vemtest {

// Entries of a /proc/self folder: threads (task) or descriptors (fd).
inline int CountEntries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
inline int DescriptorCount() { return CountEntries("/proc/self/fd"); }

struct MemoryUse {
    long addressSpaceKiB = 0;
    long residentKiB = 0;
};

inline MemoryUse Memory() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    const long page = sysconf(_SC_PAGESIZE) / 1024;
    return MemoryUse{size * page, resident * page};
}

// Raises the soft descriptor limit to the hard one (often 1024 against a
// much higher hard limit); answers the limit now in force.
inline long RaiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return -1;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    return static_cast<long>(files.rlim_cur);
}

}  // namespace vemtest
