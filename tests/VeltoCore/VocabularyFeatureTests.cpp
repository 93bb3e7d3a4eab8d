/*
 * Drives the vocabulary feature through a test store, with a spy gateway that logs its calls and
 * returns lists prepared in answers. An action changes the state at once, and the host's reply
 * arrives later as entriesLoaded, whose list replaces the entries shown. The closure passed to
 * send or receive turns the previous state into the expected one, and a call without a closure
 * expects no change. A reply has to be prepared before the action that asks for it, and replies
 * are received in the order they arrive.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Features/Vocabulary/VocabularyFeature.h"
#include "runtime/TestStore.h"
#include "tests/VeltoCore/FeatureTestSupport.h"

using namespace velto;
using namespace velto::core;
using namespace velto::core::testing;
using Vocabulary = VocabularyFeature;

namespace {

// Sets only the fields the feature's tests look at. The dates keep their default values, so two
// calls with the same arguments describe the same entry.
VocabularyEntryData pair(int n, std::string input, std::optional<std::string> replacement,
                         bool enabled = true) {
    VocabularyEntryData d;
    d.id = uuid(n);
    d.input = std::move(input);
    d.replacement = std::move(replacement);
    d.isEnabled = enabled;
    return d;
}

// Builds the expected rows with the feature's own conversion. What from() does to a field
// therefore has to be checked against a literal, as the first test does for a missing replacement.
std::vector<Vocabulary::VocabularyEntry> shown(const std::vector<VocabularyEntryData>& list) {
    std::vector<Vocabulary::VocabularyEntry> out;
    for (const auto& d : list) out.push_back(Vocabulary::VocabularyEntry::from(d));
    return out;
}

// The framework makes a new fixture for each test, so log and answers start out fresh. They are
// shared pointers so that the spy and the test body work on the same objects.
struct VocabularyFeatureTests : ::testing::Test {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<VocabularyAnswers> answers = std::make_shared<VocabularyAnswers>();
    std::function<void(rt::DependencyValues&)> deps() {
        // The pointers are captured by value, so the returned function does not depend on the
        // fixture object.
        return [log = log, answers = answers](rt::DependencyValues& d) {
            d.set<VocabularyGateway>(spyVocabulary(log, answers));
        };
    }
};

TEST_F(VocabularyFeatureTests, AppearingShowsTheStoredListThenTheSyncedOne) {
    answers->load = {pair(1, "velto", std::nullopt)};
    answers->sync = {pair(1, "velto", std::nullopt), pair(2, "k8s", "Kubernetes")};
    rt::TestStore<Vocabulary> store(Vocabulary::State{}, deps());
    // One action leads to two replies. Loading ends with the first, the stored list, so the second
    // changes only the entries.
    store.send(Vocabulary::onAppear{}, [](auto& s) { s.isLoading = true; });
    store.receive(Vocabulary::entriesLoaded{answers->load}, [&](auto& s) {
        s.entries = shown(answers->load);
        s.isLoading = false;
    });
    store.receive(Vocabulary::entriesLoaded{answers->sync},
                  [&](auto& s) { s.entries = shown(answers->sync); });
    EXPECT_EQ(store.state().entries[0].replacement, "velto");  // no replacement shows the input
    EXPECT_EQ(store.state().entries[0].version, std::nullopt);
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"load", "syncFromCloudIfPossible"}));
}

TEST_F(VocabularyFeatureTests, SubmittingTrimsAndDropsAReplacementEqualToTheInput) {
    struct Case {
        const char* word;
        const char* replacement;
        const char* call;
    };
    // Trimming comes before the comparison: "  velto \n" and " velto " both become "velto", so the
    // replacement is dropped and nil is sent. A replacement of blanks is dropped as well, while "
    // Kubernetes\n" is sent trimmed.
    const Case cases[] = {
        {"  velto \n", " velto ", "addEntry(velto, nil)"},
        {"k8s", "   ", "addEntry(k8s, nil)"},
        {"\tk8s", " Kubernetes\n", "addEntry(k8s, Kubernetes)"},
    };
    // The same reply serves all three rows, so what the user typed is checked through the log
    // alone.
    answers->add = {pair(3, "k8s", "Kubernetes")};
    for (const auto& c : cases) {
        Vocabulary::State start;
        start.isAddingEntry = true;
        start.newWordText = c.word;
        start.newReplacementText = c.replacement;
        rt::TestStore<Vocabulary> store(start, deps());
        // The form closes and empties before the host answers.
        store.send(Vocabulary::submitNewEntryTapped{}, [](auto& s) {
            s.isLoading = true;
            s.isAddingEntry = false;
            s.newWordText.clear();
            s.newReplacementText.clear();
        });
        store.receive(Vocabulary::entriesLoaded{answers->add}, [&](auto& s) {
            s.entries = shown(answers->add);
            s.isLoading = false;
        });
        store.finish();
        // The store is new for each row but the log runs on through the loop, so only its last
        // call belongs to this row.
        EXPECT_EQ(log->calls().back(), c.call);
    }
}

TEST_F(VocabularyFeatureTests, ABlankWordKeepsTheFormAndCallsNothing) {
    Vocabulary::State start;
    start.isAddingEntry = true;
    start.newWordText = " \n ";
    start.newReplacementText = "x";
    rt::TestStore<Vocabulary> store(start, deps());
    // The word trims to nothing, so submitting leaves the form open with its texts and starts no
    // loading. The cancel that follows still finds both fields filled and clears them.
    store.send(Vocabulary::submitNewEntryTapped{});
    store.send(Vocabulary::cancelAddingTapped{}, [](auto& s) {
        s.isAddingEntry = false;
        s.newWordText.clear();
        s.newReplacementText.clear();
    });
    store.send(Vocabulary::startAddingTapped{}, [](auto& s) { s.isAddingEntry = true; });
    store.send(Vocabulary::newWordChanged{"w"}, [](auto& s) { s.newWordText = "w"; });
    store.send(Vocabulary::newReplacementChanged{"r"}, [](auto& s) { s.newReplacementText = "r"; });
    store.finish();
    // None of the five actions sent here reaches the gateway: opening, editing and cancelling the
    // form are local.
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(VocabularyFeatureTests, SwitchingShowsAtOnceAndTheHostsAnswerWins) {
    Vocabulary::State start;
    start.entries = shown({pair(1, "velto", std::nullopt), pair(2, "k8s", "Kubernetes")});
    // The host did not store the change: its list brings the old flag back.
    answers->update = {pair(1, "velto", std::nullopt), pair(2, "k8s", "Kubernetes")};
    rt::TestStore<Vocabulary> store(start, deps());
    // The flag flips before the host answers, and the reply then flips it back, because the
    // received list replaces the local one even where they disagree.
    store.send(Vocabulary::toggleEntry{uuid(1)}, [](auto& s) { s.entries[0].isEnabled = false; });
    store.receive(Vocabulary::entriesLoaded{answers->update},
                  [](auto& s) { s.entries[0].isEnabled = true; });
    store.send(Vocabulary::toggleEntry{uuid(2)}, [](auto& s) { s.entries[1].isEnabled = false; });
    store.receive(Vocabulary::entriesLoaded{answers->update},
                  [](auto& s) { s.entries[1].isEnabled = true; });
    // No entry has this id, so the state stays as it is and no update is sent. The log below holds
    // two calls for three toggles.
    store.send(Vocabulary::toggleEntry{uuid(9)});
    store.finish();
    // The first entry shows its input "velto" as replacement, yet nil is sent. The fallback is for
    // display, and must not be stored as a real replacement. The last argument is the new flag,
    // not the old one.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{
                                "updateEntry(" + idText(uuid(1)) + ", velto, nil, false)",
                                "updateEntry(" + idText(uuid(2)) + ", k8s, Kubernetes, false)"}));
}

TEST_F(VocabularyFeatureTests, DeletingAndClearingEmptyAtOnce) {
    Vocabulary::State start;
    start.entries = shown({pair(1, "a", std::nullopt), pair(2, "b", std::nullopt)});
    answers->remove = {pair(2, "b", std::nullopt)};
    answers->clear = {pair(7, "kept by the host", std::nullopt)};
    rt::TestStore<Vocabulary> store(start, deps());
    store.send(Vocabulary::deleteEntry{uuid(1)},
               [](auto& s) { s.entries.erase(s.entries.begin()); });
    // The host's list holds just "b", which is what the local removal already left, so the reply
    // changes nothing.
    store.receive(Vocabulary::entriesLoaded{answers->remove});
    store.send(Vocabulary::deleteEntry{uuid(9)});  // unknown: nothing local, still asked
    store.receive(Vocabulary::entriesLoaded{answers->remove});
    // The list is emptied at once, and the reply then brings back the one entry the host still
    // has. An empty list on screen is provisional until that answer arrives.
    store.send(Vocabulary::clearAllTapped{}, [](auto& s) { s.entries.clear(); });
    store.receive(Vocabulary::entriesLoaded{answers->clear},
                  [&](auto& s) { s.entries = shown(answers->clear); });
    // The unknown id 9 appears here although it matched no row: unlike a toggle, a delete is
    // passed on without a local match.
    EXPECT_EQ(log->calls(),
              (std::vector<std::string>{"deleteEntry(" + idText(uuid(1)) + ")",
                                        "deleteEntry(" + idText(uuid(9)) + ")", "clearAll"}));
}

}  // namespace
