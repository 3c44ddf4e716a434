// The bash completion installed with the tool, run in bash against the built
// vemtcp: it offers what the tool takes, and nothing it does not.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_time.h"
#include "terminal_screen.h"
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
        for (std::string word : Words(help.out)) {
            // "-t,--timeout": its long form.
            if (word.size() > 3 && word[0] == '-' && word[1] != '-' && word.find(",--") == 2) word = word.substr(3);
            if (word.rfind("--", 0) == 0 && word.size() > 2 && word.find_first_of("[=(,.:)") == std::string::npos)
                listed.insert(word);
        }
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

// "@FILE" as bash itself splits the line: its default word breaks hold '@'
// and ':', so the completion sees "@" and "FILE" apart. Typed at an
// interactive bash on a terminal, with Tab.
TEST(ToolsCompletion, AtFileInARealBashWithItsOwnWordBreaks) {
    const std::string dir = ::testing::TempDir() + "vemtcp-at-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::ofstream(dir + "/weights-data.txt") << "W\r\n";
    const std::string tool = VEMTCP_PATH;
    ToolOptions options;
    options.program = "/bin/bash";
    options.terminal = true;
    options.keyboard = true;
    options.errOnTerminal = true;  // where bash shows its prompt and the line
    options.columns = 200;
    options.rows = 24;
    options.env = {"PS1=ready$ ", "INPUTRC=/dev/null", "HISTFILE=/dev/null", "PATH=" + tool.substr(0, tool.rfind('/')) + ":/usr/bin:/bin"};
    auto bash = ToolProcess::Start({"--norc", "--noprofile", "-i"}, options);
    ASSERT_NE(bash, nullptr);
    const auto screenHas = [&](const std::string& text) {
        return bash->WaitForOut([&](const std::string& out) {
            for (const std::string& line : ScreenOf(out, 200, 24).Lines())
                if (Has(line, text)) return true;
            return false;
        }, Deadline(10s));
    };
    ASSERT_TRUE(screenHas("ready$")) << bash->Out();
    bash->Type("cd '" + dir + "' && source '" VEMTCP_COMPLETION_DIR "/vemtcp.bash' && echo sourced\r");
    ASSERT_TRUE(screenHas("sourced")) << bash->Out();
    bash->Type("vemtcp send 127.0.0.1:4001 @wei\t");
    EXPECT_TRUE(screenHas("vemtcp send 127.0.0.1:4001 @weights-data.txt")) << bash->Out();
    bash->Type("\x15" "exit\r");  // Ctrl-U: the line given up
    EXPECT_EQ(bash->Wait(Deadline(10s)), 0) << bash->Out();
    std::remove((dir + "/weights-data.txt").c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace vemtest
