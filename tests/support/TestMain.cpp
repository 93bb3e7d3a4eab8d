// Shared main of every test executable: issues reported by the runtime fail the running test,
// each test starts with a fresh in-memory preference store, and the process has a temporary
// folder of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

// GCC names the sanitizer a source is built with by a macro; Clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VELTO_TEST_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define VELTO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_TEST_ASAN 1
#elif __has_feature(thread_sanitizer)
#define VELTO_TEST_TSAN 1
#endif
#endif

// Sanitizer defaults of every test executable; ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS in
// the environment still override each of them.
#if defined(VELTO_TEST_ASAN)
// Leaks fail the test; scripts/test turns detect_leaks off only where LeakSanitizer cannot run.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}

// The build makes undefined behaviour fatal; the stack says where it happened.
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
#endif

#if defined(VELTO_TEST_TSAN)
extern "C" const char* __tsan_default_options() {
    return "suppressions=" VELTO_TSAN_SUPPRESSIONS ":second_deadlock_stack=1";
}
#endif

namespace {

// The sanitizer builds of one executable run side by side and tests look into the temporary
// folder (what a run left there), so each process gets a TMPDIR of its own, removed at the end.
class PrivateTempDir {
public:
    PrivateTempDir() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string path = (base / "velto-tmp-XXXXXX").string();
        if (!::mkdtemp(path.data())) {
            std::perror("mkdtemp");
            return;
        }
        path_ = path;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~PrivateTempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

private:
    std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
    PrivateTempDir tempDir;
    testing::InitGoogleTest(&argc, argv);
    velto::rt::setIssueReporter([](const std::string& message, const std::source_location& where) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << message;
    });
    testing::UnitTest::GetInstance()->listeners().Append(new RuntimeListener);
    return RUN_ALL_TESTS();
}
