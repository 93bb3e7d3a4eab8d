/*
 * Checks the typed accessors of the shared store against the raw values in the suite beneath it.
 * Tests write through the store and inspect the suite, or put raw values into the suite and read
 * them through the store, because other writers use the same keys and need not follow the setters'
 * rules. Methods that stamp or compare times run inside atTime, which fixes the clock. The
 * parameterised tests run on a memory backing and on a suite file; the last test uses a suite that
 * throws, to check the fallbacks.
 */
#include <gtest/gtest.h>

#include "KeyboardTestSupport.h"
#include "VeltoKeyboardShared/AppGroup/VeltoSharedDefaultsKey.h"
#include "VeltoKeyboardShared/Store/VeltoSharedStore.h"

using namespace velto::keyboard;
using namespace velto::keyboard::testing;
using velto::rt::PreferenceValue;
using velto::rt::StringArray;
using K = VeltoSharedDefaultsKey;

namespace {

constexpr std::int64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

}  // namespace

class SharedStoreTest : public SuiteFixture {
protected:
    // The store is built over the fixture's own suite, so a raw write through suite is visible to
    // the store's next reading.
    VeltoSharedStore store() { return VeltoSharedStore(suite); }
};

// ---- Session, run and heartbeats ----

TEST_P(SharedStoreTest, SessionAndRunState) {
    auto s = store();
    EXPECT_EQ(s.sessionState(), VeltoSessionState::inactive);
    EXPECT_EQ(s.runState(), VeltoRunState::idle);
    s.setSessionState(VeltoSessionState::active);
    s.setRunState(VeltoRunState::finalReady);
    EXPECT_EQ(suite->string(K::sessionState), "active");
    EXPECT_EQ(suite->string(K::runState), "final_ready");
    EXPECT_EQ(s.sessionState(), VeltoSessionState::active);
    EXPECT_EQ(s.runState(), VeltoRunState::finalReady);
    // These are near misses of "active" and "final_ready". An unknown raw string does not throw
    // here; it reads as the state that a missing key gives.
    suite->set(K::sessionState, std::string("ACTIVE"));
    suite->set(K::runState, std::string("finalReady"));
    EXPECT_EQ(s.sessionState(), VeltoSessionState::inactive);
    EXPECT_EQ(s.runState(), VeltoRunState::idle);

    s.setRunID("run-1");
    s.setSessionLastError("mic busy");
    // An empty error text is a value of its own and reads back as "". Only nullopt removes a key,
    // as the run id shows below.
    s.setRunLastError(std::string());
    EXPECT_EQ(s.runID(), "run-1");
    EXPECT_EQ(s.sessionLastError(), "mic busy");
    EXPECT_EQ(s.runLastError(), "");
    s.setRunID(std::nullopt);
    EXPECT_FALSE(suite->contains(K::runId));
    EXPECT_EQ(s.runID(), std::nullopt);

    EXPECT_FALSE(s.micPrimedForSession());
    s.setMicPrimedForSession(true);
    EXPECT_TRUE(s.micPrimedForSession());
}

