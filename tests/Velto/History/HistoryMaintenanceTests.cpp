// Rows that share an id (preference order, folding), deduplication and the legacy model ids.
#include <gtest/gtest.h>

#include "HistoryTestSupport.h"

using namespace velto;
using namespace velto::testing;
using core::HistorySortOrder;
using K = TranscriptionHistoryItem::Keys;

namespace {

HistoryItemPtr row(const rt::Uuid& id, std::string text, double lastModified,
                   double timestamp = 1) {
    auto r = std::make_shared<TranscriptionHistoryItem>();
    r->set(K::id, id);
    r->set(K::text, std::move(text));
    r->set(K::timestamp, rt::Date::fromTimeIntervalSince1970(timestamp));
    r->set(K::lastModified, rt::Date::fromTimeIntervalSince1970(lastModified));
    r->set(K::modelName, "Parakeet V2");
    r->set(K::modelProvider, "parakeet");
    r->set(K::isSynced, true);
    return r;
}

const std::string placeholder(TranscriptionHistoryItem::placeholderText);

}  // namespace

class HistoryMaintenanceTest : public ::testing::Test {
protected:
    HistoryFixture f;
    HistoryManager& m() { return *f.manager; }
    void store(std::initializer_list<HistoryItemPtr> rows) {
        for (auto& r : rows) m().modelContext().insert(r);
        m().modelContext().save();
    }
};

TEST_F(HistoryMaintenanceTest, PreferenceOrderScoresContentThenRecencyThenTime) {
    auto id = rt::Uuid::random();
    auto withAudio = row(id, "text", 1);
    withAudio->set(K::audioFilePath, std::string("a.wav"));
    auto rich = row(id, placeholder, 9);
    rich->set(K::segmentsData, TranscriptionHistoryItem::Data{'[', ']'});
    rich->set(K::diagnosticsData, TranscriptionHistoryItem::Data{'{', '}'});
    rich->set(K::isFavorite, true);
    EXPECT_EQ(HistoryManager::historyRowScore(*rich), 25);
    EXPECT_GE(HistoryManager::historyRowScore(*withAudio), 96);
    EXPECT_TRUE(HistoryManager::isPreferredRow(*withAudio, *rich));

    auto a = row(id, "x", 5, 1), b = row(id, "x", 4, 9), c = row(id, "x", 5, 2);
    EXPECT_TRUE(HistoryManager::isPreferredRow(*a, *b));
    EXPECT_TRUE(HistoryManager::isPreferredRow(*c, *a));
    auto unsynced = row(id, "x", 5, 1);
    unsynced->set(K::isSynced, false);
    EXPECT_EQ(HistoryManager::historyRowScore(*unsynced), HistoryManager::historyRowScore(*a) + 2);
}

TEST_F(HistoryMaintenanceTest, FoldingCarriesOverWhatTheSurvivorLacks) {
    auto id = rt::Uuid::random();
    auto target = row(id, placeholder, 10);
    target->set(K::duration, 2.0);
    target->setTags({"b", "z"}, rt::Date::fromTimeIntervalSince1970(10));
    target->setDiarizationState(DiarizationStatus::pending);
    target->set(K::diarizationJobId, std::string("job"));
    auto source = row(id, "real text", 50);
    source->set(K::audioFilePath, std::string("s.wav"));
    source->set(K::duration, 7.0);
    source->set(K::isSynced, false);
    source->set(K::wasEdited, true);
    source->setTags({"a", "b"}, rt::Date::fromTimeIntervalSince1970(50));
    source->setDiarizationState(DiarizationStatus::failed);
    source->set(K::diarizationErrorMessage, std::string("no speakers"));
    f.now = rt::Date::fromTimeIntervalSince1970(30);

    m().foldDuplicateRow(*source, *target);
    EXPECT_EQ(target->text(), "real text");
    EXPECT_EQ(target->audioFilePath(), "s.wav");
    EXPECT_EQ(target->duration(), 7.0);
    EXPECT_TRUE(target->get(K::wasEdited));
    EXPECT_EQ(target->tags(), (std::vector<std::string>{"a", "b", "z"}));
    EXPECT_FALSE(target->isSynced());
    EXPECT_EQ(target->lastModified().timeIntervalSince1970(), 50);
    EXPECT_EQ(target->diarizationState(), DiarizationStatus::failed);
    EXPECT_EQ(target->get(K::diarizationErrorMessage), "no speakers");
    EXPECT_FALSE(target->get(K::diarizationJobId));

    // A placeholder source changes no text; a ready target keeps its labels.
    auto ready = row(id, "kept", 1);
    ready->setDiarizedUtterances(std::vector<core::DiarizedUtterance>{},
                                 rt::Date::fromTimeIntervalSince1970(1));
    m().foldDuplicateRow(*row(id, placeholder, 1), *ready);
    m().foldDuplicateRow(*source, *ready);
    EXPECT_EQ(ready->text(), "kept");
    EXPECT_EQ(ready->diarizationState(), DiarizationStatus::ready);
}

