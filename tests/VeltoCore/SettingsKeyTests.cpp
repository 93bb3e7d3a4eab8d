/*
 * Pins the text names of the settings keys and shows how typed holders read and write the values
 * behind them. Calling storage(default) on a key yields a holder, and holders of one key work on
 * one stored value, while the default answers only as long as nothing is stored. The two behaviour
 * tests touch different keys, so neither reads what the other has written.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Models/WindowPosition.h"
#include "VeltoCore/Settings/SettingsKey.h"

using namespace velto::core;

TEST(SettingsKeyTests, KeyStringsAreExact) {
    // The names are spelled out as literals because each is the text a value is stored under: a
    // changed name would leave values saved earlier unread. The text need not match the member, as
    // floatingWindowRelativePosition is stored with a capital F.
    const std::pair<std::string_view, std::string_view> strings[] = {
        {SettingsKey::selectedModelID.name, "selectedModelID"},
        {SettingsKey::selectedLanguage.name, "selectedLanguage"},
        {SettingsKey::translateTo.name, "translateTo"},
        {SettingsKey::selectedMode.name, "selectedMode"},
        {SettingsKey::shortcutMode.name, "shortcutMode"},
        {SettingsKey::windowPosition.name, "windowPosition"},
        {SettingsKey::pendingSettingsTab.name, "pendingSettingsTab"},
        {SettingsKey::realtimeConversationVoice.name, "realtimeConversationVoice"},
        {SettingsKey::autoDetectLanguage.name, "autoDetectLanguage"},
        {SettingsKey::realtimePreviewEnabled.name, "realtimePreviewEnabled"},
        {SettingsKey::autoPaste.name, "autoPaste"},
        {SettingsKey::copyToClipboard.name, "copyToClipboard"},
        {SettingsKey::saveToHistory.name, "saveToHistory"},
        {SettingsKey::showResultWindow.name, "showResultWindow"},
        {SettingsKey::keepWindowOpen.name, "keepWindowOpen"},
        {SettingsKey::pausePlaybackDuringRecording.name, "pausePlaybackDuringRecording"},
        {SettingsKey::launchAtLogin.name, "launchAtLogin"},
        {SettingsKey::diagnosticsEnabled.name, "diagnosticsEnabled"},
        {SettingsKey::speakerLabelingEnabled.name, "speakerLabelingEnabled"},
        {SettingsKey::hasCompletedOnboarding.name, "hasCompletedOnboarding"},
        {SettingsKey::onboardingDidSignIn.name, "onboardingDidSignIn"},
        {SettingsKey::onboardingAccessibilityAttempted.name, "onboardingAccessibilityAttempted"},
        {SettingsKey::autoDismissDelay.name, "autoDismissDelay"},
        {SettingsKey::modelCacheTimeout.name, "modelCacheTimeout"},
        {SettingsKey::historyDays.name, "historyDays"},
        {SettingsKey::maxHistoryItems.name, "maxHistoryItems"},
        {SettingsKey::audioRetentionLimit.name, "audioRetentionLimit"},
        {SettingsKey::onboardingStep.name, "onboardingStep"},
        {SettingsKey::onboardingCurrentStep.name, "onboardingCurrentStep"},
        {SettingsKey::shortcutModeRaw.name, "shortcutModeRaw"},
        {SettingsKey::sarvamOutputStyle.name, "sarvamOutputStyle"},
        {SettingsKey::floatingWindowRelativePosition.name, "FloatingWindowRelativePosition"},
        {SettingsKey::realtimeContextSharingEnabled.name, "realtimeContextSharingEnabled"},
        {SettingsKey::appearance.name, "appearance"},
    };
    for (const auto& [actual, expected] : strings) EXPECT_EQ(actual, expected);
}

TEST(SettingsKeyTests, HoldersOfOneKeyShareOneValueButKeepTheirOwnDefaults) {
    // The dictation feature and file transcription declare different defaults for one key.
    auto dictation = SettingsKey::selectedLanguage.storage("en");
    auto fileTranscription = SettingsKey::selectedLanguage.storage("");
    // Each holder answers with its own default here, which holds only if no value is stored for
    // this key when the test begins.
    EXPECT_EQ(dictation.get(), "en");
    EXPECT_EQ(fileTranscription.get(), "");
    // The writing holder is a temporary and is gone after this statement. Both older holders still
    // read "de", so the value lives in the store and not in the holder.
    SettingsKey::selectedLanguage.storage("en").set("de");  // the settings page
    EXPECT_EQ(dictation.get(), "de");
    EXPECT_EQ(fileTranscription.get(), "de");
    // The untyped lookup by text ties the typed key to the name it is stored under.
    EXPECT_EQ(velto::rt::defaultAppStorage()->string("selectedLanguage"), "de");
}

TEST(SettingsKeyTests, DefaultsDeclaredByReaders) {
    // With nothing stored, the reader's default goes through canonical(), which answers with a
    // full model id.
    auto model = SettingsKey::selectedModelID.storage("");
    EXPECT_EQ(TranscriptionModelID::canonical(model.get()), "local/parakeet-tdt-0.6b-v2");
    // The setting holds the raw text with its space and capitals, so a reader has to convert it to
    // the enum itself.
    EXPECT_EQ(velto::rt::fromRawValue<WindowPosition>(
                  SettingsKey::windowPosition.storage("Bottom Center").get()),
              WindowPosition::bottomCenter);

    // A write through one holder is seen at once, and observed, by another.
    auto settingsPage = SettingsKey::autoPaste.storage(true);
    auto dictation = SettingsKey::autoPaste.storage(true);
    int seen = 0;
    // Subscribing must not deliver the current value: a first call with true would fail the check
    // inside the callback and raise the count to 2.
    auto sub = dictation.observe([&](bool v) {
        EXPECT_FALSE(v);
        ++seen;
    });
    settingsPage.set(false);
    EXPECT_FALSE(dictation.get());
    EXPECT_EQ(seen, 1);

    auto retention = SettingsKey::audioRetentionLimit.storage(10);
    // The edit starts from the holder's default of 10, as nothing is stored, and writes back 10 +
    // 5 = 15. The next holder has default 0 yet reads 15, which shows that the result was stored.
    retention.withLock([](std::int64_t& v) { v += 5; });
    EXPECT_EQ(SettingsKey::audioRetentionLimit.storage(0).get(), 15);
    auto delay = SettingsKey::autoDismissDelay.storage(3.0);
    EXPECT_EQ(delay.get(), 3.0);
}