TEST_P(SharedStoreTest, TimestampReadings) {
    auto s = store();
    // Session and run times read 0 when missing; heartbeats and the acknowledgement read absent.
    EXPECT_EQ(s.sessionStartedAtMs(), 0);
    EXPECT_EQ(s.sessionExpiresAtMs(), 0);
    EXPECT_EQ(s.runStartedAtMs(), 0);
    EXPECT_EQ(s.keyboardHeartbeatAtMs(), std::nullopt);
    EXPECT_EQ(s.appHeartbeatAtMs(), std::nullopt);
    EXPECT_EQ(s.leaseLastRunAckAtMs(), std::nullopt);

    s.setSessionExpiresAtMs(kNow);
    s.setAppHeartbeatAtMs(kNow + 1);
    // The time is stored as a 64-bit integer, not as text or a floating-point number, so no
    // millisecond is lost.
    EXPECT_EQ(suite->object(K::sessionExpiresAt), PreferenceValue(kNow));
    EXPECT_EQ(s.sessionExpiresAtMs(), kNow);
    EXPECT_EQ(s.appHeartbeatAtMs(), kNow + 1);
    s.setSessionExpiresAtMs(std::nullopt);
    EXPECT_FALSE(suite->contains(K::sessionExpiresAt));

    struct Case {
        PreferenceValue stored;
        std::optional<std::int64_t> sixtyFour;  // heartbeat reading
        std::int64_t integerOrZero;             // session time reading
    };
    // A heartbeat accepts only numbers and cuts them toward zero, so 42.9 gives 42 and -3.5 gives
    // -3; text and booleans read as absent. A session time also parses numeric text and counts
    // true as 1, and falls back to 0 for what it cannot convert.
    const Case cases[] = {
        {std::int64_t{42}, 42, 42},
        {42.9, 42, 42},
        {-3.5, -3, -3},
        {std::string("1767225600000"), std::nullopt, kNow},
        {std::string("soon"), std::nullopt, 0},
        {true, std::nullopt, 1},
        {StringArray{"1"}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // The same raw value goes under both keys, so any difference comes from the reading rule
        // and not from the data.
        suite->set(K::keyboardHeartbeatAt, c.stored);
        suite->set(K::sessionStartedAt, c.stored);
        EXPECT_EQ(s.keyboardHeartbeatAtMs(), c.sixtyFour);
        EXPECT_EQ(s.sessionStartedAtMs(), c.integerOrZero);
    }
}

// ---- Lease and status ----

TEST_P(SharedStoreTest, LeaseRoundTripAndRemoval) {
    auto s = store();
    EXPECT_EQ(s.runtimeLease(), std::nullopt);
    // One flag differs from the other two, and the acknowledgement differs from the update time,
    // so fields swapped on the way in or out would show.
    VeltoRuntimeLease lease{1, kNow, true, false, true, kNow - 10};
    s.setRuntimeLease(lease);
    EXPECT_EQ(s.runtimeLease(), lease);
    EXPECT_EQ(suite->object(K::runtimeLeaseVersion), PreferenceValue(std::int64_t{1}));
    // A false flag is written out and not left to the default for a missing key.
    EXPECT_EQ(suite->object(K::runtimeLeaseMicPrimed), PreferenceValue(false));
    EXPECT_EQ(s.leaseLastRunAckAtMs(), kNow - 10);

    // Writing a lease without an acknowledgement has to delete the stored one. Otherwise kNow - 10
    // from the previous lease would be read back as part of this one.
    lease.lastRunAckAtMs.reset();
    s.setRuntimeLease(lease);
    EXPECT_FALSE(suite->contains(K::runtimeLeaseLastRunAckAt));
    EXPECT_EQ(s.runtimeLease(), lease);

    // The acknowledgement alone can be set without touching the rest.
    s.setLeaseLastRunAckAtMs(kNow);
    EXPECT_EQ(s.runtimeLease()->lastRunAckAtMs, kNow);

    s.setRuntimeLease(std::nullopt);
    // Removal has to clear every field. A leftover flag or acknowledgement would join the next
    // lease if another writer set only some of the keys.
    for (auto key : {K::runtimeLeaseVersion, K::runtimeLeaseUpdatedAt, K::runtimeLeaseSessionActive,
                     K::runtimeLeaseMicPrimed, K::runtimeLeaseStreamConnected, K::runtimeLeaseLastRunAckAt})
        EXPECT_FALSE(suite->contains(key)) << key;
}

TEST_P(SharedStoreTest, LeaseReadingRules) {
    auto s = store();
    // A version that is no exact integer, or a missing update time, means no lease.
    suite->set(K::runtimeLeaseUpdatedAt, kNow);
    suite->set(K::runtimeLeaseVersion, 1.5);
    EXPECT_EQ(s.runtimeLease(), std::nullopt);
    // Numeric text is not converted for the version, unlike for the session times, so "1" gives no
    // lease although 1 is the current version.
    suite->set(K::runtimeLeaseVersion, std::string("1"));
    EXPECT_EQ(s.runtimeLease(), std::nullopt);
    // The floating-point 2.0 is an exact integer and is accepted, where 1.5 was not. The lease is
    // then returned with a version that isFresh refuses, so having a lease does not yet mean that
    // it can be used.
    suite->set(K::runtimeLeaseVersion, 2.0);
    auto lease = s.runtimeLease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->version, 2);  // read as is; never fresh
    EXPECT_FALSE(lease->isFresh(kNow, 1000));
    EXPECT_FALSE(lease->sessionActive);  // missing booleans read false
    // The version is still in the suite, so the missing update time alone makes the lease absent.
    suite->remove(K::runtimeLeaseUpdatedAt);
    EXPECT_EQ(s.runtimeLease(), std::nullopt);
}

