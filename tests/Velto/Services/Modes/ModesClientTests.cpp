/*
 * Exercises the mode and vocabulary clients through the real services: calls pass through closures
 * to the managers and queues held by ModesServices, over a test store. Most checks read the result
 * back twice, once as stored data and once as the pending operation count, so a refused change
 * must leave both as they were. Mode failures surface as thrown errors compared by their text,
 * while vocabulary failures come back as empty, false or zero results. The last test does without
 * the fixture and covers clients that are unset or built from their test and preview values.
 */
#include <gtest/gtest.h>

#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/ModesServices.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Json.h"
#include "tests/Velto/Services/Modes/ModesTestSupport.h"

namespace velto {
namespace {

using core::CreateModeParams;
using core::UpdateModeParams;

// The clients over the services the application installs, on one store file, offline so that
// queued operations stay queued.
class ClientTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared and each uses earlier ones: the
    // container opens from the store, make() needs the container, and the clients' closures read
    // services. Keep this order when adding members.
    testing::ModesStore store;
    platform::persistence::ModelContainer container = store.open();
    // Declared ahead of services so that it already holds false if the connection closure runs
    // while services is being built.
    bool online = false;
    std::shared_ptr<ModesServices> services = make();
    // The closures look services up at each call through the captured fixture, so the client holds
    // no manager or queue of its own.
    CustomModeClient modes = CustomModeClient::forManager(
        [this] { return services->customModes(); }, [this] { return services->customModeQueue(); },
        [this] { services->customModeScheduler().scheduleDebouncedSync(); });
    VocabularyClient vocab = VocabularyClient::forManager(
        [this] { return services->vocabulary(); }, [this] { return services->vocabularyQueue(); },
        [this] { services->vocabularyScheduler().scheduleDebouncedSync(); });

