#pragma once

#include <exception>
#include <functional>
#include <string>

#include "Velto/History/ModelIDMigration.h"

namespace velto {

// The launch migrations as the launch sequence runs them (`launchMigration`), so a test can make
// them fail.
struct LaunchMigrationClient {
    // Migrates and returns the selected model id; throws when a step fails.
    std::function<std::string()> run;
    std::function<ModelIDMigration::FailureSnapshot(const std::string& phase,
                                                    const std::exception& error)>
        recordFailure;
    std::function<std::string()> canonicalSelectedModelID;

    static LaunchMigrationClient liveValue();
    static LaunchMigrationClient previewValue();
    static LaunchMigrationClient testValue();
};

}  // namespace velto