TEST_P(SharedStoreTest, StatusRoundTripAndFallbacks) {
    auto s = store();
    VeltoRuntimeStatus status{2, kNow, "active", "listening", true, true, false, true, kNow};
    s.setRuntimeStatus(status);
    EXPECT_EQ(s.runtimeStatus(), status);
    EXPECT_EQ(suite->string(K::runtimeStatusSessionState), "active");

    // Without its two state strings the status is still returned, with the fallback names in their
    // place. Version and update time are untouched, so the record itself still counts as present.
    suite->remove(K::runtimeStatusSessionState);
    suite->remove(K::runtimeStatusRunState);
    auto read = s.runtimeStatus();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sessionState, "inactive");
    EXPECT_EQ(read->runState, "idle");

    // An older version is still read, and only the freshness check turns it down. Callers
    // therefore have to ask isFresh and not just whether a status exists.
    suite->set(K::runtimeStatusVersion, std::int64_t{1});
    ASSERT_TRUE(s.runtimeStatus());
    EXPECT_FALSE(s.runtimeStatus()->isFresh(kNow, 1000));

    s.setRuntimeStatus(std::nullopt);
    EXPECT_EQ(s.runtimeStatus(), std::nullopt);
    // Searching all keys for the common prefix, instead of naming each field, also catches a
    // status field added later whose removal was forgotten, as long as its key has this prefix.
    for (const auto& key : suite->keys()) EXPECT_EQ(key.find("velto.runtime.status."), std::string::npos) << key;
}

// ---- Transcript and debug events ----

TEST_P(SharedStoreTest, TranscriptIsStampedOnEveryChange) {
    auto s = store();
    // A transcript is never absent: with nothing stored it is two empty texts and time 0.
    EXPECT_EQ(s.transcript(), (VeltoTranscriptState{"", "", 0}));
    atTime(kNow, [&] { s.setTranscriptPartial("hel"); });
    EXPECT_EQ(s.transcript(), (VeltoTranscriptState{"hel", "", kNow}));
    atTime(kNow + 5, [&] { s.setTranscriptFinal("hello"); });
    // Setting the final text keeps the partial one but moves the shared time on, so the stamp
    // belongs to the latest change of either text.
    EXPECT_EQ(s.transcript(), (VeltoTranscriptState{"hel", "hello", kNow + 5}));
    EXPECT_EQ(s.transcript().displayText(), "hello");
    // Clearing removes the text but stamps the time, so a reader that watches the update time
    // notices it. Had the time been removed too, the state would look as if there had never been a
    // transcript.
    atTime(kNow + 9, [&] { s.clearTranscript(); });
    EXPECT_EQ(s.transcript(), (VeltoTranscriptState{"", "", kNow + 9}));
    EXPECT_FALSE(suite->contains(K::transcriptPartial));
    EXPECT_TRUE(suite->contains(K::transcriptUpdatedAt));
}

TEST_P(SharedStoreTest, DebugEventsAreTrimmedAndCapped) {
    auto s = store();
    // An event that is empty after trimming is dropped before anything is stored, so not even an
    // empty list appears.
    s.appendDebugEvent("  \n ");
    EXPECT_FALSE(suite->contains(K::keyboardDebugEvents));
    for (int i = 1; i <= 201; ++i) s.appendDebugEvent(" line " + std::to_string(i) + "\n");
    auto events = s.debugEvents();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events.front(), "line 2");
    EXPECT_EQ(events.back(), "line 201");

    // A value of the wrong type reads as an empty list, and the next event replaces it with a
    // proper one instead of failing on it.
    suite->set(K::keyboardDebugEvents, std::string("not a list"));
    EXPECT_TRUE(s.debugEvents().empty());
    s.appendDebugEvent("fresh");
    EXPECT_EQ(s.debugEvents(), StringArray{"fresh"});
    s.clearDebugEvents();
    EXPECT_FALSE(suite->contains(K::keyboardDebugEvents));
}

// ---- Shared settings ----