    std::shared_ptr<ModesServices> make() {
        ModesServices::Options o;
        o.executor = &store.executor;
        o.isConnected = [this] { return online; };
        // The callback is dropped and an empty handle returned, so changing online would notify
        // nobody.
        o.addConnectionObserver = [](std::function<void()>) { return std::shared_ptr<void>(); };
        o.defaults = platform::UserDefaults::inMemory();
        return std::make_shared<ModesServices>(container, o);
    }
    core::CustomModeData create(const std::string& name) {
        CreateModeParams p;
        p.name = name;
        p.prompt = "Rewrite";
        return modes.createMode(p);
    }
    // Turns a thrown rt::Error into its text. A call that does not throw gives "no error", which
    // shows up as a readable mismatch; an exception of another type passes through and fails the
    // test.
    template <class F>
    std::string errorText(F&& f) {
        try {
            f();
        } catch (const rt::Error& e) {
            return e.description();
        }
        return "no error";
    }
};

TEST_F(ClientTest, CreateModeStoresSparkleIconAndHonoursTheLimitAndNames) {
    const auto first = create("Mail");
    // The params carry no icon, so the name comes from the create path. The fetch that follows
    // shows it was stored and not only placed in the returned data.
    EXPECT_EQ(first.icon, std::optional<std::string>("sparkle"));
    EXPECT_EQ(modes.fetchMode(first.id)->icon, std::optional<std::string>("sparkle"));
    EXPECT_EQ(modes.pendingSyncCount(), 1);
    // Names are compared trimmed and without regard to case, so this collides with "Mail".
    EXPECT_EQ(errorText([&] { create("  mAIL "); }), "A mode with this name already exists.");
    // Adds "Mode 1" to "Mode 8"; with "Mail" that makes nine, one below the limit.
    for (int i = 1; i < 9; ++i) create("Mode " + std::to_string(i));
    EXPECT_EQ(modes.modeCount(), 9);
    EXPECT_TRUE(modes.canCreateMode());
    create("Mode 9");
    EXPECT_FALSE(modes.canCreateMode());
    EXPECT_EQ(errorText([&] { create("Mode 10"); }),
              "You've reached the maximum of 10 custom modes.");
    EXPECT_EQ(modes.fetchModes().size(), 10u);
    // One create per stored mode: neither the duplicate nor the eleventh mode left an operation
    // behind.
    EXPECT_EQ(modes.pendingSyncCount(), 10);
}

TEST_F(ClientTest, UpdateModeForwardsOnlyGivenFieldsAndRefusesUnknownIds) {
    CreateModeParams p;
    p.name = "Notes";
    p.prompt = "Summarise";
    p.icon = "note";
    p.vocabulary = {{rt::Uuid::random(), "asap", "as soon as possible"}};
    const auto mode = modes.createMode(p);

    // An unknown id is an error here and must queue nothing, so the count stays at the single
    // create.
    EXPECT_EQ(errorText([&] { modes.updateMode(rt::Uuid::random(), {}); }),
              "Custom mode not found");
    EXPECT_EQ(modes.pendingSyncCount(), 1);

    UpdateModeParams rename;
    rename.name = "Minutes";
    modes.updateMode(mode.id, rename);  // vocabulary absent: kept
    // Read through the manager because the stored record holds the client's prompt as its
    // instructions.
    auto stored = services->customModes()->fetchMode(mode.id);
    EXPECT_EQ(stored->name(), "Minutes");
    EXPECT_EQ(stored->instructions(), "Summarise");
    EXPECT_EQ(stored->vocabulary().size(), 1u);

    // The mode's own language reaches its data, as the editor reads it; "" returns it to the
    // global settings.
    UpdateModeParams language;
    language.language = "fr";
    language.translateTo = "de";
    modes.updateMode(mode.id, language);
    EXPECT_EQ(modes.fetchMode(mode.id)->language, std::optional<std::string>("fr"));
    EXPECT_EQ(modes.fetchMode(mode.id)->translateTo, std::optional<std::string>("de"));
    language.language = language.translateTo = "";
    modes.updateMode(mode.id, language);
    EXPECT_EQ(modes.fetchMode(mode.id)->language, std::nullopt);

    UpdateModeParams clear;
    // An empty list that is present differs from an absent one: it replaces the stored vocabulary
    // with nothing, whereas the rename above kept it.
    clear.vocabulary = std::vector<core::ModeVocabularyEntryData>{};
    modes.updateMode(mode.id, clear);
    EXPECT_TRUE(services->customModes()->fetchMode(mode.id)->vocabulary().empty());
    // Create then updates: one operation for the mode.
    EXPECT_EQ(modes.pendingSyncCount(), 1);

    EXPECT_EQ(errorText([&] { modes.deleteMode(rt::Uuid::random()); }), "Custom mode not found");
    modes.deleteMode(mode.id);
    EXPECT_FALSE(modes.fetchMode(mode.id));
    EXPECT_EQ(modes.pendingSyncCount(), 0);  // created and deleted offline: nothing to send
}

// The mode's data carries its stored vocabulary, as the editor lists it: from the mode created,
// the modes fetched and after an update that replaces it; an unsaved mode's is the one asked for.
TEST_F(ClientTest, ModeDataCarriesTheStoredVocabulary) {
    // One pair has a replacement and the other leaves it out, so both shapes make the round trip.
    // Comparing whole vectors also catches a change of order.
    const std::vector<core::ModeVocabularyEntryData> pairs{
        {rt::Uuid::random(), "asap", "as soon as possible"}, {rt::Uuid::random(), "Velto", {}}};
    CreateModeParams p;
    p.name = "Notes";
    p.prompt = "Summarise";
    p.vocabulary = pairs;
    const auto mode = modes.createMode(p);
    EXPECT_EQ(mode.vocabulary, pairs);
    EXPECT_EQ(modes.fetchMode(mode.id)->vocabulary, pairs);
    EXPECT_EQ(modes.fetchModes().at(0).vocabulary, pairs);
    EXPECT_EQ(CustomModeClient::unsavedMode(p).vocabulary, pairs);

    UpdateModeParams update;
    // Keeps only the second pair, so a result of two entries would mean the update was merged
    // instead of replacing the list.
    update.vocabulary = std::vector<core::ModeVocabularyEntryData>{pairs[1]};
    modes.updateMode(mode.id, update);
    EXPECT_EQ(modes.fetchMode(mode.id)->vocabulary, *update.vocabulary);
}

TEST_F(ClientTest, LookupByTextAndReorder) {
    const auto a = create("A");
    const auto b = create("B");
    // Text that does not parse as a UUID gives an empty result and does not throw.
    EXPECT_FALSE(modes.fetchModeByModeId("not-a-uuid"));
    EXPECT_EQ(modes.fetchModeByModeId(b.id.uuidString())->name, "B");

    // One unknown id refuses the whole reorder. B stands first in the request, yet A is still
    // first afterwards, so no part of it was applied.
    EXPECT_FALSE(modes.reorderModes({b.id, rt::Uuid::random(), a.id}));
    EXPECT_EQ(modes.fetchModes().front().id, a.id);
    // An empty list counts as success, unlike a list with an unknown id.
    EXPECT_TRUE(modes.reorderModes({}));
    EXPECT_TRUE(modes.reorderModes({b.id, a.id}));
    EXPECT_EQ(modes.fetchModes().front().id, b.id);
    const auto enabled = modes.fetchEnabledModes();
    EXPECT_EQ(enabled.size(), 2u);
}

TEST_F(ClientTest, ReorderRefusedByAFullQueueReportsFalseAndKeepsTheOrder) {
    const auto a = create("A");
    const auto b = create("B");
    auto queue = services->customModeQueue();
    // Starts at the current count because the two creates already take up places. Each filler
    // delete has its own random id, so it adds an operation instead of merging with another.
    for (std::size_t i = queue->count(); i < CustomModeOperationQueue::maxOperations; ++i)
        queue->enqueue(PendingCustomModeOperation::delete_(rt::Uuid::random(), store.now()));
    // The client reports the full queue as false here, where the manager's other mode changes
    // throw.
    EXPECT_FALSE(modes.reorderModes({b.id, a.id}));
    EXPECT_EQ(modes.fetchModes().front().id, a.id);
}

TEST_F(ClientTest, VocabularyAddRefusalsComeBackAsNothing) {
    ASSERT_TRUE(vocab.addEntry("Kubernetes", "K8s"));
    // Equal to "Kubernetes" once trimmed and compared without case.
    EXPECT_FALSE(vocab.addEntry("  kubernetes ", std::nullopt));
    EXPECT_FALSE(vocab.addEntry("   ", std::nullopt));
    // A replacement of only spaces does not refuse the entry; it is stored as having none.
    const auto blank = vocab.addEntry("gRPC", std::string("   "));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->replacement, std::nullopt);
    EXPECT_EQ(vocab.fetchEntries().size(), 2u);

