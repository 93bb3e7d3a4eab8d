/*
 * Keeps the vocabulary list and its entry form in step with the gateway. Each gateway call answers
 * with a complete list, which comes back as entriesLoaded and replaces what is shown. Switching,
 * deleting and clearing edit the local list first, so the change is visible until the answer
 * settles it; a new entry appears only with the answer. An entry always has a replacement here,
 * while the gateway is given none when it equals the input, and the two conversions below bridge
 * that difference.
 */
#include "VeltoCore/Features/Vocabulary/VocabularyFeature.h"

#include <algorithm>

#include "runtime/Dependencies.h"
#include "runtime/Store.h"
#include "runtime/Text.h"

namespace velto::core {

VocabularyFeature::VocabularyEntry VocabularyFeature::VocabularyEntry::from(
    const VocabularyEntryData& data) {
    // A missing replacement becomes the input itself: "velto" without one is held as "velto" with
    // replacement "velto".
    return {data.id, data.input, data.replacement.value_or(data.input), data.isEnabled,
            std::nullopt};
}

std::optional<std::string> VocabularyFeature::VocabularyEntry::replacementForHost() const {
    // Reverses from(): "velto" with replacement "velto" goes back as no replacement. The
    // comparison is exact, so "Velto" is still sent.
    if (replacement == input) return std::nullopt;
    return replacement;
}

rt::Effect<VocabularyFeature::Action> VocabularyFeature::reduce(State& state,
                                                                const Action& action) const {
    using E = rt::Effect<Action>;
    using Entries = VocabularyGateway::Entries;
    // Runs one gateway call and shows the list it answers with.
    auto reloadWith = [](std::function<Entries(const VocabularyGateway&)> call) {
        // The call runs later, inside the effect, so the lambdas passed in capture copies and not
        // references to state or action.
        return E::run([call = std::move(call)](rt::Send<Action> send) {
            auto entries = call(rt::dependency<VocabularyGateway>());
            send(entriesLoaded{std::move(entries)});
        });
    };
    return std::visit(
        rt::overloaded{
            [&](const onAppear&) -> E {
                state.isLoading = true;
                return E::run([](rt::Send<Action> send) {
                    auto gateway = rt::dependency<VocabularyGateway>();
                    // Order matters: the loaded list is shown first, then the synced one replaces
                    // it. The first answer already ends isLoading.
                    send(entriesLoaded{gateway.load()});
                    send(entriesLoaded{gateway.syncFromCloudIfPossible()});
                });
            },
            [&](const entriesLoaded& a) -> E {
                std::vector<VocabularyEntry> entries;
                entries.reserve(a.entries.size());
                for (const auto& e : a.entries) entries.push_back(VocabularyEntry::from(e));
                // Replaces the list as a whole, so a local edit that the answer does not contain
                // disappears here.
                state.entries = std::move(entries);
                state.isLoading = false;
                return E::none();
            },
            [&](const newWordChanged& a) -> E {
                state.newWordText = a.text;
                return E::none();
            },
            [&](const newReplacementChanged& a) -> E {
                state.newReplacementText = a.text;
                return E::none();
            },
            [&](const startAddingTapped&) -> E {
                state.isAddingEntry = true;
                return E::none();
            },
            [&](const cancelAddingTapped&) -> E {
                // Both texts are dropped so that the form opens empty next time; startAddingTapped
                // does not clear them itself.
                state.newWordText.clear();
                state.newReplacementText.clear();
                state.isAddingEntry = false;
                return E::none();
            },
            [&](const submitNewEntryTapped&) -> E {
                auto input = rt::text::trimmed(state.newWordText);
                // Blank input leaves the form open with its texts untouched, and no call is made.
                if (input.empty()) return E::none();
                auto trimmedReplacement = rt::text::trimmed(state.newReplacementText);
                std::optional<std::string> replacement;
                // Compared after trimming, so " velto " as replacement for "velto" counts as none.
                if (!trimmedReplacement.empty() && trimmedReplacement != input)
                    replacement = trimmedReplacement;
                state.isLoading = true;
                state.isAddingEntry = false;
                // `input` and `replacement` are separate strings by now, so clearing the fields
                // does not affect the call.
                state.newWordText.clear();
                state.newReplacementText.clear();
                return reloadWith([input, replacement](const VocabularyGateway& g) {
                    return g.addEntry(input, replacement);
                });
            },
            [&](const toggleEntry& a) -> E {
                auto it = std::find_if(state.entries.begin(), state.entries.end(),
                                       [&](const VocabularyEntry& e) { return e.id == a.id; });
                if (it == state.entries.end()) return E::none();
                it->isEnabled = !it->isEnabled;
                // A copy taken after the flip: the effect sends the new isEnabled and does not
                // rely on the iterator staying valid.
                auto entry = *it;
                return reloadWith([entry](const VocabularyGateway& g) {
                    return g.updateEntry(entry.id, entry.input, entry.replacementForHost(),
                                         entry.isEnabled);
                });
            },
            [&](const deleteEntry& a) -> E {
                // Unlike toggleEntry, an id that is not listed still leads to the gateway call;
                // the erase then simply removes nothing.
                std::erase_if(state.entries,
                              [&](const VocabularyEntry& e) { return e.id == a.id; });
                auto id = a.id;
                return reloadWith([id](const VocabularyGateway& g) { return g.deleteEntry(id); });
            },
            [&](const clearAllTapped&) -> E {
                state.entries.clear();
                return reloadWith([](const VocabularyGateway& g) { return g.clearAll(); });
            },
        },
        action);
}

}  // namespace velto::core