TEST_P(SharedStoreTest, AppearanceAndTimeout) {
    auto s = store();
    EXPECT_EQ(s.appearanceMode(), "dark");
    // The setter trims, lower-cases and then checks against the known modes, so "  LIGHT \n" is
    // stored as "light", while "sepia" and the empty text become "dark".
    const std::pair<const char*, const char*> writes[] = {
        {"  LIGHT \n", "light"}, {"System", "system"}, {"sepia", "dark"}, {"", "dark"}};
    for (auto [written, stored] : writes) {
        s.setAppearanceMode(written);
        EXPECT_EQ(suite->string(K::settingsAppearanceMode), stored) << written;
        EXPECT_EQ(s.appearanceMode(), stored);
    }
    // The getter applies the same rules again, because this value did not pass through the setter.
    suite->set(K::settingsAppearanceMode, std::string(" SYSTEM"));
    EXPECT_EQ(s.appearanceMode(), "system");
    suite->set(K::settingsAppearanceMode, std::string("blue"));
    EXPECT_EQ(s.appearanceMode(), "dark");

    EXPECT_EQ(s.recordingTimeoutSeconds(), 120);
    // The setter limits the timeout to 15 to 3600 seconds, both ends included: 5 and -7 become 15,
    // and 5000 becomes 3600.
    const std::pair<std::int64_t, std::int64_t> clamps[] = {{5, 15}, {15, 15}, {300, 300}, {3600, 3600}, {5000, 3600},
                                                            {-7, 15}};
    for (auto [written, stored] : clamps) {
        s.setRecordingTimeoutSeconds(written);
        EXPECT_EQ(suite->object(K::settingsRecordingTimeoutSeconds), PreferenceValue(stored)) << written;
    }
    // Another writer's value is read as stored when positive.
    const std::pair<PreferenceValue, std::int64_t> reads[] = {
        {std::int64_t{5}, 5}, {std::int64_t{0}, 120}, {std::int64_t{-5}, 120}, {std::string("45"), 45}, {7200.9, 7200}};
    // The setter's range does not apply to readings: 5 stays 5, and 7200.9 is cut to 7200, above
    // the setter's maximum. Zero and negative values give the default of 120, and numeric text is
    // converted.
    for (const auto& [stored, value] : reads) {
        suite->set(K::settingsRecordingTimeoutSeconds, stored);
        EXPECT_EQ(s.recordingTimeoutSeconds(), value);
    }
}

TEST_P(SharedStoreTest, SwitchesDefaultToOn) {
    auto s = store();
    // Pointers to the getter and setter let one loop test every switch, so a new switch needs only
    // a row. The setters are const because they change the suite and not the store object.
    struct Switch {
        std::string_view key;
        bool (VeltoSharedStore::*get)() const;
        void (VeltoSharedStore::*set)(bool) const;
    };
    const Switch switches[] = {
        {K::settingsRecordingSoundEffects, &VeltoSharedStore::recordingSoundEffects,
         &VeltoSharedStore::setRecordingSoundEffects},
        {K::settingsHapticsEnabled, &VeltoSharedStore::hapticsEnabled, &VeltoSharedStore::setHapticsEnabled},
        {K::settingsKeyboardSoundEffects, &VeltoSharedStore::keyboardSoundEffects,
         &VeltoSharedStore::setKeyboardSoundEffects},
        {K::settingsKeyboardHaptics, &VeltoSharedStore::keyboardHaptics, &VeltoSharedStore::setKeyboardHaptics},
        {K::settingsKeyboardSuggestionToolbar, &VeltoSharedStore::keyboardSuggestionToolbar,
         &VeltoSharedStore::setKeyboardSuggestionToolbar},
        {K::settingsKeyboardAutocorrect, &VeltoSharedStore::keyboardAutocorrect,
         &VeltoSharedStore::setKeyboardAutocorrect},
    };
    for (const auto& sw : switches) {
        SCOPED_TRACE(sw.key);
        EXPECT_TRUE((s.*sw.get)());
        (s.*sw.set)(false);
        EXPECT_EQ(suite->object(sw.key), PreferenceValue(false));
        EXPECT_FALSE((s.*sw.get)());
        (s.*sw.set)(true);
        EXPECT_TRUE((s.*sw.get)());
        // A number from another writer also counts as a switch value, with 0 as off. The default
        // of on applies when the key is missing, not when its value has another type.
        suite->set(sw.key, std::int64_t{0});
        EXPECT_FALSE((s.*sw.get)());
    }
}

