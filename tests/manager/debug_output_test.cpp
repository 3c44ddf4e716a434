// The diagnostic lines, through a library the test loads itself: each load
// reads VEMTCPIP_DEBUG_OUTPUT afresh at its first line, so every case sets
// the variable, loads, sends and unloads, whatever ran before it. A send to
// a registered client that never connected writes one line and fails; the
// client is registered only where something listens.
#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/records.h"
#include "kit/scale.h"
#include "vemtcpip.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// The newline comes first, so a file of N lines starts with a line break and has none at its end.
// Comparisons below take the whole text, not line by line.
constexpr const char* kLine = "\nCBSDSocket JProcSendData";

// One load of the library, with its functions looked up through the handle. The order of use is
// Loaded, AddClient, Send, because the last two call through pointers they do not check. A copy
// would close the same handle a second time.
class Library {
public:
    // RTLD_NOW resolves every symbol here, so a library that cannot be bound fails as a null
    // handle and not in the middle of a later call.
    Library() : handle_(dlopen(VEMTCPIP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) return;
        add_ = reinterpret_cast<int (*)(SOCKET_INFO)>(dlsym(handle_, "AddSocketInfo"));
        send_ = reinterpret_cast<int (*)(DATA_INFO)>(dlsym(handle_, "SendData"));
    }
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool Loaded() const { return handle_ != nullptr && add_ != nullptr && send_ != nullptr; }
    // Needs the listener's real port, since adding a client probes its address. A listener that
    // could not be made gives false without calling the library.
    bool AddClient() const {
        return scale_ != nullptr &&
               add_(vemkit::SocketRecord(kLoopback, scale_->Port(), VEM_COMM_CLIENT, VEM_SOCKET_STREAM, nullptr,
                                         nullptr)) == 1;
    }
    // The result is dropped on purpose: the client was never connected, and only the line that the
    // attempt writes matters.
    void Send() const {
        const std::string text = "W";
        send_(vemkit::DataRecord(kLoopback, VEM_COMM_CLIENT, text));
    }
    // May run twice, once from a test and again from the destructor; the cleared handle turns the
    // second call into nothing. The function pointers keep their old addresses, so no Send may
    // follow.
    void Unload() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

private:
    // Declared before the handle, because members are built in this order and destroyed in
    // reverse: the listener is up before the library loads and goes only after it is unloaded.
    const std::unique_ptr<vemkit::ScriptedScale> scale_ = vemkit::ScriptedScale::Listen(kLoopback);
    void* handle_;
    int (*add_)(SOCKET_INFO) = nullptr;
    int (*send_)(DATA_INFO) = nullptr;
};

class DebugOutputTest : public ::testing::Test {
protected:
    // Runs after the test body has returned, so a Library local to the test is already unloaded
    // when its files are removed, even when an ASSERT ended the test early.
    void TearDown() override {
        unsetenv("VEMTCPIP_DEBUG_OUTPUT");
        for (const auto& path : paths_) unlink(path.c_str());
    }

    // A file of this test's own, not yet made.
    std::string NewPath() {
        // The size is read before the element is added: the first path ends in "-0.log", the
        // second in "-1.log". The process id keeps test processes running side by side apart.
        paths_.push_back("/tmp/vemtcpip-debug-output-" + std::to_string(getpid()) + "-" +
                         std::to_string(paths_.size()) + ".log");
        unlink(paths_.back().c_str());
        return paths_.back();
    }

    // A missing file reads as an empty string, the same as an empty one; Exists tells the two
    // apart.
    static std::string Text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    // This process's descriptors open on the file at path.
    static int DescriptorsOn(const std::string& path) {
        DIR* dir = opendir("/proc/self/fd");
        int count = 0;
        while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink writes no terminating zero, so the string is built from the returned
            // length. Entries that are not links, "." and "..", give -1 and are passed over.
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) ++count;
        }
        if (dir != nullptr) closedir(dir);
        return count;
    }

    static std::string Repeated(const std::string& line, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += line;
        return text;
    }

private:
    std::vector<std::string> paths_;
};

TEST_F(DebugOutputTest, LinesOfManyThreadsAreAppendedWhole) {
    const std::string path = NewPath();
    // The temporary stream closes at the end of this statement, so "kept" is in the file before
    // the library opens it. Truncating instead of appending would lose it.
    std::ofstream(path) << "kept";
    setenv("VEMTCPIP_DEBUG_OUTPUT", path.c_str(), 1);
    Library library;
    ASSERT_TRUE(library.Loaded()) << dlerror();
    ASSERT_TRUE(library.AddClient());

    constexpr int kThreads = 8;
    constexpr int kLinesEach = 250;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < kLinesEach; ++i) library.Send();
        });
    for (auto& sender : senders) sender.join();
    // 8 threads with 250 lines each make 2000 equal lines, so a torn or lost one changes the text
    // while their order does not matter. The library is still loaded here: the lines must arrive
    // without waiting for an unload.
    EXPECT_EQ(Text(path), "kept" + Repeated(kLine, kThreads * kLinesEach));
}

TEST_F(DebugOutputTest, TheTargetIsReadOnceUntilTheLibraryIsLoadedAgain) {
    const std::string first = NewPath();
    const std::string second = NewPath();
    setenv("VEMTCPIP_DEBUG_OUTPUT", first.c_str(), 1);
    {
        Library library;
        ASSERT_TRUE(library.Loaded()) << dlerror();
        ASSERT_TRUE(library.AddClient());
        library.Send();
        // The first line has already fixed the target, so this change must wait for the next load:
        // both lines land in the first file and the second is not even created.
        setenv("VEMTCPIP_DEBUG_OUTPUT", second.c_str(), 1);
        library.Send();
    }
    EXPECT_EQ(Text(first), Repeated(kLine, 2));
    EXPECT_FALSE(Exists(second));

    Library again;
    ASSERT_TRUE(again.Loaded()) << dlerror();
    ASSERT_TRUE(again.AddClient());
    again.Send();
    EXPECT_EQ(Text(second), kLine);
    EXPECT_EQ(Text(first), Repeated(kLine, 2));
}

// The file stays open while the library is loaded, and unloading closes it:
// loading and unloading again and again leaves no descriptor behind.
TEST_F(DebugOutputTest, TheFileStaysOpenUntilTheLibraryIsUnloaded) {
    const std::string path = NewPath();
    setenv("VEMTCPIP_DEBUG_OUTPUT", path.c_str(), 1);
    for (int load = 0; load < 3; ++load) {
        Library library;
        ASSERT_TRUE(library.Loaded()) << dlerror();
        ASSERT_TRUE(library.AddClient());
        library.Send();
        // A second line shows that the open descriptor is used again: the count below stays 1.
        library.Send();
        EXPECT_EQ(DescriptorsOn(path), 1) << "load " << load;
        library.Unload();
        EXPECT_EQ(DescriptorsOn(path), 0) << "load " << load;
    }
    EXPECT_EQ(Text(path), Repeated(kLine, 6));
}

TEST_F(DebugOutputTest, DashWritesToStandardError) {
    const std::string path = NewPath();
    // Text still buffered for the real standard error must leave now, or it would end up in the
    // file compared below.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    {
        std::ofstream(path).close();
        // Opened without O_CREAT, so the line above has to make the file first.
        const int file = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(file, 0);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    setenv("VEMTCPIP_DEBUG_OUTPUT", "-", 1);
    {
        Library library;
        // No ASSERT here: it would return from the test with standard error still pointing at the
        // file. A failed load shows up as missing text in the last check instead.
        if (library.Loaded() && library.AddClient()) library.Send();
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(Text(path), kLine);
}

}  // namespace
