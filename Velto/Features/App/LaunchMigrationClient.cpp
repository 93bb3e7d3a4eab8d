/*
 * Binds the launch migration's three operations to ModelIDMigration for live use, to logged fixed
 * answers for previews, and to unimplemented placeholders for tests.
 */
#include "Velto/Features/App/LaunchMigrationClient.h"

#include "VeltoCore/Models/TranscriptionModelID.h"
#include "runtime/Dependencies.h"

namespace velto {

LaunchMigrationClient LaunchMigrationClient::liveValue() {
    return LaunchMigrationClient{
        .run = [] { return ModelIDMigration::run(); },
        .recordFailure =
            [](const std::string& phase, const std::exception& error) {
                return ModelIDMigration::recordFailure(phase, error);
            },
        .canonicalSelectedModelID = [] { return ModelIDMigration::canonicalSelectedModelID(); },
    };
}

// Migrates nothing: run and canonicalSelectedModelID both answer with the default local id, so the
// success and failure paths of a launch end with the same model.
LaunchMigrationClient LaunchMigrationClient::previewValue() {
    return LaunchMigrationClient{
        .run =
            [] {
                rt::previewLog("LaunchMigration.run");
                return std::string(core::TranscriptionModelID::defaultLocalID);
            },
        .recordFailure =
            [](const std::string& phase, const std::exception& error) {
                rt::previewLog("LaunchMigration.recordFailure " + phase);
                // The count is fixed at 1 because no failures are stored here; the phase and the
                // error's text are passed through.
                return ModelIDMigration::FailureSnapshot{1, phase, error.what(), {}};
            },
        .canonicalSelectedModelID =
            [] { return std::string(core::TranscriptionModelID::defaultLocalID); },
    };
}

// A test replaces the members it expects to be called, for instance run with one that throws, to
// take the launch through its failure path.
LaunchMigrationClient LaunchMigrationClient::testValue() {
    return LaunchMigrationClient{
        .run = rt::unimplemented<std::string()>("LaunchMigrationClient.run"),
        .recordFailure = rt::unimplemented<ModelIDMigration::FailureSnapshot(
            const std::string&, const std::exception&)>("LaunchMigrationClient.recordFailure"),
        .canonicalSelectedModelID =
            rt::unimplemented<std::string()>("LaunchMigrationClient.canonicalSelectedModelID"),
    };
}

}  // namespace velto