TEST_P(SharedStoreTest, TextSettingsAreNormalised) {
    auto s = store();
    EXPECT_EQ(s.keyboardLanguage(), "English");
    EXPECT_EQ(s.historyRetention(), "Forever");
    EXPECT_EQ(s.selectedCloudModelID(), "q7-ultra");

    // Blank text is stored as the default instead of removing the key, so another reader of the
    // suite finds a usable value.
    s.setKeyboardLanguage(" \n");
    s.setHistoryRetention("");
    s.setSelectedCloudModelID("  ");
    EXPECT_EQ(suite->string(K::settingsKeyboardLanguage), "English");
    EXPECT_EQ(suite->string(K::settingsHistoryRetention), "Forever");
    EXPECT_EQ(suite->string(K::settingsSelectedCloudModelId), "q7-ultra");

    s.setKeyboardLanguage("  Deutsch ");
    s.setHistoryRetention(" 30 Days\n");
    // Only the model id is lower-cased. Language and retention keep their case, as "Deutsch" and
    // "30 Days" show.
    s.setSelectedCloudModelID(" Q7-Ultra-V2 ");
    EXPECT_EQ(suite->string(K::settingsKeyboardLanguage), "Deutsch");
    EXPECT_EQ(suite->string(K::settingsHistoryRetention), "30 Days");
    EXPECT_EQ(suite->string(K::settingsSelectedCloudModelId), "q7-ultra-v2");

    // Values written by another writer are read trimmed (and the model id lower-cased).
    suite->set(K::settingsKeyboardLanguage, std::string("  Français\t"));
    suite->set(K::settingsSelectedCloudModelId, std::string("NOVA-3  "));
    suite->set(K::settingsHistoryRetention, std::string("   "));
    EXPECT_EQ(s.keyboardLanguage(), "Français");
    EXPECT_EQ(s.selectedCloudModelID(), "nova-3");
    EXPECT_EQ(s.historyRetention(), "Forever");
}

// ---- Keyboard environment ----

TEST_P(SharedStoreTest, KeyboardMode) {
    auto s = store();
    EXPECT_EQ(s.keyboardMode(), "off");
    s.setKeyboardMode("EMAIL");
    EXPECT_EQ(suite->string(K::keyboardMode), "email");
    s.setKeyboardMode("");
    EXPECT_EQ(suite->string(K::keyboardMode), "off");
    // The mode is lower-cased but neither trimmed nor checked against the list of modes, so the
    // leading blank survives. VeltoKeyboardModeCycle::next ignores such blanks when it looks for
    // the following mode.
    s.setKeyboardMode(" Notes");
    EXPECT_EQ(suite->string(K::keyboardMode), " notes");  // not trimmed
    EXPECT_EQ(s.keyboardMode(), " notes");
    suite->set(K::keyboardMode, std::string("CHAT"));
    EXPECT_EQ(s.keyboardMode(), "chat");
    suite->set(K::keyboardMode, std::string(""));
    EXPECT_EQ(s.keyboardMode(), "off");
}

TEST_P(SharedStoreTest, LocaleIdentifiers) {
    auto s = store();
    EXPECT_EQ(s.keyboardLocaleIdentifiers(), StringArray{"en_US"});
    EXPECT_FALSE(suite->contains(K::keyboardLocaleIdentifiers));  // a missing key stays missing

    // Entries are trimmed, blank ones dropped and repeats removed, with the first kept in its
    // place. The comparison is case-sensitive, so "EN_us" stays beside "en_US", while the second
    // "de_DE" goes because " de_DE " already gave it.
    s.setKeyboardLocaleIdentifiers({" de_DE ", "", "en_US", "de_DE", "EN_us", "\t"});
    EXPECT_EQ(suite->stringArray(K::keyboardLocaleIdentifiers), (StringArray{"de_DE", "en_US", "EN_us"}));
    s.setKeyboardLocaleIdentifiers({});
    EXPECT_EQ(suite->stringArray(K::keyboardLocaleIdentifiers), StringArray{"en_US"});

    // A stored list that is not normalised is rewritten on its first reading.
    suite->set(K::keyboardLocaleIdentifiers, StringArray{"fr_FR", " fr_FR", "  "});
    // This getter can write: it stores the cleaned list back, which the next line checks in the
    // suite.
    EXPECT_EQ(s.keyboardLocaleIdentifiers(), StringArray{"fr_FR"});
    EXPECT_EQ(suite->stringArray(K::keyboardLocaleIdentifiers), StringArray{"fr_FR"});
    suite->set(K::keyboardLocaleIdentifiers, std::string("fr_FR"));
    EXPECT_EQ(s.keyboardLocaleIdentifiers(), StringArray{"en_US"});
}

