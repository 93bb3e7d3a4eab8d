#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "runtime/RawValue.h"

namespace velto {

enum class SentryLogLevel { info, warning, error };

}  // namespace velto

template <>
struct velto::rt::RawValueTable<velto::SentryLogLevel> {
    static constexpr std::array entries{
        std::pair{velto::SentryLogLevel::info, std::string_view("info")},
        std::pair{velto::SentryLogLevel::warning, std::string_view("warning")},
        std::pair{velto::SentryLogLevel::error, std::string_view("error")},
    };
};

namespace velto {

// Diagnostics for the crash-report spool (`sentry`): breadcrumbs, messages with a level, and the
// streaming diagnostics report attached to one event. Never fails.
struct SentryClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "sentry";

    using Extras = std::map<std::string, std::string>;

    std::function<void(const std::string& message, const std::string& category, const Extras& data)>
        addBreadcrumb;
    std::function<void(const std::string& message, SentryLogLevel level, const Extras& extras)>
        captureMessage;
    std::function<void(const std::string& data, const std::string& reason, const Extras& extras)>
        captureDiagnosticsAttachment;

    // The message followed by the extras as key=value items sorted by key, single spaces
    // between, verbatim.
    static std::string eventText(const std::string& message, const Extras& extras);

    static SentryClient liveValue();
    static SentryClient previewValue();
    static SentryClient testValue() { return previewValue(); }
};

}  // namespace velto