TEST_F(HistoryMaintenanceTest, DeduplicationKeepsThePreferredRowWithTheOthersFoldedIn) {
    auto id = rt::Uuid::random();
    auto server = row(id, placeholder, 30);
    server->setTags({"cloud"}, rt::Date::fromTimeIntervalSince1970(30));
    auto textOnly = row(id, "text only", 20);
    textOnly->set(K::audioFilePath, std::optional<std::string>());
    textOnly->setTags({"mine"}, rt::Date::fromTimeIntervalSince1970(20));
    auto withAudio = row(id, "text and audio", 10);
    withAudio->set(K::audioFilePath, f.recording("kept.wav"));
    auto twinId = rt::Uuid::random();
    auto twinA = row(twinId, "same", 5), twinB = row(twinId, "same", 6);
    twinA->set(K::audioFilePath, f.recording("shared.wav"));
    twinB->set(K::audioFilePath, std::string("shared.wav"));
    store({server, textOnly, withAudio, twinA, twinB, row(rt::Uuid::random(), "single", 1)});

    EXPECT_EQ(m().deduplicateHistoryItems(), 3u);
    f.reopen();
    auto rows = m().fetchItemsMatchingID(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->text(), "text and audio");
    EXPECT_EQ(rows[0]->tags(), (std::vector<std::string>{"cloud", "mine"}));
    EXPECT_TRUE(rows[0]->isSynced());
    EXPECT_EQ(rows[0]->lastModified().timeIntervalSince1970(), 30);
    EXPECT_TRUE(f.recordingExists("kept.wav"));
    auto twins = m().fetchItemsMatchingID(twinId);
    ASSERT_EQ(twins.size(), 1u);
    EXPECT_EQ(twins[0]->lastModified().timeIntervalSince1970(), 6);
    EXPECT_TRUE(f.recordingExists("shared.wav"));
    EXPECT_EQ(m().deduplicateHistoryItems(), 0u);
}

TEST_F(HistoryMaintenanceTest, SavingOverRowsThatShareAnIdLeavesOneAndDropsTheLosersRecordings) {
    auto id = rt::Uuid::random();
    auto best = row(id, "best", 10);
    best->set(K::audioFilePath, f.recording("best.wav"));
    best->setSegments(std::vector<core::TranscriptionSegment>{},
                      rt::Date::fromTimeIntervalSince1970(10));
    auto loser = row(id, "loser", 20);
    loser->set(K::audioFilePath, f.recording("loser.wav"));
    store({best, loser, row(id, placeholder, 30)});

    m().saveTranscription(request("new text", id));
    f.reopen();
    auto rows = m().fetchItemsMatchingID(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->text(), "new text");
    EXPECT_EQ(rows[0]->audioFilePath(), "best.wav");
    EXPECT_TRUE(f.recordingExists("best.wav"));
    EXPECT_FALSE(f.recordingExists("loser.wav"));
}

TEST_F(HistoryMaintenanceTest, LegacyModelIdsBecomeCanonical) {
    auto o = f.options();
    o.cloudModels = [] {
        return std::vector<HistoryManager::CatalogueModel>{{"nova-3", "nova", "Nova Three"}};
    };
    f.manager = HistoryManager::make(f.storeFile(), o);
    struct Case {
        const char* what;
        std::optional<std::string> modelId;
        std::string provider, modelName;
        std::string expectedId, expectedProvider;
    } cases[] = {
        {"bare local id", "parakeet-tdt-0.6b-v2", "parakeet", "x", "local/parakeet-tdt-0.6b-v2",
         "parakeet"},
        {"cloud display name", std::nullopt, "cloud", "Nova Three", "cloud/nova-3", "cloud"},
        {"unknown local name", std::nullopt, "parakeet", "Mystery", "local/parakeet-tdt-0.6b-v2",
         "parakeet"},
        {"nothing known", std::nullopt, "", "", "local/parakeet-tdt-0.6b-v2", "parakeet"},
    };
    std::vector<HistoryItemPtr> rows;
    for (auto& c : cases) {
        auto r = row(rt::Uuid::random(), c.what, 1);
        r->set(K::modelId, c.modelId);
        r->set(K::modelProvider, c.provider);
        r->set(K::modelName, c.modelName);
        m().modelContext().insert(r);
        rows.push_back(r);
    }
    auto canonical = row(rt::Uuid::random(), "already canonical", 1);
    canonical->set(K::modelId, std::string("local/parakeet-tdt-0.6b-v2"));
    m().modelContext().insert(canonical);
    m().modelContext().save();
    f.now = rt::Date::fromTimeIntervalSince1970(99);

    EXPECT_EQ(m().migrateLegacyModelIDs(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]->modelId(), cases[i].expectedId) << cases[i].what;
        EXPECT_EQ(rows[i]->modelProvider(), cases[i].expectedProvider) << cases[i].what;
        EXPECT_FALSE(rows[i]->isSynced()) << cases[i].what;
    }
    EXPECT_TRUE(canonical->isSynced());
    EXPECT_EQ(canonical->lastModified().timeIntervalSince1970(), 1);
    EXPECT_EQ(m().migrateLegacyModelIDs(), 0u);
}