TEST_P(SharedStoreTest, FullAccessAndLastHostAreStamped) {
    auto s = store();
    EXPECT_EQ(s.keyboardHasFullAccess(), std::nullopt);
    atTime(kNow, [&] { s.setKeyboardHasFullAccess(true); });
    EXPECT_EQ(s.keyboardHasFullAccess(), true);
    EXPECT_EQ(s.keyboardHasFullAccessUpdatedAtMs(), kNow);
    atTime(kNow + 1, [&] { s.setKeyboardHasFullAccess(false); });
    EXPECT_EQ(s.keyboardHasFullAccess(), false);
    EXPECT_EQ(s.keyboardHasFullAccessUpdatedAtMs(), kNow + 1);
    // Flag and stamp go together. A stamp left behind would date a value that no longer exists.
    atTime(kNow + 2, [&] { s.setKeyboardHasFullAccess(std::nullopt); });
    EXPECT_FALSE(suite->contains(K::keyboardHasFullAccess));
    EXPECT_FALSE(suite->contains(K::keyboardHasFullAccessUpdatedAt));

    atTime(kNow, [&] { s.setLastHostBundleID(std::string(" com.example.notes ")); });
    EXPECT_EQ(s.lastHostBundleID(), " com.example.notes ");  // stored unchanged
    EXPECT_EQ(s.lastHostBundleIDUpdatedAtMs(), kNow);
    atTime(kNow, [&] { s.setLastHostBundleID(std::nullopt); });
    EXPECT_EQ(s.lastHostBundleID(), std::nullopt);
    EXPECT_EQ(s.lastHostBundleIDUpdatedAtMs(), std::nullopt);
}

