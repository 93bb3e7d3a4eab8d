/*
 * Builds the set of callables through which features hand diagnostics to the crash reporter. The
 * live ones hold no state: each looks up the process-wide reporter when it is called. Extras
 * travel in two ways, flattened into the text of a plain message but kept as separate scope fields
 * on an attachment event. The preview set takes the same arguments and does nothing.
 */
#include "Velto/System/SentryClient.h"

#include "platform/crash/CrashReporter.h"

namespace velto {
namespace {

platform::CrashReporter::Level level(SentryLogLevel l) {
    switch (l) {
        case SentryLogLevel::info:
            return platform::CrashReporter::Level::info;
        case SentryLogLevel::warning:
            return platform::CrashReporter::Level::warning;
        case SentryLogLevel::error:
            return platform::CrashReporter::Level::error;
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer; it
    // counts as info.
    return platform::CrashReporter::Level::info;
}

}  // namespace

std::string SentryClient::eventText(const std::string& message, const Extras& extras) {
    std::string joined;
    for (const auto& [key, value] : extras) {  // a std::map enumerates sorted by key
        if (!joined.empty()) joined += ' ';
        joined += key + "=" + value;
    }
    // Each item holds at least "=", so `joined` is empty only without extras. Message "stop" with
    // {b: 2, a: 1} gives "stop a=1 b=2"; without extras no trailing space is added.
    return joined.empty() ? message : message + " " + joined;
}

SentryClient SentryClient::liveValue() {
    SentryClient c;
    c.addBreadcrumb = [](const std::string& message, const std::string& category,
                         const Extras& data) {
        platform::CrashReporter::shared().addBreadcrumb(
            {platform::CrashReporter::Level::info, category, message, data, rt::Date::systemNow()});
    };
    c.captureMessage = [](const std::string& message, SentryLogLevel l, const Extras& extras) {
        platform::CrashReporter::Scope scope;
        scope.level = level(l);
        platform::CrashReporter::shared().captureMessage(eventText(message, extras), scope);
    };
    c.captureDiagnosticsAttachment = [](const std::string& data, const std::string& reason,
                                        const Extras& extras) {
        platform::CrashReporter::Scope scope;
        scope.level = platform::CrashReporter::Level::info;
        scope.attachments.push_back({data, "streaming-diagnostics.json", "application/json"});
        // The reason goes in first and the extras are appended, not merged: an extra that is also
        // keyed "reason" becomes a further entry.
        scope.extras.emplace_back("reason", reason);
        for (const auto& [key, value] : extras) scope.extras.emplace_back(key, value);
        platform::CrashReporter::shared().captureMessage("streaming.diagnostics.attachment", scope);
    };
    return c;
}

SentryClient SentryClient::previewValue() {
    SentryClient c;
    c.addBreadcrumb = [](const std::string&, const std::string&, const Extras&) {};
    c.captureMessage = [](const std::string&, SentryLogLevel, const Extras&) {};
    c.captureDiagnosticsAttachment = [](const std::string&, const std::string&, const Extras&) {};
    return c;
}

}  // namespace velto
