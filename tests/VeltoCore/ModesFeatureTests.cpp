/*
 * Exercises the modes feature, first through its static helpers and then through a test store that
 * sends actions and checks state changes and follow-up actions. The gateway to the host is
 * replaced by a spy that writes calls to a shared log and takes its replies from a shared answers
 * object. Tests therefore fill in the answers before sending an action and read the log at the
 * end. Expected states are mostly built by one helper that puts custom rows behind the built-in
 * ones.
 */
#include <gtest/gtest.h>

#include "VeltoCore/Features/Modes/ModesFeature.h"
#include "runtime/TestStore.h"
#include "runtime/Text.h"
#include "tests/VeltoCore/FeatureTestSupport.h"

using namespace velto;
using namespace velto::core;
using namespace velto::core::testing;
using Modes = ModesFeature;

namespace {

CustomModeData custom(int n, std::string name, std::optional<std::string> icon = std::nullopt,
                      bool enabled = true) {
    CustomModeData m;
    m.id = uuid(n);
    m.name = std::move(name);
    // Reads m.name, because the parameter name has already been moved from.
    m.prompt = "Prompt of " + m.name;
    m.icon = std::move(icon);
    m.isEnabled = enabled;
    return m;
}

// Rows and selection use the lower-case UUID text, so expectations go through this helper and not
// through uuidString directly.
std::string lowerId(int n) {
    return rt::text::lowercased(uuid(n).uuidString());
}

// Built-in rows take indexes 0 to 5 and custom rows follow from 6 in the given order. Tests that
// index modes directly depend on this layout.
Modes::State loaded(std::vector<CustomModeData> modes) {
    Modes::State s;
    s.modes = Modes::builtInModes();
    for (const auto& m : modes) s.modes.push_back(Modes::TranscriptionMode::from(m));
    return s;
}

TEST(ModesFeatureValues, BuiltInTableAndCustomRows) {
    const auto& rows = Modes::builtInModes();
    // Must stop the test on a mismatch, because rows up to index 5 are read below.
    ASSERT_EQ(rows.size(), 6u);
    std::vector<std::string> ids;
    for (const auto& r : rows) {
        ids.push_back(r.id);
        EXPECT_TRUE(r.isEnabled);
        EXPECT_FALSE(r.isCustom);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"off", "auto", "notes", "email", "chat", "code"}));
    EXPECT_EQ(rows[0].prompt, std::nullopt);
    EXPECT_EQ(rows[0].icon, NucleoIcon::microphone);
    EXPECT_EQ(rows[5].icon, NucleoIcon::bracketsCurly);
    EXPECT_EQ(rows[2].prompt, std::optional<std::string>("Format this as clear notes"));

    auto row = Modes::TranscriptionMode::from(custom(7, "Legal", "book", false));
    EXPECT_EQ(row.id, lowerId(7));
    EXPECT_EQ(row.description, "Prompt of Legal");
    EXPECT_EQ(row.prompt, std::optional<std::string>("Prompt of Legal"));
    EXPECT_EQ(row.icon, NucleoIcon::book);
    EXPECT_FALSE(row.isEnabled);
    EXPECT_TRUE(row.isCustom);
}

// Texts without a match, such as "star", fall back to sparkle, just like an absent icon. "
// settings " lands there too because its blanks are kept, while "Settings" matches after
// lower-casing.
TEST(ModesFeatureValues, IconTextsAreLowerCasedButNotTrimmed) {
    const std::pair<std::optional<std::string>, NucleoIcon> cases[] = {
        {std::nullopt, NucleoIcon::sparkle},
        {"Settings", NucleoIcon::gear},
        {" settings ", NucleoIcon::sparkle},
        {"star", NucleoIcon::sparkle},
        {"CHAT_BUBBLE", NucleoIcon::chatBubble},
        {"brackets", NucleoIcon::bracketsCurly},
        {"Mail", NucleoIcon::envelope},
        {"file", NucleoIcon::fileContent},
        {"tag", NucleoIcon::tag},
        {"book", NucleoIcon::book},
    };
    for (const auto& [icon, expected] : cases)
        EXPECT_EQ(Modes::iconForCustomMode(icon), expected) << icon.value_or("nil");
}

// Taken names are passed in lower case, and the lowest free number wins: with only "custom 2"
// taken, the result is "Custom 1", not "Custom 3".
TEST(ModesFeatureValues, NewNamesSkipTakenCustomNamesOnly) {
    EXPECT_EQ(Modes::uniqueCustomModeName({}), "Custom 1");
    EXPECT_EQ(Modes::uniqueCustomModeName({"custom 1", "custom 2"}), "Custom 3");
    EXPECT_EQ(Modes::uniqueCustomModeName({"custom 2"}), "Custom 1");
}

struct ModesFeatureTests : ::testing::Test {
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<ModesAnswers> answers = std::make_shared<ModesAnswers>();
    std::function<void(rt::DependencyValues&)> deps() {
        // Captures copies of the shared pointers, so the spy and the test body work on the same
        // log and answers, and the closure does not depend on the fixture.
        return [log = log, answers = answers](rt::DependencyValues& d) {
            d.set<ModesGateway>(spyModes(log, answers));
        };
    }
};

TEST_F(ModesFeatureTests, AppearingShowsBuiltInsUntilTheHostAnswers) {
    answers->sync = {custom(1, "Legal")};
    // Starts with an outdated custom row to show that appearing drops it at once, before the
    // host's list arrives.
    rt::TestStore<Modes> store(loaded({custom(9, "Old")}), deps());
    store.send(Modes::onAppear{}, [](auto& s) {
        s.isLoading = true;
        s.modes = Modes::builtInModes();
    });
    store.receive(Modes::modesLoaded{answers->sync},
                  [](auto& s) { s = loaded({custom(1, "Legal")}); });
    // An empty answer still leaves the built-in rows; the host's list replaces the custom rows
    // only.
    store.send(Modes::modesLoaded{{}}, [](auto& s) { s.modes = Modes::builtInModes(); });
}

