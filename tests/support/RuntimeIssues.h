#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::testing {

// The whole lines of a process's log (its standard error) in which the runtime reported an issue:
// a blocking call made on the main executor, an unimplemented dependency, a main executor closure
// that threw. Inside a test executable the issue reporter fails the test; the application run as
// a process of its own only logs them ("<time> [error] velto.runtime/Issue: <message>"), so a
// test of that process fails on any of these lines, as on a sanitizer report.
inline std::vector<std::string> runtimeIssueReports(std::string_view log) {
    static constexpr std::string_view marker = "] velto.runtime/Issue: ";
    std::vector<std::string> found;
    for (auto at = log.find(marker); at != std::string_view::npos;
         at = log.find(marker, at + marker.size())) {
        const auto newline = log.rfind('\n', at);
        const auto begin = newline == std::string_view::npos ? 0 : newline + 1;
        const auto end = log.find('\n', at);
        found.emplace_back(log.substr(begin, end == std::string_view::npos ? end : end - begin));
    }
    return found;
}

}  // namespace velto::testing
