#pragma once

#include <memory>

#include "platform/crash/AppHangTracker.h"
#include "platform/crash/CrashReporter.h"

namespace velto {

// The application's crash-reporting settings: the release name from the build's version keys.
platform::CrashReporter::Options crashReportingOptions();

// Starts the process's crash reporter with those settings and, with hang tracking on, watches
// the main executor; the tracker runs as long as the returned value lives.
std::unique_ptr<platform::AppHangTracker> startCrashReporting();

}  // namespace velto
