#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace velto::test {

// A null sink of its own on the private sound server (scripts/test-env): what is played to it
// comes back on its monitor, a loopback from the speakers to the microphone that nobody else
// plays into. Unloaded on destruction; `module` is empty when it could not be loaded.
struct PulseLoopback {
    std::string sink;
    std::string module;

    explicit PulseLoopback(const std::string& prefix = "velto_loop")
        : sink(prefix + "_" + std::to_string(::getpid())) {
        module = pactl("load-module module-null-sink sink_name=" + sink + " norewinds=1");
    }
    ~PulseLoopback() {
        if (!module.empty()) pactl("unload-module " + module);
    }
    PulseLoopback(const PulseLoopback&) = delete;
    PulseLoopback& operator=(const PulseLoopback&) = delete;

    std::string monitor() const { return sink + ".monitor"; }

    // Runs pactl with the arguments; its trimmed output.
    static std::string pactl(const std::string& arguments) {
        std::string out;
        if (FILE* p = popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
};

}  // namespace velto::test
