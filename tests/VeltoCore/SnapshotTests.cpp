/*
 * Checks the runtime snapshot as a value and as JSON, the rule that decides when dictation is
 * blocked, and the gateways' default behaviour. Populated snapshots come from fullSnapshot(),
 * which starts at empty() and fills in fields. The round-trip, decoding and equality tests begin
 * there and change one thing at a time, so a failure points at one field. The gateway test builds
 * its own dependency set and records reported issues while it calls the defaults.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "VeltoCore/AppDomain/SharedGateways.h"
#include "VeltoCore/AppDomain/VeltoDictationGate.h"
#include "VeltoCore/AppDomain/VeltoRuntimeSnapshot.h"
#include "runtime/Dependencies.h"
#include "runtime/Issue.h"

using namespace velto;
using namespace velto::core;

namespace {

// Fills both the summary and its parameter by position, so a field added or moved in those types
// shifts these values. The parameter's default, "formal", names its only option. The 0.0 is the
// accuracy, which the equality test later compares with -0.0.
VeltoCloudModelSummary model() {
    VeltoModelParameterOption formal{"formal", "Formal", "Full sentences", std::nullopt};
    VeltoModelParameter tone{"tone", "Tone", std::nullopt, "formal", {formal}};
    return {"q7-ultra",   "Q7 Ultra", "velto", "stt",      true,  false,
            std::nullopt, 4.5,        0.0,     "by Velto", {tone}};
}

// Fields not assigned here keep the values from empty(). Full access is set to false rather than
// left absent, so that the equality test can show that false and absent differ.
VeltoRuntimeSnapshot fullSnapshot() {
    auto s = VeltoRuntimeSnapshot::empty();
    s.sessionState = keyboard::VeltoSessionState::active;
    s.runState = keyboard::VeltoRunState::finalReady;
    // The timestamp is too large for 32 bits and ends in 123 ms, so a round trip that narrows it
    // or rounds to seconds would show.
    s.transcript = {"hel", "hello", 1'767'225'600'123};
    s.sessionRemainingText = "4 min left";
    s.auth = {true, "Signed in", "ada@example.com", "Ada", "https://example.com/ada.png"};
    s.cloudModels = {model()};
    s.keyboardMode = "email";
    s.keyboardHeartbeatAtMs = 1'767'225'600'000;
    s.keyboardHasFullAccess = false;
    s.shouldShowKeyboardReturnFallback = true;
    return s;
}

TEST(SnapshotTests, TheEmptySnapshotEncodesItsRequiredKeysOnly) {
    auto j = VeltoRuntimeSnapshot::empty().toJson();
    // The four absent optionals are left out of the object instead of being written as null, so
    // the count covers required keys only. A new required field changes this number.
    EXPECT_EQ(j.size(), 14u);
    for (auto key : {"keyboardHeartbeatAtMs", "keyboardHasFullAccess",
                     "keyboardHasFullAccessUpdatedAtMs", "keyboardLastHostBundleIdUpdatedAtMs"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(j["auth"].size(), 4u);
    EXPECT_FALSE(j["auth"].contains("signedInImage"));
    EXPECT_EQ(j["selectedCloudModelID"], "q7-ultra");
    EXPECT_EQ(j["keyboardMode"], "off");
    EXPECT_EQ(j["runState"], "idle");
    EXPECT_EQ(VeltoRuntimeSnapshot::fromJson(j), VeltoRuntimeSnapshot::empty());
}

TEST(SnapshotTests, EveryFieldSurvivesARoundTripThroughText) {
    auto s = fullSnapshot();
    auto text = s.toJson().dump();
    // The enumerator finalReady is written as final_ready. Going through dump() and parse() also
    // puts number formatting and quoting into the trip, which handing over the JSON tree would
    // skip.
    EXPECT_NE(text.find("\"final_ready\""), std::string::npos);
    EXPECT_EQ(VeltoRuntimeSnapshot::fromJson(rt::json::parse(text)), s);
}

TEST(SnapshotTests, DecodingIsStrict) {
    using Edit = std::function<void(rt::Json&)>;
    struct Case {
        const char* what;
        Edit edit;
        bool decodes;
    };
    // Required members fail when erased or null, while optional ones may be either. A value of the
    // wrong type fails and is not converted: "true" is no truth value, true is no number, and 1.5
    // is no timestamp. The large timestamp is 2^64 - 1, above the Int64 maximum of
    // 9223372036854775807. An empty parameter list is accepted but a missing one is not, and
    // unknown keys are ignored.
    const Case cases[] = {
        {"missing keyboardMode", [](rt::Json& j) { j.erase("keyboardMode"); }, false},
        {"null required text", [](rt::Json& j) { j["runLastError"] = nullptr; }, false},
        {"number for a text", [](rt::Json& j) { j["sessionLastError"] = 3; }, false},
        {"string for a truth value", [](rt::Json& j) { j["micPrimedForSession"] = "true"; }, false},
        {"object for an array", [](rt::Json& j) { j["cloudModels"] = rt::Json::object(); }, false},
        {"camel-case run state", [](rt::Json& j) { j["runState"] = "finalReady"; }, false},
        {"unknown session state", [](rt::Json& j) { j["sessionState"] = "paused"; }, false},
        {"transcript without final", [](rt::Json& j) { j["transcript"].erase("final"); }, false},
        {"text for the auth object", [](rt::Json& j) { j["auth"] = "signed in"; }, false},
        {"auth without status", [](rt::Json& j) { j["auth"].erase("statusText"); }, false},
        {"fractional timestamp", [](rt::Json& j) { j["keyboardHeartbeatAtMs"] = 1.5; }, false},
        {"timestamp beyond Int64",
         [](rt::Json& j) { j["keyboardHeartbeatAtMs"] = 18446744073709551615ull; }, false},
        {"boolean timestamp", [](rt::Json& j) { j["keyboardHasFullAccessUpdatedAtMs"] = true; },
         false},
        {"model without parameters", [](rt::Json& j) { j["cloudModels"][0].erase("parameters"); },
         false},
        {"parameter without options",
         [](rt::Json& j) { j["cloudModels"][0]["parameters"][0].erase("options"); }, false},
        {"option with a numeric label",
         [](rt::Json& j) { j["cloudModels"][0]["parameters"][0]["options"][0]["label"] = 1; },
         false},
        {"model with empty parameters",
         [](rt::Json& j) { j["cloudModels"][0]["parameters"] = rt::Json::array(); }, true},
        {"model without speed", [](rt::Json& j) { j["cloudModels"][0].erase("speed"); }, true},
        {"parameter without default",
         [](rt::Json& j) { j["cloudModels"][0]["parameters"][0].erase("defaultValue"); }, true},
        {"null optional access", [](rt::Json& j) { j["keyboardHasFullAccess"] = nullptr; }, true},
        {"unknown key", [](rt::Json& j) { j["futureField"] = 1; }, true},
    };
    for (const auto& c : cases) {
        // A fresh encoding for each case keeps the edits from adding up, so a row fails or passes
        // by its own change.
        auto j = fullSnapshot().toJson();
        c.edit(j);
        if (c.decodes)
            EXPECT_NO_THROW(VeltoRuntimeSnapshot::fromJson(j)) << c.what;
        else
            EXPECT_THROW(VeltoRuntimeSnapshot::fromJson(j), rt::DecodingError) << c.what;
    }
}

TEST(SnapshotTests, OnlyAnObjectDecodes) {
    // Each text is valid JSON, so parsing succeeds and the error has to come from the snapshot's
    // decoder. Even null is refused and does not read as an empty snapshot.
    for (auto text : {"[]", "\"snapshot\"", "null", "42"})
        EXPECT_THROW(VeltoRuntimeSnapshot::fromJson(rt::json::parse(text)), rt::DecodingError)
            << text;
}

TEST(SnapshotTests, EqualityComparesEveryFieldInOrder) {
    auto a = fullSnapshot();
    auto accessNull = a;
    // The fixture holds false here, so this compares false with absent.
    accessNull.keyboardHasFullAccess.reset();
    EXPECT_NE(a, accessNull);

    auto later = a;
    later.transcript.updatedAtMs += 1;
    EXPECT_NE(a, later);

    auto two = a;
    two.cloudModels.push_back(model());
    // The new id makes the two models differ. Without it the swap below would change nothing and
    // the order check could not hold.
    two.cloudModels[1].id = "q8";
    auto swapped = two;
    std::swap(swapped.cloudModels[0], swapped.cloudModels[1]);
    EXPECT_NE(two, swapped);

    // The copy is taken before the change and keeps the old address, so a snapshot kept for
    // comparison does not follow later edits.
    auto copy = a;
    a.setSignedInEmail("new@example.com");
    EXPECT_EQ(a.auth.signedInEmail, "new@example.com");
    EXPECT_NE(a, copy);

    // Numbers compare by floating-point rules: 0.0 equals -0.0, and NaN differs even from itself.
    // A model with a NaN speed is therefore unequal to its own copy.
    auto zero = model();
    auto negativeZero = model();
    negativeZero.accuracy = -0.0;
    EXPECT_EQ(zero, negativeZero);
    auto nan = model();
    nan.speed = std::nan("");
    EXPECT_NE(nan, nan);
}

TEST(SnapshotTests, DictationGateAsksForSignInFirst) {
    using R = VeltoDictationBlockReason;
    // The first argument stands for being signed in, the second for keyboard access. When both are
    // lacking, the sign-in reason wins, and nullopt means that nothing blocks dictation.
    EXPECT_EQ(VeltoDictationGate::blockReason(false, false), R::signInRequired);
    EXPECT_EQ(VeltoDictationGate::blockReason(false, true), R::signInRequired);
    EXPECT_EQ(VeltoDictationGate::blockReason(true, false), R::keyboardAccessRequired);
    EXPECT_EQ(VeltoDictationGate::blockReason(true, true), std::nullopt);
    EXPECT_EQ(rt::fromRawValue<R>("signInRequired"), R::signInRequired);
    EXPECT_EQ(rt::fromRawValue<R>("SignInRequired"), std::nullopt);
}

TEST(SnapshotTests, GatewayDefaultsAreNeutralAndReportNothing) {
    std::vector<std::string> issues;
    // The reporter has to be in place before the first gateway call, because the final check on
    // issues covers the calls made while it is installed.
    rt::ScopedIssueReporter capture(
        [&](const std::string& m, const auto&) { issues.push_back(m); });
    rt::DependencyValues deps(rt::DependencyContext::test);
    EXPECT_TRUE(deps.get<HistoryGateway>().load().empty());
    EXPECT_TRUE(deps.get<ModesGateway>().syncCustomModesFromCloudIfPossible().empty());
    EXPECT_EQ(deps.get<ModesGateway>().createCustomMode("a", "b", "c"), std::nullopt);
    EXPECT_FALSE(deps.get<ModesGateway>().deleteCustomMode(rt::Uuid()));
    EXPECT_FALSE(deps.get<ModesGateway>().setCustomModeEnabled(rt::Uuid(), true));
    auto vocabulary = deps.get<VocabularyGateway>();
    EXPECT_TRUE(vocabulary.load().empty());
    EXPECT_TRUE(vocabulary.addEntry("a", std::nullopt).empty());
    EXPECT_TRUE(vocabulary.clearAll().empty());
    EXPECT_TRUE(deps.get<ModelCatalogGateway>().loadCloudModels().empty());
    auto runtime = deps.get<RuntimeSessionGateway>();
    EXPECT_EQ(runtime.snapshot(), VeltoRuntimeSnapshot::empty());
    EXPECT_EQ(runtime.observeState().next(), std::nullopt);
    EXPECT_EQ(runtime.observeState().next(), std::nullopt);  // a new, finished stream per call
    EXPECT_EQ(runtime.authCookieHeader(), std::nullopt);
    // These three calls return nothing to compare. They are covered by the check at the end that
    // no issue was reported.
    runtime.setKeyboardMode("email");
    deps.get<AuthGateway>().signOut();
    deps.get<ClipboardGateway>().copyText("x");

    // Overriding one key leaves the others alone.
    auto history = HistoryGateway::inert();
    // Starting from inert() keeps the other members callable, and only load is replaced, here to
    // return one default-built item.
    history.load = [] { return std::vector<HistoryItemData>(1); };
    deps.set<HistoryGateway>(history);
    EXPECT_EQ(deps.get<HistoryGateway>().load().size(), 1u);
    EXPECT_TRUE(deps.get<VocabularyGateway>().load().empty());
    EXPECT_TRUE(issues.empty());
}

}  // namespace
