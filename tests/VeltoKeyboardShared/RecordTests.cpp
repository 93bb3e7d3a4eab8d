/*
 * Checks the values that the application and the keyboard exchange: the raw strings of the states,
 * when a lease or status is fresh and ready for a run, which JSON is accepted, and how transcript,
 * countdown and mode step read as text. No store or clock takes part; the current time is passed
 * in, so limits are tested to the millisecond. The readiness tests start from a record that passes
 * and spoil one condition at a time.
 */
#include <gtest/gtest.h>

#include <limits>

#include "VeltoKeyboardShared/Runtime/VeltoRuntimeLease.h"
#include "VeltoKeyboardShared/Runtime/VeltoRuntimeStatus.h"
#include "VeltoKeyboardShared/Runtime/VeltoSessionCountdownFormatter.h"
#include "VeltoKeyboardShared/Runtime/VeltoSessionState.h"
#include "VeltoKeyboardShared/Runtime/VeltoTranscriptState.h"
#include "VeltoKeyboardShared/Store/VeltoKeyboardModeCycle.h"

using namespace velto::keyboard;
using velto::rt::DecodingError;
using velto::rt::Json;

namespace {

constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01

// The fields are set by position, so a new or reordered boolean in the struct would shift these
// values without a compile error.
VeltoRuntimeLease readyLease() { return VeltoRuntimeLease{1, kNow, true, true, true, kNow}; }

VeltoRuntimeStatus readyStatus() { return VeltoRuntimeStatus{2, kNow, "active", "listening", true, true, true, true, kNow}; }

}  // namespace

TEST(RuntimeStateTests, RawValues) {
    const std::pair<VeltoSessionState, const char*> sessions[] = {
        {VeltoSessionState::inactive, "inactive"}, {VeltoSessionState::starting, "starting"},
        {VeltoSessionState::active, "active"},     {VeltoSessionState::stopping, "stopping"},
        {VeltoSessionState::error, "error"}};
    for (auto [s, raw] : sessions) {
        EXPECT_EQ(velto::rt::rawValue(s), raw);
        EXPECT_EQ(Json(raw).get<VeltoSessionState>(), s);
    }
    const std::pair<VeltoRunState, const char*> runs[] = {
        {VeltoRunState::idle, "idle"},         {VeltoRunState::starting, "starting"},
        {VeltoRunState::listening, "listening"}, {VeltoRunState::stopping, "stopping"},
        {VeltoRunState::finalReady, "final_ready"}, {VeltoRunState::error, "error"}};
    for (auto [r, raw] : runs) {
        EXPECT_EQ(velto::rt::rawValue(r), raw);
        EXPECT_EQ(velto::rt::fromRawValue<VeltoRunState>(raw), r);
    }
    // Matching is exact: the enumerator's C++ name is not its raw value, and case counts.
    // fromRawValue answers an unknown string with nullopt, while the JSON conversion throws.
    EXPECT_EQ(velto::rt::fromRawValue<VeltoRunState>("finalReady"), std::nullopt);
    EXPECT_EQ(velto::rt::fromRawValue<VeltoSessionState>("Active"), std::nullopt);
    EXPECT_THROW(Json("Active").get<VeltoSessionState>(), DecodingError);
}

TEST(RuntimeLeaseTests, FreshnessAtTheBoundary) {
    struct Case {
        std::int64_t version, updatedAt, maxAge;
        bool fresh;
    };
    // In the last row the true age, kNow minus the smallest 64-bit integer, does not fit in 64
    // bits. It has to stop at the largest value, which equals the limit and is therefore still
    // fresh.
    const Case cases[] = {
        {1, kNow - 5000, 5000, true},    // age equal to the limit
        {1, kNow - 5001, 5000, false},   // one millisecond later
        {1, kNow + 60'000, 0, true},     // a future time has age 0
        {2, kNow, 5000, false},          // another version is never fresh
        {0, kNow, 5000, false},
        {1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.updatedAt) + " " + std::to_string(c.maxAge));
        VeltoRuntimeLease lease{c.version, c.updatedAt, true, true, true, kNow};
        EXPECT_EQ(lease.isFresh(kNow, c.maxAge), c.fresh);
        // The status's current version is one above the lease's, so adding 1 lets the same rows
        // serve both: 1 becomes the valid 2, while 2 and 0 become 3 and 1, which are refused.
        VeltoRuntimeStatus status{c.version + 1, c.updatedAt, "active", "idle", true, true, true, true, kNow};
        EXPECT_EQ(status.isFresh(kNow, c.maxAge), c.fresh);
    }
    // Version 1 is the lease's, version 2 the status's.
    VeltoRuntimeStatus v1{1, kNow, "active", "idle", true, true, true, true, kNow};
    EXPECT_FALSE(v1.isFresh(kNow, 1000));
}

