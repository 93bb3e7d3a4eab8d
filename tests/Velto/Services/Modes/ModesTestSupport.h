/*
 * Backs modes tests with an on-disk store and one clock shared by the test and the main executor,
 * so a test advances the clock and then runs the executor to move timed work along.
 */
#pragma once

#include <filesystem>
#include <memory>

#include "Velto/Models/CustomMode.h"
#include "Velto/Models/PendingCustomModeOperation.h"
#include "Velto/Models/PendingVocabularyOperation.h"
#include "Velto/Models/VocabularyEntry.h"
#include "platform/persistence/ModelContainer.h"
#include "platform/persistence/ModelContext.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "runtime/Uuid.h"
#include "tests/support/TempDir.h"

namespace velto::testing {

// A temporary folder holding "Velto.store" with the mode and vocabulary models, a test clock and
// a manual main executor for autosaves.
class ModesStore {
public:
    ModesStore()
        : folder_("velto-modes-"), clock(std::make_shared<rt::TestClock>()), executor(clock) {}
    // Each call builds a new container on the same path, the one file() returns, rather than
    // handing back an earlier one.
    platform::persistence::ModelContainer open() const {
        using namespace platform::persistence;
        return ModelContainer(Schema::of<CustomMode, VocabularyEntry, PendingCustomModeOperation,
                                         PendingVocabularyOperation>("1.0.0"),
                              ModelConfiguration::file("Velto", folder_ / "Velto.store"));
    }
    std::filesystem::path file() const { return folder_ / "Velto.store"; }
    rt::Date now() const { return clock->wallNow(); }

private:
    TempDir folder_;

public:
    // Must stay declared before the executor: members are built in declaration order, and the
    // executor's constructor reads this pointer.
    std::shared_ptr<rt::TestClock> clock;
    rt::ManualMainExecutor executor;
};

}  // namespace velto::testing