    auto queue = services->vocabularyQueue();
    // The two accepted entries are already queued, so 98 deletes bring the queue to its limit of
    // 100.
    for (std::size_t i = queue->count(); i < VocabularyOperationQueue::maxOperations; ++i)
        queue->enqueue(PendingVocabularyOperation::delete_(rt::Uuid::random(), store.now()));
    EXPECT_FALSE(vocab.addEntry("Postgres", std::nullopt));
    EXPECT_EQ(vocab.pendingSyncCount(), 100);
}

TEST_F(ClientTest, VocabularyUpdateAndDeleteReportWhetherTheEntryExisted) {
    const auto e = *vocab.addEntry("teh", "the");
    // The result tells whether the entry was found. The count of 1 is the create from addEntry, so
    // the failed update queued nothing.
    EXPECT_FALSE(vocab.updateEntry(rt::Uuid::random(), "x", std::nullopt, std::nullopt));
    EXPECT_EQ(vocab.pendingSyncCount(), 1);
    // Absent arguments leave the stored values alone, and the call still reports true because the
    // entry exists.
    EXPECT_TRUE(vocab.updateEntry(e.id, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(vocab.fetchEntry(e.id)->replacement, std::optional<std::string>("the"));
    // An empty replacement clears the stored one, while an absent one, as in the call before,
    // keeps it.
    EXPECT_TRUE(vocab.updateEntry(e.id, std::nullopt, std::string(""), false));
    EXPECT_EQ(vocab.fetchEntry(e.id)->replacement, std::nullopt);
    EXPECT_TRUE(vocab.fetchEnabledEntries().empty());

    const auto other = *vocab.addEntry("recieve", "receive");
    // False when no id matches, be it an empty list or an unknown id. One known id is enough for
    // true, and the unknown one beside it is ignored.
    EXPECT_FALSE(vocab.deleteEntries({}));
    EXPECT_FALSE(vocab.deleteEntries({rt::Uuid::random()}));
    EXPECT_TRUE(vocab.deleteEntries({other.id, rt::Uuid::random()}));
    EXPECT_FALSE(vocab.fetchEntry(other.id));
    EXPECT_FALSE(vocab.deleteEntry(other.id));
    EXPECT_TRUE(vocab.deleteEntry(e.id));
    EXPECT_TRUE(vocab.fetchEntries().empty());
}

TEST_F(ClientTest, VocabularyExportImportRoundTripQueuesTheImportedEntries) {
    vocab.addEntry("alpha", "Alpha");
    vocab.addEntry("beta", std::nullopt);
    const auto exported = vocab.exportEntries();
    ASSERT_TRUE(exported);

    // A second store with its own services, so the imported entries cannot be mistaken for the
    // exported ones.
    testing::ModesStore otherStore;
    auto otherContainer = otherStore.open();
    ModesServices::Options o;
    o.executor = &otherStore.executor;
    o.isConnected = [] { return false; };
    o.addConnectionObserver = [](std::function<void()>) { return std::shared_ptr<void>(); };
    o.defaults = platform::UserDefaults::inMemory();
    auto other = std::make_shared<ModesServices>(otherContainer, o);
    // The closures hold shared copies of the services and so keep them alive. The sync closure
    // does nothing, leaving the queue count as the trace of an import.
    auto otherClient =
        VocabularyClient::forManager([other] { return other->vocabulary(); },
                                     [other] { return other->vocabularyQueue(); }, [] {});
    // The second text is valid JSON but an object, not the array an import needs, so it adds
    // nothing either.
    for (const char* bad : {"not json", "{\"input\":\"x\"}"})
        EXPECT_EQ(otherClient.importEntries(bad), 0) << bad;
    EXPECT_EQ(otherClient.importEntries(*exported), 2);
    const auto entries = otherClient.fetchEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].input, "alpha");
    EXPECT_EQ(entries[0].replacement, std::optional<std::string>("Alpha"));
    EXPECT_EQ(entries[1].replacement, std::nullopt);
    // One operation per imported entry; the two rejected texts added none.
    EXPECT_EQ(otherClient.pendingSyncCount(), 2);
}