TEST_P(SharedStoreTest, RecentHostApplication) {
    auto s = store();
    // In seconds, kNow is 1,767,225,600. The rows below use both units, since the stored time may
    // be in either.
    const std::int64_t nowSeconds = kNow / 1000;
    suite->set(K::keyboardHostApplicationBundleID, std::string("  com.example.mail \n"));
    suite->set(K::dictationHostApplicationBundleID, std::string("com.example.chat"));
    struct Case {
        const char* name;
        std::optional<PreferenceValue> time;
        std::int64_t maxAge;
        std::optional<std::string> expected;
    };
    // The size of the number tells its unit: values near 1,767,225,600 are seconds, those a
    // thousand times larger milliseconds. The age limit is inclusive: "1767225598.5" lies 1500 ms
    // back and passes a limit of 1500. A dictation id is stored throughout, so the rows without a
    // result also show that a missing, unusable or old time does not lead to that id.
    const Case cases[] = {
        {"seconds, a minute ago, within two minutes", std::int64_t{nowSeconds - 60}, 120'000, "com.example.mail"},
        {"seconds, a minute ago, beyond thirty seconds", std::int64_t{nowSeconds - 60}, 30'000, std::nullopt},
        {"fractional seconds", static_cast<double>(nowSeconds) - 0.5, 500, "com.example.mail"},
        {"milliseconds", kNow - 1000, 1000, "com.example.mail"},
        {"thirteen-digit string is milliseconds", std::string(std::to_string(kNow - 10)), 10, "com.example.mail"},
        {"string with a leading blank", " " + std::to_string(kNow), 1'000'000, std::nullopt},
        {"string with trailing text", std::to_string(kNow) + "ms", 1'000'000, std::nullopt},
        {"decimal string in seconds", std::to_string(nowSeconds - 2) + ".5", 1500, "com.example.mail"},
        {"future time has age 0", std::int64_t{nowSeconds + 600}, 0, "com.example.mail"},
        {"zero", std::int64_t{0}, 1'000'000, std::nullopt},
        {"negative", -5.0, 1'000'000, std::nullopt},
        {"boolean", true, 1'000'000, std::nullopt},
        {"missing", std::nullopt, 1'000'000, std::nullopt},
        {"negative limit", std::int64_t{nowSeconds}, -1, std::nullopt},
        {"infinite", std::numeric_limits<double>::infinity(), 1'000'000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row without a time has to remove the key, or the time of the row before would still be
        // there.
        if (c.time)
            suite->set(K::keyboardHostApplicationBundleIDTimeInterval, *c.time);
        else
            suite->remove(K::keyboardHostApplicationBundleIDTimeInterval);
        EXPECT_EQ(atTime(kNow, [&] { return s.recentHostApplicationBundleID(c.maxAge); }), c.expected);
    }

    suite->set(K::keyboardHostApplicationBundleIDTimeInterval, std::int64_t{nowSeconds});
    // The time is recent again, so a blank keyboard id now leads to the dictation id. When that is
    // blank too, the result is nullopt and not an empty string.
    suite->set(K::keyboardHostApplicationBundleID, std::string("   "));
    EXPECT_EQ(atTime(kNow, [&] { return s.recentHostApplicationBundleID(1000); }), "com.example.chat");
    suite->set(K::dictationHostApplicationBundleID, std::string("\n"));
    EXPECT_EQ(atTime(kNow, [&] { return s.recentHostApplicationBundleID(1000); }), std::nullopt);
}

TEST_P(SharedStoreTest, RuntimeSwitches) {
    auto s = store();
    // The argument is only the answer for a missing key. Once false is stored, passing true no
    // longer matters, until nullopt removes the key.
    EXPECT_TRUE(s.allowPrivateExtensionOpenFallback(true));
    EXPECT_FALSE(s.allowPrivateExtensionOpenFallback(false));
    s.setAllowPrivateExtensionOpenFallback(false);
    EXPECT_FALSE(s.allowPrivateExtensionOpenFallback(true));
    s.setAllowPrivateExtensionOpenFallback(std::nullopt);
    EXPECT_FALSE(suite->contains(K::runtimeAllowPrivateExtensionOpenFallback));
    EXPECT_TRUE(s.allowPrivateExtensionOpenFallback(true));

    s.setEnableHostProbeDebugIntrospection(true);
    EXPECT_TRUE(s.enableHostProbeDebugIntrospection(false));
    suite->set(K::runtimeEnableHostProbeDebugIntrospection, std::string("no"));
    EXPECT_FALSE(s.enableHostProbeDebugIntrospection(true));  // present: the suite's boolean reading
}

// Each TEST_P above runs once per backing, so a rule that holds only in memory or only in a suite
// file shows up as a failure. backingName gives the two runs their names.
INSTANTIATE_TEST_SUITE_P(Backings, SharedStoreTest, ::testing::Values(Backing::memory, Backing::suiteFile),
                         backingName);

// ---- A suite that cannot be read or written ----

namespace {

// A suite whose every read, write and transaction throws, as with a failing disk. Only observe
// succeeds, with an empty subscription.
class FailingSuite final : public velto::rt::PreferenceStore {
public:
    std::optional<PreferenceValue> object(std::string_view) const override { fail(); }
    void set(std::string_view, const PreferenceValue&) override { fail(); }
    void remove(std::string_view) override { fail(); }
    std::vector<std::string> keys() const override { fail(); }
    void transaction(const std::function<void(PreferenceStore&)>&) override { fail(); }
    velto::rt::Subscription observe(std::string, Observer) override { return {}; }

private:
    // Being noreturn, this can be the whole body of object and keys, which would otherwise have to
    // return a value. The error carries a recognisable path that the test then looks for in the
    // log.
    [[noreturn]] static void fail() {
        throw velto::platform::DefaultsError::readFailed("/nowhere/suite.sqlite3", "disk I/O error");
    }
};

}  // namespace

TEST(SharedStoreFailureTests, ReadersFallBackAndWritersDoNotThrow) {
    VeltoSharedStore s(std::make_shared<FailingSuite>());
    // The capture has to exist before the first call on the store, or the messages of the earlier
    // failures would be missed.
    LogCapture log("app-group");
    EXPECT_EQ(s.sessionState(), VeltoSessionState::inactive);
    EXPECT_EQ(s.appearanceMode(), "dark");
    EXPECT_TRUE(s.hapticsEnabled());
    // These are the values that an empty suite gives, so a caller cannot tell a failed reading
    // from a missing key; only the log shows the difference.
    EXPECT_EQ(s.keyboardLocaleIdentifiers(), StringArray{"en_US"});
    EXPECT_EQ(s.runtimeLease(), std::nullopt);
    EXPECT_NO_THROW(s.setRecordingTimeoutSeconds(60));
    EXPECT_NO_THROW(atTime(kNow, [&] { s.setTranscriptFinal("x"); }));
    EXPECT_NO_THROW(s.appendDebugEvent("x"));
    // Failures must leave a trace in the log. This check also keeps the loop below from passing
    // merely because there was no message to look at.
    EXPECT_FALSE(log.messages().empty());
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("/nowhere"), std::string::npos) << m;
}
