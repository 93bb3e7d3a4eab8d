/*
 * Provides the gateways that the feature tests plug in instead of real services. Each spy is a set
 * of lambdas that write the call and its arguments as text into a shared log, then return a canned
 * answer where one is needed. Log and answers are held by shared pointers, so a test can read the
 * calls afterwards and change an answer after the gateway was built. The texts are compared
 * literally by the tests, so changing a format here breaks their expectations.
 */
#include "tests/VeltoCore/FeatureTestSupport.h"

#include <cstdio>

namespace velto::core::testing {
namespace {

// A missing value is written as "nil", which keeps it apart from an empty string in the log.
std::string optionalText(const std::optional<std::string>& s) {
    return s ? *s : "nil";
}
std::string boolText(bool b) {
    return b ? "true" : "false";
}

}  // namespace

// Gives the same id for the same number, so that tests can name their ids. The number fills the
// last group in decimal with leading zeros: 1 ends in 000000000001. It must not be negative, since
// the minus sign would land inside that group. The text is 36 characters plus the terminator,
// which fits the buffer.
rt::Uuid uuid(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-0000-0000-%012d", n);
    return *rt::Uuid::parse(buffer);
}

std::string idText(const rt::Uuid& id) {
    return id.uuidString();
}

// The lambdas are matched to the gateway's members by position. The first two, and likewise the
// last three, have the same signature, so a swapped pair would still compile and log the wrong
// call.
AuthGateway spyAuth(std::shared_ptr<CallLog> log) {
    return {[log](std::string e, std::string p) { log->record("signIn(" + e + ", " + p + ")"); },
            [log](std::string e, std::string p) { log->record("signUp(" + e + ", " + p + ")"); },
            [log] { log->record("signInWithGoogle"); }, [log] { log->record("signInWithGitHub"); },
            [log] { log->record("signOut"); }};
}

// Only load has an answer. It is read when the call is made, not when the spy is built. The
// changing calls are recorded but do not alter the list that load returns.
HistoryGateway spyHistory(std::shared_ptr<CallLog> log, std::shared_ptr<HistoryAnswers> answers) {
    return {[log, answers] {
                log->record("load");
                return answers->load;
            },
            [log](std::string t, std::optional<double>) {
                // The optional number is left out of the text, so a test cannot check it through
                // the log.
                log->record("appendTranscription(" + t + ")");
            },
            [log](rt::Uuid id) { log->record("toggleFavorite(" + idText(id) + ")"); },
            [log](rt::Uuid id) { log->record("delete(" + idText(id) + ")"); },
            [log](std::vector<rt::Uuid> ids) {
                std::string s;
                // The separator goes before every id but the first: two ids are joined by one ",
                // ", and an empty list logs deleteMany().
                for (const auto& id : ids) s += (s.empty() ? "" : ", ") + idText(id);
                log->record("deleteMany(" + s + ")");
            },
            [log] { log->record("clearAll"); },
            [log] { log->record("syncToCloudIfPossible"); }};
}

ClipboardGateway spyClipboard(std::shared_ptr<CallLog> log) {
    return {[log](std::string t) { log->record("copyText(" + t + ")"); }};
}

// Sync and create take their results from the answers, whereas deleting and enabling report
// success every time, so a failure of those two cannot be played through this spy.
ModesGateway spyModes(std::shared_ptr<CallLog> log, std::shared_ptr<ModesAnswers> answers) {
    return {[log, answers] {
                log->record("syncCustomModesFromCloudIfPossible");
                return answers->sync;
            },
            [log, answers](std::string name, std::string prompt, std::string icon) {
                log->record("createCustomMode(" + name + ", " + prompt + ", " + icon + ")");
                return answers->created;
            },
            [log](rt::Uuid id) {
                log->record("deleteCustomMode(" + idText(id) + ")");
                return true;
            },
            [log](rt::Uuid id, bool on) {
                log->record("setCustomModeEnabled(" + idText(id) + ", " + boolText(on) + ")");
                return true;
            }};
}

// Each of the six calls returns its own canned answer, and none affects another: after addEntry,
// load still returns what the test put there. A test that expects a changed list must set that
// answer itself.
VocabularyGateway spyVocabulary(std::shared_ptr<CallLog> log,
                                std::shared_ptr<VocabularyAnswers> answers) {
    return {[log, answers] {
                log->record("load");
                return answers->load;
            },
            [log, answers] {
                log->record("syncFromCloudIfPossible");
                return answers->sync;
            },
            [log, answers](std::string input, std::optional<std::string> replacement) {
                log->record("addEntry(" + input + ", " + optionalText(replacement) + ")");
                return answers->add;
            },
            [log, answers](rt::Uuid id, std::string input, std::optional<std::string> replacement,
                           bool on) {
                log->record("updateEntry(" + idText(id) + ", " + input + ", " +
                            optionalText(replacement) + ", " + boolText(on) + ")");
                return answers->update;
            },
            [log, answers](rt::Uuid id) {
                log->record("deleteEntry(" + idText(id) + ")");
                return answers->remove;
            },
            [log, answers] {
                log->record("clearAll");
                return answers->clear;
            }};
}

RuntimeSessionGateway spyRuntime(std::shared_ptr<CallLog> log,
                                 std::shared_ptr<VeltoRuntimeSnapshot> snapshot) {
    // Starts from the inert gateway and replaces members one by one, so a member not assigned
    // below keeps its inert behaviour and leaves nothing in the log.
    auto g = RuntimeSessionGateway::inert();
    // Builds a recorder for calls without arguments. The inner lambda must hold name by value,
    // because the parameter is gone once rec has returned.
    auto rec = [log](std::string name) { return [log, name] { log->record(name); }; };
    // Returns a copy of whatever the shared snapshot holds at the moment of the call, so a test
    // can change the host's state between two fetches.
    g.snapshot = [log, snapshot] {
        log->record("snapshot");
        return *snapshot;
    };
    g.loadCloudModels = rec("loadCloudModels");
    g.startSession = rec("startSession");
    g.stopSession = rec("stopSession");
    g.startRun = rec("startRun");
    g.stopRun = rec("stopRun");
    g.cancelRun = rec("cancelRun");
    g.commitInsert = rec("commitInsert");
    g.armMicIfNeeded = rec("armMicIfNeeded");
    g.didEnterBackground = rec("didEnterBackground");
    g.didBecomeActive = rec("didBecomeActive");
    g.openSystemSettingsFromDeepLink = rec("openSystemSettingsFromDeepLink");
    // Text and numbers are logged as they arrive, without any clean-up, so the log shows what
    // normalizing the feature did before the call.
    g.setKeyboardMode = [log](std::string m) { log->record("setKeyboardMode(" + m + ")"); };
    // Only the fact of the call is logged here; the list of locales is not.
    g.setKeyboardLocales = [log](std::vector<std::string>) { log->record("setKeyboardLocales"); };
    g.setAppearanceMode = [log](std::string m) { log->record("setAppearanceMode(" + m + ")"); };
    g.setRecordingTimeoutSeconds = [log](std::int64_t s) {
        log->record("setRecordingTimeoutSeconds(" + std::to_string(s) + ")");
    };
    g.setRecordingSoundEffects = [log](bool b) {
        log->record("setRecordingSoundEffects(" + boolText(b) + ")");
    };
    g.setHapticsEnabled = [log](bool b) { log->record("setHapticsEnabled(" + boolText(b) + ")"); };
    g.setKeyboardSoundEffects = [log](bool b) {
        log->record("setKeyboardSoundEffects(" + boolText(b) + ")");
    };
    g.setKeyboardHaptics = [log](bool b) {
        log->record("setKeyboardHaptics(" + boolText(b) + ")");
    };
    g.setKeyboardSuggestionToolbar = [log](bool b) {
        log->record("setKeyboardSuggestionToolbar(" + boolText(b) + ")");
    };
    g.setKeyboardAutocorrect = [log](bool b) {
        log->record("setKeyboardAutocorrect(" + boolText(b) + ")");
    };
    g.setHistoryRetention = [log](std::string r) { log->record("setHistoryRetention(" + r + ")"); };
    g.handleDeepLink = [log](platform::URL url, std::optional<std::string> source) {
        log->record("handleDeepLink(" + url.absoluteString() + ", " + optionalText(source) + ")");
    };
    g.authCookieHeader = [log] {
        log->record("authCookieHeader");
        // Answers with an empty optional, so callers see a session that has no cookie header.
        return std::optional<std::string>{};
    };
    return g;
}

}  // namespace velto::core::testing