TEST(ModesClientValues, UnsetMembersReportAndTestValuesStoreNothing) {
    std::vector<std::string> issues;
    // Collects reported issues in the vector for as long as the reporter is in scope. The vector
    // is declared first so that it outlives the reporter that writes to it.
    rt::ScopedIssueReporter reporter(
        [&](const std::string& m, const std::source_location&) { issues.push_back(m); });
    CustomModeClient unset;
    EXPECT_TRUE(unset.fetchModes().empty());
    EXPECT_FALSE(unset.canCreateMode());
    try {
        // The unset calls above could fall back to an empty list or false after reporting; this
        // one reports and then throws.
        unset.createMode({});
        ADD_FAILURE() << "no error";
    } catch (const CustomModeClientError& e) {
        EXPECT_EQ(e.description(), "Operation not implemented");
    }
    VocabularyClient unsetVocab;
    EXPECT_EQ(unsetVocab.exportEntries(), std::nullopt);
    EXPECT_EQ(issues,
              (std::vector<std::string>{"Unimplemented: 'CustomModeClient.fetchModes'",
                                        "Unimplemented: 'CustomModeClient.canCreateMode'",
                                        "Unimplemented: 'CustomModeClient.createMode'",
                                        "Unimplemented: 'VocabularyClient.exportEntries'"}));
    // Emptied so that the final check speaks only for the test and preview values.
    issues.clear();

    auto test = CustomModeClient::testValue();
    CreateModeParams p;
    p.name = "X";
    const auto made = test.createMode(p);
    // The test value does not fill in the "sparkle" icon that the real create path gives.
    EXPECT_EQ(made.icon, std::nullopt);
    EXPECT_TRUE(made.isEnabled);
    EXPECT_TRUE(test.canCreateMode());
    auto testVocab = VocabularyClient::testValue();
    EXPECT_EQ(testVocab.exportEntries(), std::optional<std::string>("[]"));
    // The input comes back untrimmed, so the test value does not apply the manager's clean-up.
    EXPECT_EQ(testVocab.addEntry(" a ", std::nullopt)->input, " a ");

    auto preview = CustomModeClient::previewValue();
    EXPECT_EQ(preview.fetchEnabledModes().size(), 2u);
    // The text is not valid JSON, yet three entries are reported: the preview does not parse it.
    EXPECT_EQ(VocabularyClient::previewValue().importEntries("anything"), 3);
    EXPECT_TRUE(issues.empty());
}

}  // namespace
}  // namespace velto
