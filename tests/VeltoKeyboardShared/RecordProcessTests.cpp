// Records spread over several keys of the shared suite, read while another process writes them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "KeyboardTestSupport.h"
#include "VeltoKeyboardShared/Store/VeltoSharedStore.h"

using namespace velto::keyboard;
using namespace velto::keyboard::testing;

namespace {

// Whether the status is record k of the writer as a whole (see RecordWriterMain.cpp).
bool isWhole(const VeltoRuntimeStatus& s) {
    const auto k = s.updatedAtMs;
    const bool odd = k % 2 == 1;
    return s.version == VeltoRuntimeStatus::currentVersion &&
           s.sessionState == "session-" + std::to_string(k) &&
           s.runState == "run-" + std::to_string(k) && s.sessionActive == odd &&
           s.micPrimed == odd && s.streamConnected == odd && s.canStartSegment == odd &&
           s.lastRunAckAtMs == k;
}

bool isWhole(const VeltoRuntimeLease& l) {
    const auto k = l.updatedAtMs;
    const bool odd = k % 2 == 1;
    return l.version == VeltoRuntimeLease::currentVersion && l.sessionActive == odd &&
           l.micPrimed == odd && l.streamConnected == odd && l.lastRunAckAtMs == k;
}

}  // namespace

// Another process writes 1,000 records of each kind while this one reads them: every read
// gives one record as it was written, never fields of two (a status that was never ready read
// as ready, say). A run whose reads did not overlap the writes (a loaded machine may run the
// writer from start to end between two reads) shows nothing and is run again, a few times at most.
TEST(SharedRecordProcessTests, ReadsNeverMixTwoRecordsWrittenByAnotherProcess) {
    std::size_t overlapping = 0;
    for (int attempt = 0; attempt < 5 && overlapping <= 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        TempDir folder;
        auto file = folder.path() / "group.sqlite3";
        auto suite = velto::platform::UserDefaults::open(file);
        VeltoSharedStore store(suite);

        pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            std::string a = file.string();
            ::execl(VELTO_KEYBOARD_RECORD_WRITER, VELTO_KEYBOARD_RECORD_WRITER, a.c_str(), "1000",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        suite->set("go", true);

        int reads = 0, mixedStatus = 0, mixedLease = 0, mixedTranscript = 0;
        std::set<std::int64_t> seen;
        int status = 0;
        for (bool running = true; running;) {
            running = ::waitpid(writer, &status, WNOHANG) == 0;
            ++reads;
            if (auto s = store.runtimeStatus()) {
                seen.insert(s->updatedAtMs);
                if (!isWhole(*s)) ++mixedStatus;
            }
            if (auto l = store.runtimeLease(); l && !isWhole(*l)) ++mixedLease;
            auto t = store.transcript();
            if (t.updatedAtMs != 0 && t.partial != "partial-" + std::to_string(t.updatedAtMs))
                ++mixedTranscript;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(mixedStatus, 0) << "of " << reads << " reads";
        EXPECT_EQ(mixedLease, 0) << "of " << reads << " reads";
        EXPECT_EQ(mixedTranscript, 0) << "of " << reads << " reads";
        ASSERT_TRUE(store.runtimeStatus().has_value());
        EXPECT_EQ(store.runtimeStatus()->updatedAtMs, 1000);
        overlapping = seen.size();
    }
    EXPECT_GT(overlapping, 2u);  // the reads did overlap the writes
}