TEST_F(ModesFeatureTests, SelectingParsesTheIdAndNeedsAListedCustomRow) {
    rt::TestStore<Modes> store(loaded({custom(1, "Legal", std::nullopt, false)}), deps());
    store.send(Modes::modeSelected{"  Email \n"}, [](auto& s) { s.selectedModeId = "email"; });
    // Blank text parses to no id, so the earlier selection of "email" is expected to stay.
    store.send(Modes::modeSelected{" "});
    store.send(Modes::modeSelected{lowerId(2)});  // not in the list
    // An upper-case UUID selects the lower-case id, even while the mode is switched off.
    store.send(Modes::modeSelected{uuid(1).uuidString()},
               [](auto& s) { s.selectedModeId = lowerId(1); });
    store.finish();
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(ModesFeatureTests, CreatingRequestsAFreeNameAndSelectsTheResult) {
    answers->created = custom(3, "Custom 3", "sparkle");
    // "Custom 1" and "custom 2" are both taken, since letter case is ignored, so the request asks
    // for "Custom 3".
    rt::TestStore<Modes> store(
        loaded({custom(1, "Custom 1"), custom(2, "custom 2"), custom(4, "Notes")}), deps());
    store.send(Modes::createModeTapped{});
    // The new row appears only with this follow-up action, which carries the mode the host
    // returned.
    store.receive(Modes::customModeCreated{*answers->created}, [](auto& s) {
        s.modes.push_back(Modes::TranscriptionMode::from(custom(3, "Custom 3", "sparkle")));
        s.selectedModeId = lowerId(3);
    });
    EXPECT_EQ(log->calls(), std::vector<std::string>{
                                "createCustomMode(Custom 3, Format this transcription clearly "
                                "and naturally., sparkle)"});
}

// No created mode is put into the answers, so no follow-up action arrives, the state stays as it
// was, and the log shows only the request.
TEST_F(ModesFeatureTests, AFailedCreationShowsNothing) {
    rt::TestStore<Modes> store(loaded({custom(4, "Notes")}), deps());
    store.send(Modes::createModeTapped{});
    store.finish();
    EXPECT_EQ(log->calls(), std::vector<std::string>{
                                "createCustomMode(Custom 1, Format this transcription clearly "
                                "and naturally., sparkle)"});
}

// The old row with the same id is removed before the new one is appended, so A, B turns into B, A
// again and no id is listed twice.
TEST_F(ModesFeatureTests, ACreatedModeAlreadyListedMovesToTheEnd) {
    rt::TestStore<Modes> store(loaded({custom(1, "A"), custom(2, "B")}), deps());
    auto renamed = custom(1, "A again");
    store.send(Modes::customModeCreated{renamed}, [&](auto& s) {
        s = loaded({custom(2, "B"), renamed});
        s.selectedModeId = lowerId(1);
    });
}

TEST_F(ModesFeatureTests, DeletingAndSwitchingTouchOnlyCustomRows) {
    auto start = loaded({custom(1, "A"), custom(2, "B")});
    start.selectedModeId = lowerId(1);
    rt::TestStore<Modes> store(start, deps());
    // Built-in rows ignore both actions: no state change is expected, and neither call shows up in
    // the log below.
    store.send(Modes::deleteMode{"notes"});
    store.send(Modes::toggleAIMode{"notes"});
    // Index 7 is the second custom row: six built-in rows, then A at 6 and B at 7.
    store.send(Modes::toggleAIMode{lowerId(2)}, [](auto& s) { s.modes[7].isEnabled = false; });
    store.send(Modes::toggleAIMode{lowerId(2)}, [](auto& s) { s.modes[7].isEnabled = true; });
    store.send(Modes::deleteMode{lowerId(2)},
               [](auto& s) { s.modes.pop_back(); });  // selection stays
    // Deleting the selected mode moves the selection to "notes", so it never points to a removed
    // row here.
    store.send(Modes::deleteMode{lowerId(1)}, [](auto& s) {
        s.modes.pop_back();
        s.selectedModeId = "notes";
    });
    store.finish();
    auto calls = log->calls();
    // Sorted so that the check does not depend on the order in which the separate effects reached
    // the log.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"deleteCustomMode(" + idText(uuid(1)) + ")",
                                        "deleteCustomMode(" + idText(uuid(2)) + ")",
                                        "setCustomModeEnabled(" + idText(uuid(2)) + ", false)",
                                        "setCustomModeEnabled(" + idText(uuid(2)) + ", true)"}));
}

// The host is addressed by UUID, and this id does not parse as one. Deleting still removes the
// row, switching changes nothing, and no call is logged.
TEST_F(ModesFeatureTests, ACustomRowWhoseIdIsNoUuidIsRemovedLocallyOnly) {
    Modes::State start = loaded({});
    auto odd = Modes::TranscriptionMode::from(custom(1, "Odd"));
    odd.id = "not-a-uuid";
    start.modes.push_back(odd);
    rt::TestStore<Modes> store(start, deps());
    store.send(Modes::toggleAIMode{"not-a-uuid"});
    store.send(Modes::deleteMode{"not-a-uuid"}, [](auto& s) { s.modes.pop_back(); });
    store.finish();
    EXPECT_TRUE(log->calls().empty());
}

}  // namespace
