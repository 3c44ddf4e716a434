// The bash completion installed with the tool, run in bash against the built
// vemtcp: it offers what the tool takes, and nothing it does not.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_time.h"
#include "tool_process.h"

namespace vemtest {
namespace {

std::set<std::string> Words(const std::string& text) {
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.insert(word);
    return words;
}

// What the completion offers for the words typed so far (the last one being
// completed), with the built vemtcp first on PATH.
std::set<std::string> Complete(const std::vector<std::string>& typed) {
    std::string words;
    for (const std::string& word : typed) words += " '" + word + "'";
    const std::string tool = VEMTCP_PATH;
    const std::string script = "PATH='" + tool.substr(0, tool.rfind('/')) + "':$PATH; source '" VEMTCP_COMPLETION_DIR
                               "/vemtcp.bash'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                               std::to_string(typed.size() - 1) + "; _vemtcp; echo \"${COMPREPLY[@]}\"";
    // Through the environment: no quoting of the script for the shell that popen starts.
    setenv("VEMTCP_COMPLETION_SCRIPT", script.c_str(), 1);
    std::FILE* pipe = popen("bash -c \"$VEMTCP_COMPLETION_SCRIPT\" 2>&1", "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return Words(out);
}

TEST(ToolsCompletion, CommandsAndEachCommandsOptionsAsTheToolTakesThem) {
    EXPECT_EQ(Complete({"vemtcp", "s"}), (std::set<std::string>{"scale", "scan", "send", "scales"}));
    for (const char* command : {"demo", "scale", "probe", "scan", "send", "listen", "watch", "scales"}) {
        // The options the command's help lists, less -h.
        const ToolRun help = RunTool({command, "--help"}, Deadline(30s), {{"COLUMNS=200"}});
        std::set<std::string> listed;
        for (const std::string& word : Words(help.out))
            if (word.rfind("--", 0) == 0 && word.size() > 2 && word.find_first_of("[=(,.:)") == std::string::npos)
                listed.insert(word);
        std::set<std::string> offered = Complete({"vemtcp", command, "--"});
        listed.erase("--help");
        offered.erase("--help");
        for (const std::string& option : offered) EXPECT_TRUE(listed.count(option)) << command << ": " << option;
        for (const std::string& option : listed) EXPECT_TRUE(offered.count(option)) << command << ": " << option;
    }
}

TEST(ToolsCompletion, ScaleNamesFromTheShopFileInUse) {
    const std::string path = ::testing::TempDir() + "vemtcp-complete-" + std::to_string(getpid()) + ".toml";
    std::ofstream(path) << "[scale.deli-1]\naddress = \"127.0.0.1\"\nport = 4001\n"
                           "[scale.deli-2]\naddress = \"127.0.0.2\"\nport = 4001\n"
                           "[scale.back-room]\naddress = \"127.0.0.3\"\nport = 4001\n";
    EXPECT_EQ(Complete({"vemtcp", "--shop", path, "send", "deli"}), (std::set<std::string>{"deli-1", "deli-2"}));
    EXPECT_EQ(Complete({"vemtcp", "--shop", path, "probe", "b"}), (std::set<std::string>{"back-room"}));
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vemtest
