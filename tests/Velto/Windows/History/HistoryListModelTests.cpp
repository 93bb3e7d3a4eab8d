// The list model over the feature's state: which rows an update keeps, changes or inserts, and
// that its rows read the state's own entries.
#include <gtest/gtest.h>

#include <vector>

#include "tests/Velto/Windows/History/HistoryWindowHarness.h"

namespace velto {
namespace {

using history_view::HistoryListModel;
using Item = HistoryFeature::Item;

// Entries decoded from a real store, as the feature's loads decode them; `again` decodes
// the same rows afresh, as a reload does.
struct StoredEntries : testing::TemporaryHistory {
    std::vector<rt::Uuid> ids;

    StoredEntries() {
        test::qtApp();
        for (int i = 0; i < 3; ++i) {
            auto r = testing::transcription("entry " + std::to_string(i), 2);
            r.segments = std::vector<core::TranscriptionSegment>{
                {rt::Uuid::random(), "entry", 0, 0.5, 0.9},
                {rt::Uuid::random(), std::to_string(i), 0.5, 1, 0.9}};
            ids.push_back(manager->saveTranscription(r)->id());
        }
    }
    std::vector<Item> again() const {
        std::vector<Item> out;
        for (const auto& id : ids) out.push_back(Item::of(*manager->fetchItem(id)));
        return out;
    }
};

struct Signals {
    int changed = 0, reset = 0;
    explicit Signals(HistoryListModel& model) {
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [this] { ++changed; });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++reset; });
    }
};

// The rows are the state's entries, not copies of them: a long recording's words are neither
// copied nor kept twice by a reload, an appended page or a reset.
TEST(HistoryListModel, RowsReadTheStatesOwnEntries) {
    StoredEntries stored;
    HistoryListModel model;
    PagedList<Item> items(stored.again());
    model.setItems(items, {0, 1, 2});
    for (int r = 0; r < 3; ++r) EXPECT_EQ(&model.item(r), &items[static_cast<std::size_t>(r)]);

    items.append(stored.again());  // a further page
    model.setItems(items, {0, 1, 2, 3});
    EXPECT_EQ(&model.item(3), &items[3]);
    EXPECT_EQ(&model.item(0), &items[0]);

    const PagedList<Item> reloaded(stored.again());  // a reset: other entries first
    model.setItems(reloaded, {2, 0});
    EXPECT_EQ(&model.item(0), &reloaded[2]);
    EXPECT_EQ(&model.item(1), &reloaded[0]);
}

// A reload's entries, decoded afresh from unchanged rows, keep their rows and measured heights;
// an entry that changed changes its row, which is measured again.
TEST(HistoryListModel, AReloadDecodedAfreshKeepsTheRowsOfUnchangedEntries) {
    StoredEntries stored;
    HistoryListModel model;
    Signals seen(model);
    model.setItems(PagedList<Item>(stored.again()), {0, 1, 2});
    for (int r = 0; r < 3; ++r) model.setHeight(r, 100 + r);

    model.setItems(PagedList<Item>(stored.again()), {0, 1, 2});
    EXPECT_EQ(seen.changed, 0);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(model.height(r), 100 + r);

    auto edited = stored.again();
    edited[1].isFavorite = true;
    model.setItems(PagedList<Item>(edited), {0, 1, 2});
    EXPECT_EQ(seen.changed, 1);
    EXPECT_EQ(seen.reset, 0);
    EXPECT_EQ(model.height(0), 100);
    EXPECT_FALSE(model.height(1));
    EXPECT_TRUE(model.item(1).isFavorite);
    EXPECT_EQ(model.height(2), 102);
}

}  // namespace
}  // namespace velto
