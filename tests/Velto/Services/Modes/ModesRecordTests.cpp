/*
 * Checks the stored records for custom modes, vocabulary entries and queued operations without a
 * server: text encoding, status reading, retry timing and reopening from disk. Damaged values are
 * written through the raw keys and read back through the typed accessors, which must fall back
 * rather than fail. Every date is passed in by the test, so back-off can be checked to the
 * millisecond. The last test saves through one context and reads through a second, because objects
 * still held in memory would prove nothing about the file.
 */
#include <gtest/gtest.h>

#include "tests/Velto/Services/Modes/ModesTestSupport.h"

namespace velto {
namespace {

using platform::persistence::ModelContext;

// Dereferenced without a check, so the text must parse. It is upper case because that is the
// spelling the encoder is expected to write.
const auto kId = *rt::Uuid::parse("6A1F0C1E-2B3D-4E5F-8A9B-0C1D2E3F4A5B");

TEST(ModeVocabularyText, EncodesCompactWithReplacementOnlyWhenPresent) {
    EXPECT_EQ(encodeModeVocabulary({}), "[]");
    // A missing replacement leaves its key out instead of writing null. The same id twice is
    // written as it stands.
    EXPECT_EQ(encodeModeVocabulary({{kId, "k8s", std::nullopt}, {kId, "gonna", "going to"}}),
              "[{\"id\":\"6A1F0C1E-2B3D-4E5F-8A9B-0C1D2E3F4A5B\",\"input\":\"k8s\"},"
              "{\"id\":\"6A1F0C1E-2B3D-4E5F-8A9B-0C1D2E3F4A5B\",\"input\":\"gonna\","
              "\"replacement\":\"going to\"}]");
}

TEST(ModeVocabularyText, DecodesOrRejectsTheWholeArray) {
    const std::string id = "\"6a1f0c1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b\"";
    struct Case {
        std::string text;
        // No value means the text must be refused, which differs from 0, a readable list without
        // items.
        std::optional<std::size_t> count;
    };
    const Case cases[] = {
        {"[]", 0},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[{\"id\":" + id + ",\"input\":\"a\"},{\"id\":" + id +
             ",\"input\":\"b\",\"replacement\":null,\"x\":1}]",
         2},
        {"[{\"id\":" + id + ",\"input\":\"a\"},{\"id\":\"nope\",\"input\":\"b\"}]", std::nullopt},
        {"[{\"id\":" + id + "}]", std::nullopt},
        {"[{\"id\":" + id + ",\"input\":\"a\",\"replacement\":3}]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto list = decodeModeVocabulary(c.text);
        // Stops the test on a mismatch, since the block below dereferences the count whenever a
        // list came back.
        ASSERT_EQ(list.has_value(), c.count.has_value()) << c.text;
        if (list) {
            EXPECT_EQ(list->size(), *c.count) << c.text;
            // An absent replacement and a null one read alike; the unknown key beside the null is
            // ignored.
            for (const auto& e : *list) EXPECT_FALSE(e.replacement.has_value());
        }
    }
}

TEST(CustomModeRecord, StatusReadsAndDamagedVocabulary) {
    auto mode = CustomMode::make("Mail", "Write an email", "envelope", "de", std::nullopt,
                                 {{kId, "asap", "as soon as possible"}},
                                 rt::Date::fromTimeIntervalSince1970(100));
    EXPECT_EQ(mode->syncStatus(), SyncStatus::pending);
    EXPECT_TRUE(mode->isEnabled());
    EXPECT_EQ(mode->version(), 0);
    // The status text is matched exactly: a capital letter, an empty text and an unknown word all
    // read as pending, so a damaged record still counts as needing a sync.
    for (const char* raw : {"Synced", "", "whatever"}) {
        mode->set(CustomMode::Keys::syncStatusRaw, std::string(raw));
        EXPECT_EQ(mode->syncStatus(), SyncStatus::pending) << raw;
        EXPECT_TRUE(mode->needsSync());
    }
    mode->setSyncStatus(SyncStatus::error);
    EXPECT_TRUE(mode->needsSync());
    // Sets status, version and update time together, and clears the error set just before.
    mode->markSynced(7, rt::Date::fromTimeIntervalSince1970(200));
    EXPECT_FALSE(mode->needsSync());
    EXPECT_EQ(mode->version(), 7);
    EXPECT_EQ(mode->updatedAt().timeIntervalSince1970(), 200);
    ASSERT_EQ(mode->vocabulary().size(), 1u);
    // One bad id makes the whole list unreadable, and the mode then reports an empty vocabulary
    // instead of failing.
    mode->set(CustomMode::Keys::vocabularyJSON, std::string("[{\"id\":\"x\",\"input\":\"a\"}]"));
    EXPECT_TRUE(mode->vocabulary().empty());
}

TEST(VocabularyEntryRecord, CaseDifferentStatusReadsPending) {
    auto e = VocabularyEntry::make("Velto", std::nullopt, rt::Date::fromTimeIntervalSince1970(5));
    EXPECT_TRUE(e->isEnabled());
    EXPECT_EQ(e->createdAt(), e->updatedAt());
    e->set(VocabularyEntry::Keys::syncStatusRaw, std::string("PENDING"));
    EXPECT_EQ(e->syncStatus(), SyncStatus::pending);
    e->setSyncStatus(SyncStatus::error);
    EXPECT_EQ(e->get(VocabularyEntry::Keys::syncStatusRaw), "error");
    e->markSynced(3, rt::Date::fromTimeIntervalSince1970(9));
    EXPECT_EQ(e->syncStatus(), SyncStatus::synced);
    EXPECT_FALSE(e->replacement().has_value());
}

TEST(PendingOperationRecords, KindsFactoriesAndRetryState) {
    const auto t0 = rt::Date::fromTimeIntervalSince1970(1000);
    auto del = PendingVocabularyOperation::delete_(kId, t0);
    EXPECT_EQ(del->type(), PendingOperationType::delete_);
    // A delete carries nothing beyond the id, not even an expected version.
    EXPECT_FALSE(del->input() || del->replacement() || del->isEnabled() || del->expectedVersion());
    EXPECT_EQ(del->retryCount(), 0);
    EXPECT_FALSE(del->lastRetryAt());
    auto create = PendingVocabularyOperation::create(kId, "a", std::nullopt, false, t0);
    // A stored false must stay distinct from no value, which means the flag was not given.
    EXPECT_EQ(create->isEnabled(), std::optional<bool>(false));
    EXPECT_FALSE(create->expectedVersion());
    auto update = PendingVocabularyOperation::update(kId, "a", "b", true, 0, t0);
    // Version 0 is a real expectation and must not be taken for a missing one.
    EXPECT_EQ(update->expectedVersion(), std::optional<std::int64_t>(0));
    // An operation type that is not matched exactly reads as create, even on a record made as an
    // update.
    update->set(PendingVocabularyOperation::Keys::operationType, std::string("Delete"));
    EXPECT_EQ(update->type(), PendingOperationType::create);

    update->incrementRetry(t0 + 1);
    update->incrementRetry(t0 + 5);
    EXPECT_EQ(update->retryCount(), 2);
    EXPECT_EQ(update->lastRetryAt(), t0 + 5);
    update->resetRetry();
    EXPECT_EQ(update->retryCount(), 0);
    EXPECT_FALSE(update->lastRetryAt());

    auto modeOp = PendingCustomModeOperation::make(
        PendingOperationType::create, kId, {.vocabulary = std::vector<ModeVocabularyEntry>{}},
        std::nullopt, t0);
    // An empty list is stored as "[]", while the delete below stores no list at all.
    EXPECT_EQ(modeOp->vocabularyJSON(), std::optional<std::string>("[]"));
    EXPECT_EQ(modeOp->vocabulary()->size(), 0u);
    EXPECT_FALSE(PendingCustomModeOperation::delete_(kId, t0)->vocabularyJSON());
    // Unreadable text gives no list here, unlike CustomMode::vocabulary(), which turns it into an
    // empty one.
    modeOp->set(PendingCustomModeOperation::Keys::vocabularyJSON, std::optional<std::string>("{}"));
    EXPECT_FALSE(modeOp->vocabulary());
}

// 2^(retries+1) s after the last failure (4 s after the first); never after the fifth.
TEST(PendingOperationRecords, BackoffDoublesAndFiveFailuresStopSending) {
    const auto t0 = rt::Date::fromTimeIntervalSince1970(1000);
    auto op = PendingCustomModeOperation::delete_(kId, t0);
    // An operation that has never failed is due at once.
    EXPECT_TRUE(op->isDue(t0));
    double wait = 4;
    for (int failure = 1; failure <= 4; ++failure) {
        // Failures lie 100 s apart, beyond the longest wait tested, 2^(4+1) = 32 s, so each one
        // happens when the operation is due again.
        const auto at = t0 + failure * 100.0;
        op->incrementRetry(at);
        // The end of the wait is inclusive: after the first failure 3.999 s is too early and 4 s
        // is due.
        EXPECT_FALSE(op->isDue(at + wait - 0.001)) << failure;
        EXPECT_TRUE(op->isDue(at + wait)) << failure;
        wait *= 2;
    }
    op->incrementRetry(t0 + 1000);
    EXPECT_EQ(op->retryCount(), 5);
    EXPECT_FALSE(op->isDue(t0 + 1e9));
}

TEST(ModesStoreFile, RecordsSurviveReopeningTheStore) {
    testing::ModesStore store;
    const auto t0 = store.now();
    rt::Uuid modeId;
    {
        ModelContext ctx(store.open(), &store.executor);
        auto mode = CustomMode::make("Notes", "Bullet points", "note", std::nullopt, "fr",
                                     {{kId, "ai", std::nullopt}}, t0);
        // The id is made by the factory, so it is kept outside the block to be compared after
        // reopening.
        modeId = mode->id();
        ctx.insert(mode);
        ctx.insert(VocabularyEntry::make("Velto", "VELTO", t0));
        auto op = PendingVocabularyOperation::update(kId, "x", std::nullopt, true, 4, t0);
        op->incrementRetry(t0 + 3);
        ctx.insert(op);
        ctx.save();
    }
    ModelContext ctx(store.open(), &store.executor);
    auto modes = ctx.fetch<CustomMode>();
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0]->id(), modeId);
    EXPECT_EQ(modes[0]->translateTo(), std::optional<std::string>("fr"));
    EXPECT_FALSE(modes[0]->language());
    EXPECT_EQ(modes[0]->vocabulary(),
              (std::vector<ModeVocabularyEntry>{{kId, "ai", std::nullopt}}));
    EXPECT_EQ(modes[0]->syncStatus(), SyncStatus::pending);
    auto entries = ctx.fetch<VocabularyEntry>();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->replacement(), std::optional<std::string>("VELTO"));
    auto ops = ctx.fetch<PendingVocabularyOperation>();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]->type(), PendingOperationType::update);
    EXPECT_EQ(ops[0]->expectedVersion(), std::optional<std::int64_t>(4));
    EXPECT_EQ(ops[0]->retryCount(), 1);
    // The retry time must come back exactly, because the back-off is counted from it.
    EXPECT_EQ(ops[0]->lastRetryAt(), t0 + 3);
}

}  // namespace
}  // namespace velto
