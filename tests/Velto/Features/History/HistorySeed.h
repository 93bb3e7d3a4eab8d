#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Velto/History/HistoryManager.h"
#include "runtime/Uuid.h"

namespace velto::testing {

// Stores `count` transcriptions in one save (saving each alone would take minutes for a large
// history): item i has text(i), is i seconds after `start`, lasts 1 + i % 90 seconds and has
// the default on-device model. Returns the ids in the order stored.
inline std::vector<rt::Uuid> seedHistory(HistoryManager& store, std::size_t count, rt::Date start,
                                         const std::function<std::string(std::size_t)>& text) {
    using K = TranscriptionHistoryItem::Keys;
    std::vector<rt::Uuid> ids;
    ids.reserve(count);
    auto& context = store.modelContext();
    for (std::size_t i = 0; i < count; ++i) {
        auto item = std::make_shared<TranscriptionHistoryItem>();
        auto time = start.addingTimeInterval(static_cast<double>(i));
        ids.push_back(rt::Uuid::random());
        item->set(K::id, ids.back());
        item->set(K::text, text(i));
        item->set(K::timestamp, time);
        item->set(K::modelName, "Parakeet V2");
        item->set(K::modelId, std::string("local/parakeet-tdt-0.6b-v2"));
        item->set(K::modelProvider, "parakeet");
        item->set(K::duration, 1.0 + static_cast<double>(i % 90));
        item->set(K::language, std::string("en"));
        item->set(K::lastModified, time);
        context.insert(item);
    }
    context.save();
    return ids;
}

}  // namespace velto::testing
