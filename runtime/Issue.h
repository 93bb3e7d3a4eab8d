#pragma once

#include <functional>
#include <source_location>
#include <string>

namespace velto::rt {

// Reports a programming issue: an unimplemented dependency called in a test, an unexpected
// action in a test store, a send after a store was destroyed. Tests install a reporter that
// fails the running test; elsewhere issues are logged.
using IssueReporter = std::function<void(const std::string& message, const std::source_location&)>;

void reportIssue(const std::string& message,
                 const std::source_location& where = std::source_location::current());

// Installs a reporter for the life of the returned scope (the previous one is restored).
class ScopedIssueReporter {
public:
    explicit ScopedIssueReporter(IssueReporter reporter);
    ~ScopedIssueReporter();
    ScopedIssueReporter(const ScopedIssueReporter&) = delete;
    ScopedIssueReporter& operator=(const ScopedIssueReporter&) = delete;

private:
    IssueReporter previous_;
};

void setIssueReporter(IssueReporter reporter);

}  // namespace velto::rt
