// Shared main of every test executable: issues reported by the runtime fail the running test,
// and each test starts with a fresh in-memory preference store.
#include <gtest/gtest.h>

#include "runtime/Issue.h"
#include "runtime/PreferenceStore.h"

namespace {

class RuntimeListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override {
        velto::rt::setDefaultAppStorage(std::make_shared<velto::rt::InMemoryPreferenceStore>());
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    velto::rt::setIssueReporter([](const std::string& message, const std::source_location& where) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << message;
    });
    testing::UnitTest::GetInstance()->listeners().Append(new RuntimeListener);
    return RUN_ALL_TESTS();
}
