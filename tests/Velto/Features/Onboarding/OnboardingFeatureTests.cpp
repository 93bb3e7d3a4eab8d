/*
 * Drives the onboarding feature through a test store: each action is sent or received by name,
 * with a closure that writes the state change expected of it. The settings part of the state is
 * read from the default preference store when a state is made, so tests seed that store, and the
 * spies standing in for the services, before they call make(). Follow-up actions are received in
 * the order the feature sends them, settle() lets started work run, and finish() closes the run.
 * After that the tests read the stored values and the spies' recorded calls, to see what outlived
 * the state. Table tests replace the store or the spies in each round so that no row inherits
 * another's leftovers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Auth/AuthError.h"
#include "runtime/Error.h"
#include "tests/Velto/Features/Onboarding/OnboardingTestSupport.h"

using namespace velto;
using namespace velto::testing;
using rt::PreferenceValue;
using Feature = OnboardingFeature;
using S = Feature::State;
using Call = OnboardingSpies::Call;
using Step = Feature::OnboardingStep;

// ---- state ----

TEST_F(OnboardingTest, AFreshProfileStartsOnWelcomeWithNothingStoredOrShown) {
    const S s;
    EXPECT_EQ(s.currentStep(), Step::welcome);
    EXPECT_FALSE(s.hasMicrophonePermission || s.hasAccessibilityPermission);
    EXPECT_FALSE(s.settings.accessibilityAttempted || s.settings.didSignIn ||
                 s.settings.isComplete);
    EXPECT_EQ(s.settings.selectedModelId, "");
    EXPECT_EQ(s.selectedShortcut, "Cmd+Shift+Space");
    EXPECT_FALSE(s.userName || s.userEmail || s.error || s.isAuthLoading);
    EXPECT_FALSE(defaults()->contains("onboardingCurrentStep"));  // reading stores nothing
}

TEST_F(OnboardingTest, TheStoredStepIsReadAndAValueNamingNoStepIsWelcome) {
    // The steps are numbered 0 to 7, so 7 is the last valid value, 8 the first past the end and -1
    // the first before the start. The fallback is made on reading: currentStep() answers welcome,
    // while the raw number stays as it was stored.
    for (auto [raw, step] : {std::pair{4, Step::shortcut}, std::pair{7, Step::complete},
                             std::pair{8, Step::welcome}, std::pair{99, Step::welcome},
                             std::pair{-1, Step::welcome}}) {
        storeStep(raw);
        EXPECT_EQ(S{}.currentStep(), step) << raw;
    }
    defaults()->set("hasCompletedOnboarding", PreferenceValue(true));
    EXPECT_TRUE(S{}.settings.isComplete);
}

TEST_F(OnboardingTest, TwoOwnersSeeOneStepAndEqualityFollowsEveryField) {
    storeStep(5);
    // Neither state is handed a step. Both read the 5 stored above when they are made, which is
    // how two owners come to agree.
    S root, window;
    EXPECT_EQ(window.currentStep(), Step::model);
    EXPECT_EQ(root, window);
    window.error = "x";
    EXPECT_NE(root, window);
    // Clearing the error makes the two equal again, so the next inequality can come only from the
    // step. The 6 written into window does not show in root, which still holds 5.
    window.error.reset();
    window.settings.currentStepRaw = 6;  // a stored field is compared like the others
    EXPECT_NE(root, window);
}

TEST_F(OnboardingTest, StepsAnswerTheirTitlesAndOnlyAccessibilityAndAccountAreSkippable) {
    EXPECT_EQ(Feature::title(Step::welcome), "Welcome to Velto");
    EXPECT_EQ(Feature::title(Step::complete), "You're All Set!");
    EXPECT_EQ(Feature::description(Step::permissions),
              "Velto needs microphone access to transcribe your voice.");
    // Going through allSteps rather than a list written here means a step added later is expected
    // not to be skippable until this line names it.
    for (Step step : Feature::allSteps)
        EXPECT_EQ(Feature::isSkippable(step), step == Step::accessibility || step == Step::account);
}

// ---- step transitions ----

TEST_F(OnboardingTest, EveryStepTransition) {
    // One row is a stored starting point, an action, the actions the feature then sends itself in
    // order, and the step at the end. The value of to is checked twice, in the state and in the
    // store, and from may be a number that names no step.
    struct Row {
        const char* name;
        std::int64_t from;
        bool didSignIn;
        Feature::Action action;
        std::vector<Feature::Action> received;
        std::int64_t to;
    };
    using A = Feature;
    // Step 1 is the greeting and is shown only after a sign-in, so without one next goes from 0 to
    // 2 and back from 2 to 0. A stored 99 counts as welcome: next leads to 2, but back has nowhere
    // to go and leaves the 99 in place.
    const std::vector<Row> rows = {
        {"next from welcome, signed in", 0, true, A::nextStep{}, {}, 1},
        {"next from welcome passes the greeting without a sign-in", 0, false, A::nextStep{}, {}, 2},
        {"next from a stored 99 as from welcome", 99, false, A::nextStep{}, {}, 2},
        {"next 1", 1, true, A::nextStep{}, {}, 2},
        {"next 2", 2, false, A::nextStep{}, {}, 3},
        {"next 3", 3, false, A::nextStep{}, {}, 4},
        {"next 4", 4, false, A::nextStep{}, {}, 5},
        {"next 5", 5, false, A::nextStep{}, {}, 6},
        {"next 6", 6, false, A::nextStep{}, {}, 7},
        {"next on complete completes", 7, false, A::nextStep{},
         {A::completeOnboarding{}, A::onboardingCompleted{}}, 7},
        {"back on welcome", 0, false, A::previousStep{}, {}, 0},
        {"back from a stored 99 writes nothing", 99, false, A::previousStep{}, {}, 99},
        {"back from the greeting", 1, true, A::previousStep{}, {}, 0},
        {"back from microphone, signed in", 2, true, A::previousStep{}, {}, 1},
        {"back from microphone passes the greeting without a sign-in", 2, false,
         A::previousStep{}, {}, 0},
        {"back from complete", 7, false, A::previousStep{}, {}, 6},
        {"go to model", 0, false, A::goToStep{Step::model}, {}, 5},
        {"go to complete", 2, false, A::goToStep{Step::complete}, {}, 7},
        {"skip on shortcut does nothing", 4, false, A::skipStep{}, {}, 4},
        {"skip on accessibility", 3, false, A::skipStep{}, {A::nextStep{}}, 4},
        {"skip on account", 6, false, A::skipStep{}, {A::nextStep{}}, 7},
        {"skip accessibility", 3, false, A::skipAccessibility{}, {A::nextStep{}}, 4},
        {"skip sign-in", 6, false, A::skipSignIn{}, {A::nextStep{}}, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new store for each row, since rows write to it: the completing row, for one, leaves
        // the completed flag set, and the next row would start with it.
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        storeStep(row.from);
        defaults()->set("onboardingDidSignIn", PreferenceValue(row.didSignIn));
        auto& s = make();
        // The step moves on the action itself, or on the nextStep a skip sends.
        auto moves = [&](S& st) { st.settings.currentStepRaw = row.to; };
        // True when the sent action itself accounts for the step. "Skip on account" receives
        // nextStep, so the send changes nothing and the receive takes 6 to 7. "Next on complete"
        // receives completeOnboarding first and counts as direct, where moves only writes 7 over
        // 7. A skip that does nothing has no follow-up and writes 4 over 4.
        const bool direct = row.received.empty() ||
                            std::holds_alternative<A::completeOnboarding>(row.received.front());
        // Only the dedicated action marks accessibility as attempted. The row that leaves the same
        // page by skipStep takes the last branch, where no change is expected before nextStep
        // arrives.
        if (std::holds_alternative<A::skipAccessibility>(row.action))
            s.send(row.action, [](S& st) { st.settings.accessibilityAttempted = true; });
        else if (direct)
            s.send(row.action, moves);
        else
            s.send(row.action);
        // Completion raises its flag in completeOnboarding; the onboardingCompleted that follows
        // is a message for the owner and changes no state, hence the bare receive.
        for (const auto& next : row.received) {
            if (std::holds_alternative<A::completeOnboarding>(next))
                s.receive(next, [](S& st) { st.settings.isComplete = true; });
            else if (std::holds_alternative<A::nextStep>(next))
                s.receive(next, moves);
            else
                s.receive(next);
        }
        finish();
        EXPECT_EQ(storedStep(), row.to);
    }
}

TEST_F(OnboardingTest, SkippingAccessibilityMarksItAttemptedBeforeTheStepMoves) {
    storeStep(3);
    // Both observers append to one list, which gives the order of writes across the two keys. They
    // are attached after storeStep(3), so the seed is not counted, and the comparison at the end
    // also fails if either key is written twice.
    std::vector<std::string> writes;
    auto attempted = defaults()->observe("onboardingAccessibilityAttempted",
                                         [&](const std::string& key) { writes.push_back(key); });
    auto step = defaults()->observe("onboardingCurrentStep",
                                    [&](const std::string& key) { writes.push_back(key); });
    auto& s = make();
    s.send(Feature::skipAccessibility{}, [](S& st) { st.settings.accessibilityAttempted = true; });
    s.receive(Feature::nextStep{}, [](S& st) { st.settings.currentStepRaw = 4; });
    finish();
    EXPECT_TRUE(storedBool("onboardingAccessibilityAttempted"));
    EXPECT_EQ(storedStep(), 4);
    EXPECT_EQ(writes, (std::vector<std::string>{"onboardingAccessibilityAttempted",
                                                "onboardingCurrentStep"}));
}

TEST_F(OnboardingTest, CompletingStoresTheFlagStopsTheObservationAndTellsTheOwnerOnce) {
    auto& s = make();
    // The observation has to be running before onboarding completes, or there would be nothing for
    // the completion to stop and the later yield would prove nothing.
    s.send(Feature::observeAuthState{});
    s.settle();
    // Completing from welcome moves the step straight to 7 as well as raising the flag, so the
    // stored step and the flag agree whichever page it was sent from.
    s.send(Feature::completeOnboarding{}, [](S& st) {
        st.settings.currentStepRaw = 7;
        st.settings.isComplete = true;
    });
    s.receive(Feature::onboardingCompleted{});
    s.settle();
    EXPECT_EQ(storedStep(), 7);
    EXPECT_TRUE(storedBool("hasCompletedOnboarding"));
    AuthState in;
    in.isAuthenticated = true;
    spies->feed(0).yield(in);  // nobody listens any more: nothing arrives
    finish();
}

TEST_F(OnboardingTest, ResettingClearsProgressButKeepsTheModelAndTheAccount) {
    storeStep(7);
    defaults()->set("hasCompletedOnboarding", PreferenceValue(true));
    defaults()->set("onboardingDidSignIn", PreferenceValue(true));
    defaults()->set("onboardingAccessibilityAttempted", PreferenceValue(true));
    defaults()->set("selectedModelID", PreferenceValue(std::string("cloud/q7-ultra")));
    // Made after the store is seeded, so its settings already hold step 7 and the three flags. The
    // fields set below are not stored ones and have to be filled by hand.
    S initial;
    initial.hasMicrophonePermission = initial.hasAccessibilityPermission = true;
    initial.error = "old";
    initial.userName = "Ada";
    auto& s = make(initial);
    // The closure leaves out userName and the selected model because both are expected to survive.
    // Permissions go back to false here even though they describe the system, and are looked up
    // again when the page appears.
    s.send(Feature::resetOnboarding{}, [](S& st) {
        st.hasMicrophonePermission = st.hasAccessibilityPermission = false;
        st.error.reset();
        st.settings.currentStepRaw = 0;
        st.settings.isComplete = st.settings.didSignIn = st.settings.accessibilityAttempted = false;
    });
    finish();
    EXPECT_EQ(storedStep(), 0);
    for (const char* key : {"hasCompletedOnboarding", "onboardingDidSignIn",
                            "onboardingAccessibilityAttempted"})
        EXPECT_FALSE(storedBool(key)) << key;
    EXPECT_EQ(S{}.settings.selectedModelId, "cloud/q7-ultra");
}

// ---- appearing, permissions, model ----

TEST_F(OnboardingTest, AppearingChecksBothPermissionsObservesTheAccountAndFillsTheModel) {
    // Only the microphone is granted, so of the two permission checks just the first changes the
    // state.
    spies->microphone = true;
    auto& s = make();
    s.send(Feature::onAppear{});
    s.receive(Feature::checkMicrophonePermission{},
              [](S& st) { st.hasMicrophonePermission = true; });
    s.receive(Feature::checkAccessibilityPermission{});
    s.receive(Feature::observeAuthState{});
    s.receive(Feature::setDefaultModelIfNeeded{},
              [](S& st) { st.settings.selectedModelId = "local/parakeet-tdt-0.6b-v2"; });
    s.settle();
    finish();
    EXPECT_EQ(S{}.settings.selectedModelId, "local/parakeet-tdt-0.6b-v2");
    // The permission checks leave no entry in the spies' record; subscribing to the account is the
    // one call expected here.
    EXPECT_EQ(spies->all(), std::vector<Call>{Call::observeAuthState});
}

TEST_F(OnboardingTest, TheDefaultModelFillsOnlyAnEmptyOrUntrimmedSelection) {
    struct Row {
        std::optional<std::string> stored;
        std::string expected;
        int writes;
    };
    // The writes column tells a repair from a rewrite. The padded id is trimmed and written once,
    // the short "parakeet-v2" is turned into its full id and written once, and an id already in
    // canonical form is not written at all. A nullopt leaves the key absent from the new store.
    for (const auto& row : {Row{std::nullopt, "local/parakeet-tdt-0.6b-v2", 1},
                            Row{"", "local/parakeet-tdt-0.6b-v2", 1},
                            Row{" cloud/q7-ultra ", "cloud/q7-ultra", 1},
                            Row{"cloud/q7-ultra", "cloud/q7-ultra", 0},
                            Row{"parakeet-v2", "local/parakeet-tdt-0.6b-v2", 1}}) {
        SCOPED_TRACE(row.stored.value_or("(absent)"));
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        if (row.stored) defaults()->set("selectedModelID", PreferenceValue(*row.stored));
        int writes = 0;
        // Attached after the selection is seeded, so that the count holds only the feature's own
        // writes.
        auto sub = defaults()->observe("selectedModelID", [&](const std::string&) { ++writes; });
        auto& s = make();
        s.send(Feature::setDefaultModelIfNeeded{},
               [&](S& st) { st.settings.selectedModelId = row.expected; });
        finish();
        EXPECT_EQ(S{}.settings.selectedModelId, row.expected);
        EXPECT_EQ(writes, row.writes);
    }
}

TEST_F(OnboardingTest, SelectingAModelStoresItsCanonicalForm) {
    auto& s = make();
    s.send(Feature::selectModel{"cloud/q7-ultra"},
           [](S& st) { st.settings.selectedModelId = "cloud/q7-ultra"; });
    s.settle();
    EXPECT_EQ(S{}.settings.selectedModelId, "cloud/q7-ultra");
    // Selecting nothing does not clear the choice: the canonical form of an empty id is the
    // on-device model, which replaces the cloud one chosen above.
    s.send(Feature::selectModel{""},
           [](S& st) { st.settings.selectedModelId = "local/parakeet-tdt-0.6b-v2"; });
    s.settle();
    EXPECT_EQ(S{}.settings.selectedModelId, "local/parakeet-tdt-0.6b-v2");
    finish();
}

// The ready page says "Using local mode" for a signed-out user, so a cloud model picked on the
// model page gives way to the on-device one when the account page is left without a sign-in.
TEST_F(OnboardingTest, LeavingTheAccountPageSignedOutKeepsNoCloudModel) {
    struct Row {
        const char* name;
        bool didSignIn;
        Feature::Action action;
        std::string chosen;
        std::string stored;  // the selection on the ready page
    };
    const std::string local = "local/parakeet-tdt-0.6b-v2";
    // What decides is the stored sign-in flag together with the kind of model. The padded cloud id
    // is recognised as a cloud model in spite of its spaces, a local choice is kept, and a
    // signed-in user keeps the cloud model even when skipping the page.
    const std::vector<Row> rows = {
        {"skip sign-in after the cloud card", false, Feature::skipSignIn{}, "cloud/q7-ultra",
         local},
        {"skip the page after the cloud card", false, Feature::skipStep{}, "cloud/q7-ultra",
         local},
        {"an untrimmed cloud id", false, Feature::skipSignIn{}, " cloud/q7-ultra ", local},
        {"skip sign-in after the local card", false, Feature::skipSignIn{}, local, local},
        {"signed in, the cloud model stays", true, Feature::skipStep{}, "cloud/q7-ultra",
         "cloud/q7-ultra"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        storeStep(6);
        defaults()->set("onboardingDidSignIn", PreferenceValue(row.didSignIn));
        defaults()->set("selectedModelID", PreferenceValue(row.chosen));
        auto& s = make();
        // The skip changes nothing by itself. Step and model change together in the nextStep it
        // sends, so the ready page is never shown with the cloud model still selected.
        s.send(row.action);
        s.receive(Feature::nextStep{}, [&](S& st) {
            st.settings.currentStepRaw = 7;
            st.settings.selectedModelId = row.stored;
        });
        finish();
        EXPECT_EQ(S{}.settings.selectedModelId, row.stored);
    }
}

TEST_F(OnboardingTest, AMicrophoneRefusalLeavesItsMessageUntilDismissed) {
    spies->microphoneRequestGrants = false;
    auto& s = make();
    s.send(Feature::requestMicrophonePermission{});
    s.receive(Feature::microphonePermissionResult{false},
              [](S& st) { st.error = "Microphone access is required to use Velto."; });
    s.send(Feature::microphonePermissionResult{true}, [](S& st) {
        st.hasMicrophonePermission = true;  // the message stays
    });
    s.send(Feature::dismissError{}, [](S& st) { st.error.reset(); });
    s.send(Feature::errorOccurred{"boom"}, [](S& st) { st.error = "boom"; });
    s.send(Feature::openMicrophoneSettings{});
    s.settle();  // each opening runs in its own task
    s.send(Feature::openAccessibilitySettings{});
    finish();
    EXPECT_EQ(spies->all(),
              (std::vector<Call>{Call::requestMicrophonePermission, Call::openMicrophoneSettings,
                                 Call::openAccessibilitySettings}));
}

// The trial capture: its levels as they come and the loudest kept, ended after its seconds of
// audio (the recording thrown away), by a capture error, by a failed start, or by a dictation
// that took the microphone over (whose recording it leaves alone).
TEST_F(OnboardingTest, MicrophoneTrialOutcomes) {
    using E = AudioEvent;
    struct Row {
        const char* name;
        std::vector<AudioEvent> events;
        bool ends;
        std::optional<std::string> startError;
        std::vector<double> levels;  // the level actions received
        std::optional<std::string> error;
        bool thrownAway;  // the trial's recording was cancelled
    };
    // In "heard", each batch of levels gives one action with its loudest value: 0.08, 0.5 and 0.3
    // become 0.5. The format and the duration of 1.0 send nothing, and the duration of 3.0 ends
    // the trial, so the 0.9 after it is not received. "Taken over" is the row whose event stream
    // closes by itself, and it ends without an error or a cancellation.
    const std::vector<Row> rows = {
        {"heard",
         {E{E::formatInfo{48000, 1}}, E{E::levels{{0.08, 0.5, 0.3}}}, E{E::duration{1.0}},
          E{E::levels{{0.6}}}, E{E::duration{3.0}}, E{E::levels{{0.9}}}},
         false, std::nullopt, {0.5, 0.6}, std::nullopt, true},
        {"silent", {E{E::levels{{0.09, 0.1}}}, E{E::duration{3.2}}}, false, std::nullopt,
         {0.1}, std::nullopt, true},
        {"taken over", {E{E::levels{{0.4}}}}, true, std::nullopt, {0.4}, std::nullopt, false},
        {"capture error", {E{E::error{"The microphone was unplugged"}}}, false, std::nullopt,
         {}, "The microphone was unplugged", true},
        {"start fails", {}, false, "No source to record from", {}, "No source to record from",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<OnboardingSpies>();
        spies->microphone = true;
        spies->captureEvents = row.events;
        spies->captureEnds = row.ends;
        if (row.startError)
            spies->recordingError =
                std::make_exception_ptr(rt::GenericError(*row.startError));
        storeStep(2);
        auto& s = make();
        // The peak goes from no value to 0.0, which tells a trial that has heard nothing yet from
        // no trial at all.
        s.send(Feature::testMicrophone{}, [](S& st) {
            st.isTestingMicrophone = true;
            st.microphoneTestPeak = 0.0;
        });
        s.send(Feature::testMicrophone{});  // one trial at a time
        double peak = 0;
        for (double level : row.levels) {
            // The level follows the latest batch while the peak keeps the loudest so far: after
            // 0.5 and 0.6 both are 0.6, but a quieter batch would lower only the level.
            peak = std::max(peak, level);
            s.receive(Feature::microphoneTestLevelChanged{level}, [&](S& st) {
                st.microphoneTestLevel = level;
                st.microphoneTestPeak = peak;
            });
        }
        // The meter falls back to 0 but the peak is left as it was, since it is the verdict the
        // page shows once the trial is over. All five ways of ending come through this one action
        // and differ only in the error.
        s.receive(Feature::microphoneTestFinished{row.error}, [&](S& st) {
            st.isTestingMicrophone = false;
            st.microphoneTestLevel = 0;
            st.microphoneTestError = row.error;
        });
        finish();
        // One startRecording is expected although testMicrophone was sent twice. It is recorded
        // even when the start fails, but then no recording exists and there is nothing to cancel.
        std::vector<Call> calls{Call::startRecording};
        if (row.thrownAway) calls.push_back(Call::cancelRecording);
        EXPECT_EQ(spies->all(), calls);
    }
}

// Leaving the page ends a running trial: its recording is thrown away and nothing of it is told;
// the level it had reached is not kept as a verdict, so the page shows an idle meter on return.
TEST_F(OnboardingTest, LeavingTheMicrophonePageEndsItsTrial) {
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward);
        spies = std::make_shared<OnboardingSpies>();
        // One level and no duration or error, so the trial is still running when the page is left.
        spies->captureEvents = {AudioEvent{AudioEvent::levels{{0.75}}}};
        storeStep(2);
        auto& s = make();
        s.send(Feature::testMicrophone{}, [](S& st) {
            st.isTestingMicrophone = true;
            st.microphoneTestPeak = 0.0;
        });
        s.receive(Feature::microphoneTestLevelChanged{0.75}, [](S& st) {
            st.microphoneTestLevel = 0.75;
            st.microphoneTestPeak = 0.75;
        });
        s.send(forward ? Feature::Action(Feature::nextStep{})
                       : Feature::Action(Feature::previousStep{}),
               [&](S& st) {
                   // Back leads to 0 rather than 1 because nobody has signed in and the greeting
                   // is passed over.
                   st.settings.currentStepRaw = forward ? 3 : 0;
                   st.isTestingMicrophone = false;
                   st.microphoneTestLevel = 0;
                   st.microphoneTestPeak.reset();
               });
        finish();
        EXPECT_EQ(spies->all(), (std::vector<Call>{Call::startRecording, Call::cancelRecording}));
    }
}

// A finished trial's verdict goes with its page too: back on it (perhaps with the microphone
// unplugged, or another one plugged in) the page said "Sound arrives from your microphone." or
// "could not be opened" of a trial made before.
TEST_F(OnboardingTest, AFinishedTrialsVerdictGoesWithItsPage) {
    struct Row {
        const char* name;
        std::vector<AudioEvent> events;
        std::vector<double> levels;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"heard",
         {AudioEvent{AudioEvent::levels{{0.75}}}, AudioEvent{AudioEvent::duration{3.0}}},
         {0.75},
         std::nullopt},
        {"capture error", {AudioEvent{AudioEvent::error{"unplugged"}}}, {}, "unplugged"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        spies = std::make_shared<OnboardingSpies>();
        spies->captureEvents = row.events;
        storeStep(2);
        auto& s = make();
        s.send(Feature::testMicrophone{}, [](S& st) {
            st.isTestingMicrophone = true;
            st.microphoneTestPeak = 0.0;
        });
        for (double level : row.levels)
            s.receive(Feature::microphoneTestLevelChanged{level}, [&](S& st) {
                st.microphoneTestLevel = level;
                // Each row has at most one level, so the peak is simply that level and needs no
                // running maximum.
                st.microphoneTestPeak = level;
            });
        s.receive(Feature::microphoneTestFinished{row.error}, [&](S& st) {
            st.isTestingMicrophone = false;
            st.microphoneTestLevel = 0;
            st.microphoneTestError = row.error;
        });
        // Finishing has already put the level at 0 and ended the testing state, so leaving the
        // page has only the peak and the error to clear.
        s.send(Feature::nextStep{}, [](S& st) {
            st.settings.currentStepRaw = 3;
            st.microphoneTestPeak.reset();
            st.microphoneTestError.reset();
        });
        // Only the step changes on the way back: neither the peak nor the error returns with the
        // page.
        s.send(Feature::previousStep{}, [](S& st) { st.settings.currentStepRaw = 2; });
        finish();
    }
}

TEST_F(OnboardingTest, AnAccessibilityRequestMarksTheAttemptAndReportsTheTrustAtOnce) {
    for (bool trusts : {true, false}) {
        SCOPED_TRACE(trusts);
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        spies = std::make_shared<OnboardingSpies>();
        spies->accessibilityRequestTrusts = trusts;
        auto& s = make();
        // Trust and attempt both change on the request itself. The result received later carries
        // the same answer and changes nothing, so the page need not wait for it.
        s.send(Feature::requestAccessibilityPermission{}, [&](S& st) {
            st.hasAccessibilityPermission = trusts;
            st.settings.accessibilityAttempted = true;
        });
        s.settle();
        EXPECT_TRUE(storedBool("onboardingAccessibilityAttempted"));
        s.receive(Feature::accessibilityPermissionResult{trusts});
        finish();
    }
}

TEST_F(OnboardingTest, ShortcutTextChangesOnlyTheField) {
    auto& s = make();
    // The text is taken as given and touches no stored setting; the reset puts back the default a
    // new state starts with.
    s.send(Feature::shortcutConfigured{"Ctrl+Alt+Space"},
           [](S& st) { st.selectedShortcut = "Ctrl+Alt+Space"; });
    s.send(Feature::resetShortcut{}, [](S& st) { st.selectedShortcut = "Cmd+Shift+Space"; });
    finish();
}

// ---- sign-in ----

TEST_F(OnboardingTest, SignInOutcomes) {
    // An error of nullopt makes the sign-in succeed. The shown text is what the state holds at the
    // end, which may be the message that was there before.
    struct Row {
        const char* name;
        Feature::Action action;
        std::int64_t from;
        std::optional<std::exception_ptr> error;
        std::optional<std::string> shown;  // the error text afterwards
        bool completes;
        Call call;
    };
    const std::string earlier = "an earlier message";
    // A success and a cancellation both leave the earlier message standing, and only a real
    // failure replaces it. A cancellation is known by its type, CancellationError, never by the
    // wording of a message.
    const std::vector<Row> rows = {
        {"github from welcome", Feature::signInWithGitHub{}, 0, std::nullopt, earlier, true,
         Call::signInWithGitHub},
        {"google from the account page", Feature::signInWithGoogle{}, 6, std::nullopt, earlier,
         true, Call::signInWithGoogle},
        {"abandoned: the client's cancellation", Feature::signInWithGitHub{}, 0,
         std::make_exception_ptr(rt::CancellationError()), earlier, false, Call::signInWithGitHub},
        // Words in a message tell nothing: a real failure that mentions them is shown.
        {"a failure whose message says cancelled", Feature::signInWithGoogle{}, 0,
         std::make_exception_ptr(rt::GenericError("The request was cancelled by the server")),
         "The request was cancelled by the server", false, Call::signInWithGoogle},
        {"a failure whose message says canceled", Feature::signInWithGoogle{}, 0,
         std::make_exception_ptr(rt::GenericError("Login canceled: account locked")),
         "Login canceled: account locked", false, Call::signInWithGoogle},
        {"an account error", Feature::signInWithGitHub{}, 6,
         std::make_exception_ptr(AuthError(AuthError::Kind::invalidCredentials)),
         AuthError(AuthError::Kind::invalidCredentials).description(), false,
         Call::signInWithGitHub},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rt::setDefaultAppStorage(std::make_shared<rt::InMemoryPreferenceStore>());
        storeStep(row.from);
        spies = std::make_shared<OnboardingSpies>();
        spies->signInError = row.error;
        // The account is filled in for the failing rows too, so what keeps them from completing is
        // the error and not a missing account.
        spies->current.isAuthenticated = true;
        spies->current.userName = "Ada";
        spies->current.userEmail = "ada@example.com";
        S initial;
        initial.error = earlier;
        auto& s = make(initial);
        s.send(row.action, [](S& st) { st.isAuthLoading = true; });
        s.receive(Feature::signInStarted{});
        if (row.completes) {
            s.receive(Feature::signInCompleted{"Ada", "ada@example.com"}, [](S& st) {
                st.isAuthLoading = false;
                st.userName = "Ada";
                st.userEmail = "ada@example.com";
                st.settings.didSignIn = true;
                // A completed sign-in leads to the greeting from wherever it began: from welcome
                // that is a step forward, from the account page it goes back from 6 to 1.
                st.settings.currentStepRaw = 1;
            });
        } else {
            // Matched by type alone. What counts is the message left in the state, and the checks
            // below that neither the step nor the sign-in flag has moved.
            s.receive<Feature::signInFailed>([&](S& st) {
                st.isAuthLoading = false;
                st.error = row.shown;
            });
        }
        finish();
        EXPECT_EQ(storedStep(), row.completes ? 1 : row.from);
        EXPECT_EQ(storedBool("onboardingDidSignIn"), row.completes);
        EXPECT_EQ(spies->all(), std::vector<Call>{row.call});
    }
}

TEST_F(OnboardingTest, AnAppleSignInOnlyMarksLoading) {
    auto& s = make();
    s.send(Feature::signInWithApple{}, [](S& st) { st.isAuthLoading = true; });
    // No signInStarted follows the Apple action, so the completion is sent by hand. It carries
    // neither name nor email and still marks the sign-in and moves on to the greeting.
    s.send(Feature::signInCompleted{std::nullopt, std::nullopt}, [](S& st) {
        st.isAuthLoading = false;
        st.settings.didSignIn = true;
        st.settings.currentStepRaw = 1;
    });
    finish();
    EXPECT_EQ(storedStep(), 1);
}

TEST_F(OnboardingTest, TheObservedAccountIsShownAndASignOutTakesItBack) {
    auto& s = make();
    s.send(Feature::observeAuthState{});
    s.settle();
    AuthState in;
    in.isAuthenticated = true;
    in.userName = "Ada";
    in.userEmail = "ada@example.com";
    spies->feed(0).yield(in);
    // An observed account sets the sign-in flag but leaves the step alone, unlike signInCompleted,
    // which also moves to the greeting.
    s.receive(Feature::authStateUpdated{true, "Ada", "ada@example.com"}, [](S& st) {
        st.userName = "Ada";
        st.userEmail = "ada@example.com";
        st.settings.didSignIn = true;
    });
    s.settle();
    EXPECT_TRUE(storedBool("onboardingDidSignIn"));
    in.userName.reset();
    spies->feed(0).yield(in);
    // Each update replaces the shown account rather than adding to it: a missing name clears the
    // old one, while the email and the sign-in flag stay.
    s.receive(Feature::authStateUpdated{true, std::nullopt, "ada@example.com"},
              [](S& st) { st.userName.reset(); });
    spies->feed(0).yield(AuthState{});  // signed out
    s.receive(Feature::authStateUpdated{false, std::nullopt, std::nullopt}, [](S& st) {
        st.userEmail.reset();
        st.settings.didSignIn = false;
    });
    s.settle();
    EXPECT_FALSE(storedBool("onboardingDidSignIn"));
    finish();
}

TEST_F(OnboardingTest, EachAppearanceReplacesTheAccountObservation) {
    auto& s = make();
    s.send(Feature::observeAuthState{});
    s.settle();
    s.send(Feature::observeAuthState{});
    s.settle();
    // An assertion that stops the test, because feed(0) and feed(1) below are numbered by
    // observation and need both to have started.
    ASSERT_EQ(spies->all().size(), 2u);
    AuthState in;
    in.isAuthenticated = true;
    in.userName = "Ada";
    // The first observation is over: its stream was ended by its consumer's cancellation.
    EXPECT_EQ(spies->feed(0).yield(in),
              rt::AsyncStream<AuthState>::Continuation::YieldResult::terminated);
    spies->feed(1).yield(in);
    s.receive(Feature::authStateUpdated{true, "Ada", std::nullopt}, [](S& st) {
        st.userName = "Ada";
        st.settings.didSignIn = true;
    });
    finish();
}
