#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace velto::testing {

// Sets the display's keyboard layout as a person does, with setxkbmap (x11-xkb-utils) and its
// arguments ("-layout", "us,ru"), dropping the options; false when it cannot run or fails.
inline bool setKeyboardLayout(const std::vector<const char*>& arguments) {
    std::vector<char*> argv{const_cast<char*>("setxkbmap")};
    for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
    argv.push_back(const_cast<char*>("-option"));
    argv.push_back(const_cast<char*>(""));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velto::testing
