#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crash/CrashReporter.h"
#include "runtime/Json.h"
#include "runtime/Uuid.h"
#include "tests/support/TempDir.h"

namespace velto::testing {

// The messages of the events captured in a spool, in order.
inline std::vector<std::string> capturedMessages(const platform::CrashReporter& reporter) {
    std::vector<std::string> out;
    std::ifstream in(reporter.eventsFile());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(rt::json::parse(line)["message"].get<std::string>());
    return out;
}

}  // namespace velto::testing
