#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VeltoCore/AppDomain/SharedGateways.h"
#include "VeltoCore/Models/VocabularyEntryData.h"
#include "runtime/Effect.h"
#include "runtime/Uuid.h"

namespace velto::core {

// The shared domain's personal vocabulary: the host's word pairs, an add form, and per-entry
// switching and deletion. Every gateway call answers with the host's whole list, which replaces
// the feature's list; switching, deleting and clearing show at once and are undone by that answer
// when the host did not store them.
struct VocabularyFeature {
    struct VocabularyEntry {
        rt::Uuid id;
        std::string input;
        std::string replacement;  // equals `input` when the host's pair has none
        bool isEnabled = true;
        std::optional<std::int64_t> version;

        static VocabularyEntry from(const VocabularyEntryData& data);
        // What goes back to the host: nothing when the replacement equals the input.
        std::optional<std::string> replacementForHost() const;

        friend bool operator==(const VocabularyEntry&, const VocabularyEntry&) = default;
    };

    struct State {
        std::vector<VocabularyEntry> entries;
        std::string newWordText;
        std::string newReplacementText;
        bool isAddingEntry = false;
        bool isLoading = false;

        friend bool operator==(const State&, const State&) = default;
    };

    struct entriesLoaded {
        std::vector<VocabularyEntryData> entries;
        friend bool operator==(const entriesLoaded&, const entriesLoaded&) = default;
    };
    struct newWordChanged {
        std::string text;
        friend bool operator==(const newWordChanged&, const newWordChanged&) = default;
    };
    struct newReplacementChanged {
        std::string text;
        friend bool operator==(const newReplacementChanged&,
                               const newReplacementChanged&) = default;
    };
    struct toggleEntry {
        rt::Uuid id;
        friend bool operator==(const toggleEntry&, const toggleEntry&) = default;
    };
    struct deleteEntry {
        rt::Uuid id;
        friend bool operator==(const deleteEntry&, const deleteEntry&) = default;
    };
    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    struct startAddingTapped {
        friend bool operator==(const startAddingTapped&, const startAddingTapped&) = default;
    };
    struct cancelAddingTapped {
        friend bool operator==(const cancelAddingTapped&, const cancelAddingTapped&) = default;
    };
    struct submitNewEntryTapped {
        friend bool operator==(const submitNewEntryTapped&, const submitNewEntryTapped&) = default;
    };
    struct clearAllTapped {
        friend bool operator==(const clearAllTapped&, const clearAllTapped&) = default;
    };
    using Action = std::variant<entriesLoaded, newWordChanged, newReplacementChanged, toggleEntry,
                                deleteEntry, onAppear, startAddingTapped, cancelAddingTapped,
                                submitNewEntryTapped, clearAllTapped>;

    rt::Effect<Action> reduce(State& state, const Action& action) const;
};

}  // namespace velto::core