TEST(RuntimeLeaseTests, ReadinessNeedsEveryFlagAndARecentAck) {
    // The acknowledgement dates from kNow, so at kNow + 100 its age equals the limit of 100 and
    // still counts. The third check widens that limit to 5000, so that only the lease's own age of
    // 1001 can fail.
    EXPECT_TRUE(readyLease().isReadyForRun(kNow + 100, 1000, 100));
    EXPECT_FALSE(readyLease().isReadyForRun(kNow + 101, 1000, 100));  // ack too old
    EXPECT_FALSE(readyLease().isReadyForRun(kNow + 1001, 1000, 5000));  // lease stale
    auto noAck = readyLease();
    noAck.lastRunAckAtMs.reset();
    // With the largest possible limit no acknowledgement is too old, so only its absence can make
    // this false.
    EXPECT_FALSE(noAck.isReadyForRun(kNow, 1000, std::numeric_limits<std::int64_t>::max()));
    for (int flag = 0; flag < 3; ++flag) {
        auto l = readyLease();
        (flag == 0 ? l.sessionActive : flag == 1 ? l.micPrimed : l.streamConnected) = false;
        EXPECT_FALSE(l.isReadyForRun(kNow, 1000, 1000)) << flag;
    }

    EXPECT_TRUE(readyStatus().isReadyForRun(kNow, 1000, 1000));
    auto noSegment = readyStatus();
    noSegment.canStartSegment = false;
    EXPECT_FALSE(noSegment.isReadyForRun(kNow, 1000, 1000));
    auto statusNoAck = readyStatus();
    statusNoAck.lastRunAckAtMs.reset();
    EXPECT_FALSE(statusNoAck.isReadyForRun(kNow, 1000, 1000));
}

TEST(RuntimeStatusTests, JsonRoundTripAndRequiredKeys) {
    auto s = readyStatus();
    auto j = s.toJson();
    EXPECT_EQ(j, Json::parse(R"({"version":2,"updatedAtMs":1767225600000,"sessionState":"active",
        "runState":"listening","sessionActive":true,"micPrimed":true,"streamConnected":true,
        "canStartSegment":true,"lastRunAckAtMs":1767225600000})"));
    EXPECT_EQ(VeltoRuntimeStatus::fromJson(j), s);
    s.lastRunAckAtMs.reset();
    // A missing acknowledgement is left out of the object, not written as null, and the reader
    // accepts that. This is why the list of required keys below does not name it.
    EXPECT_FALSE(s.toJson().contains("lastRunAckAtMs"));
    EXPECT_EQ(VeltoRuntimeStatus::fromJson(s.toJson()), s);
    for (const char* key : {"version", "updatedAtMs", "sessionState", "runState", "sessionActive", "micPrimed",
                            "streamConnected", "canStartSegment"}) {
        auto bad = readyStatus().toJson();
        bad.erase(key);
        EXPECT_THROW(VeltoRuntimeStatus::fromJson(bad), DecodingError) << key;
    }
    auto fractional = readyStatus().toJson();
    fractional["updatedAtMs"] = 1.5;
    EXPECT_THROW(VeltoRuntimeStatus::fromJson(fractional), DecodingError);
}

TEST(TranscriptStateTests, DisplayTextAndJson) {
    // The final text wins as soon as it is not empty. The extra parentheses keep the macro from
    // splitting its arguments at the commas inside the braces.
    EXPECT_EQ((VeltoTranscriptState{"partial", "", 1}).displayText(), "partial");
    EXPECT_EQ((VeltoTranscriptState{"partial", "final", 1}).displayText(), "final");
    EXPECT_EQ((VeltoTranscriptState{"", "", 1}).displayText(), "");
    VeltoTranscriptState t{"hel", "hello", 42};
    EXPECT_EQ(t.toJson(), Json::parse(R"({"partial":"hel","final":"hello","updatedAtMs":42})"));
    EXPECT_EQ(VeltoTranscriptState::fromJson(t.toJson()), t);
    EXPECT_THROW(VeltoTranscriptState::fromJson(Json::parse(R"({"partial":"a","final":"b"})")), DecodingError);
    EXPECT_THROW(VeltoTranscriptState::fromJson(Json::parse(R"({"partial":1,"final":"b","updatedAtMs":1})")),
                 DecodingError);
}

TEST(SessionCountdownTests, Formatting) {
    struct Case {
        std::optional<std::int64_t> expiresAt;
        std::int64_t now;
        std::optional<std::string> text;
    };
    const std::int64_t n = kNow;
    // Part seconds round up, so 61,001 ms is 62 s and reads 1:02, and minutes do not roll over
    // into hours. A past expiry reads 0:00, but one of zero or less gives no text, like a missing
    // one. The last row stops at 9,223,372,036,854,775 whole seconds, without rounding up.
    const Case cases[] = {
        {n, n, "0:00"},
        {n - 5000, n, "0:00"},
        {n + 1, n, "0:01"},
        {n + 999, n, "0:01"},
        {n + 1000, n, "0:01"},
        {n + 1001, n, "0:02"},
        {n + 60'000, n, "1:00"},
        {n + 61'001, n, "1:02"},
        {n + 3'600'000, n, "60:00"},
        {0, n, std::nullopt},
        {-1, n, std::nullopt},
        {std::nullopt, n, std::nullopt},
        // Far-apart times saturate instead of overflowing.
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), "153722867280912:55"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VeltoSessionCountdownFormatter::format(c.expiresAt, c.now), c.text)
            << c.expiresAt.value_or(-999) << " at " << c.now;
}

TEST(KeyboardModeCycleTests, StepsThroughTheList) {
    EXPECT_EQ(VeltoKeyboardModeCycle::modes(), (std::vector<std::string>{"off", "notes", "email", "chat", "auto", "code"}));
    // Case and surrounding blanks do not matter, and an unknown name leads to "off". Since "code"
    // also wraps to "off", only the "CHAT\n" row proves that a name is cleaned up before the
    // lookup.
    const std::pair<const char*, const char*> steps[] = {
        {"off", "notes"}, {"notes", "email"}, {"email", "chat"}, {"chat", "auto"},   {"auto", "code"},
        {"code", "off"},  {"CHAT\n", "auto"}, {"  Code ", "off"}, {"dictate", "off"}, {"", "off"}};
    for (auto [from, to] : steps) EXPECT_EQ(VeltoKeyboardModeCycle::next(from), to) << from;
}
