/*
 * Routes issue reports to one process-wide reporter guarded by a mutex, or to the log when none is
 * set; scoped reporters swap it and put the previous one back, so overlapping scopes must end in
 * reverse order.
 */
#include "runtime/Issue.h"

#include <mutex>

#include "runtime/Logger.h"

namespace velto::rt {
namespace {
std::mutex& reporterMutex() {
    static std::mutex m;
    return m;
}
IssueReporter& reporter() {
    static IssueReporter r;
    return r;
}
}  // namespace

void reportIssue(const std::string& message, const std::source_location& where) {
    // Copied under the lock but called outside it, so a reporter may itself report an issue or
    // install another reporter without deadlock.
    IssueReporter r;
    {
        std::lock_guard lock(reporterMutex());
        r = reporter();
    }
    if (r) {
        r(message, where);
        return;
    }
    static Logger logger("velto.runtime", "Issue");
    logger.error(message + " (" + where.file_name() + ":" + std::to_string(where.line()) + ")");
}

void setIssueReporter(IssueReporter r) {
    std::lock_guard lock(reporterMutex());
    reporter() = std::move(r);
}

ScopedIssueReporter::ScopedIssueReporter(IssueReporter r) {
    std::lock_guard lock(reporterMutex());
    previous_ = std::move(reporter());
    reporter() = std::move(r);
}

ScopedIssueReporter::~ScopedIssueReporter() {
    std::lock_guard lock(reporterMutex());
    reporter() = std::move(previous_);
}

}  // namespace velto::rt
