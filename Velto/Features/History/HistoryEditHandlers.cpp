/*
 * Changes and deletes history entries, keeping the list in memory in step with the store.
 * Favourite and tag edits go to the store first, and the list changes only when the updated record
 * comes back as an action. Deletions work the other way round: the entries leave the list at once,
 * then an effect stops the recording if it is among them and calls the store. Store failures
 * return as an error action, which a deletion precedes with a reload of the list.
 */
#include <algorithm>

#include "Velto/Features/History/HistoryHandlers.h"

namespace velto::history {

namespace {

// Ids that are not in the list are ignored, so a second call with the same ids changes nothing.
// The deletions count on this: they call it at once and again when the store confirms. The
// selection is cleared only if its item is among the ids.
void removeIds(State& s, const std::vector<rt::Uuid>& ids) {
    auto named = [&](const rt::Uuid& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    s.items.eraseIf([&](const Item& item) { return named(item.id); });
    if (s.selectedItemId && named(*s.selectedItemId)) s.selectedItemId.reset();
}

// A store edit: the returned record replaces the list entry; nothing for an unknown id.
template <class Call>
E storeEdit(const Clients& c, Call call) {
    return E::run([history = c.history, call = std::move(call)](Send send) {
        try {
            auto row = call(history);
            if (!row) return;
            // The conversion works on lists, so the row goes in as a list of one and its entry is
            // taken from the front.
            auto updated = entries({row});
            send(Feature::itemUpdated{std::move(updated.front())});
        } catch (...) {
            send(Feature::errorOccurred{describe(std::current_exception())});
        }
    });
}

// A deletion whose failure brings back what is still stored, then says why.
template <class Call>
E storeDeletion(const Clients& c, Call call) {
    return E::run([history = c.history, call = std::move(call)](Send send) {
        try {
            // The call itself sends any confirmation, after the store has returned, so a throw
            // skips it.
            call(history, send);
        } catch (...) {
            send(Feature::loadHistory{});
            send(Feature::errorOccurred{describe(std::current_exception())});
        }
    });
}

// Deleting the recording that plays stops it first: the player must not go on with a file
// the store is about to remove.
E stopIfPlaying(State& s, const Clients& c, const std::vector<rt::Uuid>& ids, bool all) {
    // With all set, any playing item is stopped and ids is not looked at; deleting everything
    // passes an empty list.
    if (!s.playingItemId) return E::none();
    if (!all && std::find(ids.begin(), ids.end(), *s.playingItemId) == ids.end())
        return E::none();
    return onStopAudio(s, c);
}

}  // namespace

E apply(State& s, const Feature::binding& a) {
    switch (a.field) {
        case Feature::BindableField::searchQuery:
            if (auto* text = std::get_if<std::string>(&a.value)) s.searchQuery = *text;
            break;
        case Feature::BindableField::selectedItemId:
            // The value's type must match the field, else nothing changes. A held but empty
            // optional does match, and clears the selection.
            if (auto* id = std::get_if<std::optional<rt::Uuid>>(&a.value)) s.selectedItemId = *id;
            break;
    }
    return E::none();
}

E apply(State& s, const Feature::selectItem& a) {
    s.selectedItemId = a.id;
    return E::none();
}

E apply(State& s, const Feature::itemTapped& a) {
    s.selectedItemId = a.id;
    return E::none();
}

// The position is counted alongside the loop because the replacement goes by index: a match on the
// third entry sets index 2. An entry deleted while its edit was running matches nothing and is not
// brought back.
E apply(State& s, const Feature::itemUpdated& a) {
    std::size_t i = 0;
    for (const auto& item : s.items) {
        if (item.id == a.item.id) {
            s.items.set(i, a.item);  // clones only this entry's page while a view shares it
            break;
        }
        ++i;
    }
    return E::none();
}

E apply(State& s, const Feature::itemDeleted& a) {
    removeIds(s, {a.id});
    return E::none();
}

E apply(State& s, const Feature::itemsDeleted& a) {
    removeIds(s, a.ids);
    return E::none();
}

E apply(State& s, const Feature::errorOccurred& a) {
    s.error = a.message;
    return E::none();
}

E apply(State& s, const Feature::dismissError&) {
    s.error.reset();
    return E::none();
}

E onToggleFavorite(const Clients& c, const Feature::toggleFavorite& a) {
    return storeEdit(c, [id = a.id](const HistoryClient& h) { return h.toggleFavoriteFullItem(id); });
}

E onAddTag(const Clients& c, const Feature::addTag& a) {
    return storeEdit(c, [a](const HistoryClient& h) { return h.addTagFullItem(a.id, a.tag); });
}

E onRemoveTag(const Clients& c, const Feature::removeTag& a) {
    return storeEdit(c, [a](const HistoryClient& h) { return h.removeTagFullItem(a.id, a.tag); });
}

E onDeleteItem(State& s, const Clients& c, const Feature::deleteItem& a) {
    auto stop = stopIfPlaying(s, c, {a.id}, false);
    removeIds(s, {a.id});
    // Concatenated rather than merged, so the stop finishes before the store deletes the file.
    return E::concatenate(std::move(stop),
                          storeDeletion(c, [id = a.id](const HistoryClient& h, Send send) {
                              h.deleteItem(id);
                              send(Feature::itemDeleted{id});
                          }));
}

E onDeleteItems(State& s, const Clients& c, const Feature::deleteItems& a) {
    auto stop = stopIfPlaying(s, c, a.ids, false);
    removeIds(s, a.ids);
    return E::concatenate(std::move(stop),
                          storeDeletion(c, [ids = a.ids](const HistoryClient& h, Send send) {
                              h.deleteItems(ids);
                              send(Feature::itemsDeleted{ids});
                          }));
}

E onDeleteAllItems(State& s, const Clients& c) {
    auto stop = stopIfPlaying(s, c, {}, true);
    s.items.clear();
    s.selectedItemId.reset();
    // No confirmation is sent, since the list is already empty and there are no ids to remove.
    return E::concatenate(std::move(stop), storeDeletion(c, [](const HistoryClient& h, Send) {
                              h.deleteAllItems();
                          }));
}

E onCopyText(const State& s, const Clients& c, const Feature::copyText& a) {
    // The text comes from the list, not the store, and is copied into the effect, so the entry may
    // change or go before the copy runs.
    const Item* item = findItem(s, a.id);
    if (!item) return E::none();
    return E::run([clipboard = c.clipboard, text = item->text](Send) {
        clipboard.copyToClipboard(text);
    });
}

}  // namespace velto::history
