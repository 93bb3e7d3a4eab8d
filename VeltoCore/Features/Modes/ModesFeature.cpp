/*
 * Turns mode actions into edits of the list and calls to the modes gateway. The reducer changes
 * the state first and returns either no effect or one that calls ModesGateway; loading and
 * creating report back through a follow-up action, while deleting and switching send nothing back.
 * Built-in rows come first and custom rows after them, an order that loading and creation restore
 * by rebuilding the list through the two helpers below. Rows are matched by the exact text of
 * their ids, so custom ids must keep the lower-case form given to them here.
 */
#include "VeltoCore/Features/Modes/ModesFeature.h"

#include <algorithm>

#include "VeltoCore/Models/TranscriptionModeID.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"
#include "runtime/Text.h"

namespace velto::core {
namespace {

// Custom rows carry their UUID in this form. findRow compares text exactly, so the same UUID in
// upper case would find no row.
std::string lowercaseUuidText(const rt::Uuid& id) {
    return rt::text::lowercased(id.uuidString());
}

// Copies the custom rows in their present order. Dropping the built-in ones keeps withBuiltIns
// from listing them twice.
std::vector<ModesFeature::TranscriptionMode> customRows(
    const std::vector<ModesFeature::TranscriptionMode>& modes) {
    std::vector<ModesFeature::TranscriptionMode> out;
    for (const auto& m : modes)
        if (m.isCustom) out.push_back(m);
    return out;
}

std::vector<ModesFeature::TranscriptionMode> withBuiltIns(
    std::vector<ModesFeature::TranscriptionMode> custom) {
    // `auto` copies the static table, so appending here leaves the table itself at its six rows.
    auto rows = ModesFeature::builtInModes();
    rows.insert(rows.end(), std::make_move_iterator(custom.begin()),
                std::make_move_iterator(custom.end()));
    return rows;
}

}  // namespace

const std::vector<ModesFeature::TranscriptionMode>& ModesFeature::builtInModes() {
    // Built on the first call and shared by reference afterwards. The values follow the field
    // order of TranscriptionMode; the last, isCustom, is false in each row, and that is what makes
    // deleteMode and toggleAIMode ignore them.
    static const std::vector<TranscriptionMode> modes{
        {"off", "Off", NucleoIcon::microphone, "Raw transcription without AI formatting",
         std::nullopt, true, false},
        {"auto", "Auto", NucleoIcon::sparkle, "Automatically adapts formatting to context",
         "Automatically format based on context", true, false},
        {"notes", "Notes", NucleoIcon::fileContent, "Quick note taking with light structure",
         "Format this as clear notes", true, false},
        {"email", "Email", NucleoIcon::envelope, "Professional email formatting",
         "Format this as a professional email", true, false},
        {"chat", "Chat", NucleoIcon::chatBubble, "Casual conversation",
         "Format as a casual message", true, false},
        {"code", "Code", NucleoIcon::bracketsCurly, "Preserve technical syntax and structure",
         "Format while preserving technical syntax", true, false},
    };
    return modes;
}

NucleoIcon ModesFeature::iconForCustomMode(const std::optional<std::string>& icon) {
    if (!icon) return NucleoIcon::sparkle;
    const auto t = rt::text::lowercased(*icon);
    if (t == "book") return NucleoIcon::book;
    if (t == "chat" || t == "chatbubble" || t == "chat_bubble") return NucleoIcon::chatBubble;
    if (t == "code" || t == "brackets") return NucleoIcon::bracketsCurly;
    if (t == "email" || t == "mail" || t == "envelope") return NucleoIcon::envelope;
    if (t == "gear" || t == "settings") return NucleoIcon::gear;
    if (t == "note" || t == "notes" || t == "file") return NucleoIcon::fileContent;
    if (t == "tag") return NucleoIcon::tag;
    // Also reached by newModeIcon, since "sparkle" matches no branch above, and by text with stray
    // spaces such as " book".
    return NucleoIcon::sparkle;
}

std::string ModesFeature::uniqueCustomModeName(const std::set<std::string>& takenLowercased) {
    // Counts up from 1 to the first gap: with "custom 1" and "custom 3" taken it returns "Custom
    // 2". The set is finite, so the loop ends.
    for (unsigned long long n = 1;; ++n) {
        auto name = "Custom " + std::to_string(n);
        if (!takenLowercased.count(rt::text::lowercased(name))) return name;
    }
}

ModesFeature::TranscriptionMode ModesFeature::TranscriptionMode::from(const CustomModeData& mode) {
    // The prompt fills both description and prompt, so a custom row is described by its own
    // instruction text.
    return {lowercaseUuidText(mode.id),
            mode.name,
            iconForCustomMode(mode.icon),
            mode.prompt,
            mode.prompt,
            mode.isEnabled,
            true};
}

rt::Effect<ModesFeature::Action> ModesFeature::reduce(State& state, const Action& action) const {
    using E = rt::Effect<Action>;
    auto findRow = [&](const std::string& id) {
        return std::find_if(state.modes.begin(), state.modes.end(),
                            [&](const TranscriptionMode& m) { return m.id == id; });
    };
    return std::visit(
        rt::overloaded{
            [&](const onAppear&) -> E {
                state.isLoading = true;
                // Built-in rows are available while the gateway works; custom rows join them when
                // modesLoaded arrives. The selection is left alone.
                state.modes = builtInModes();
                return E::run([](rt::Send<Action> send) {
                    auto modes =
                        rt::dependency<ModesGateway>().syncCustomModesFromCloudIfPossible();
                    send(modesLoaded{std::move(modes)});
                });
            },
            [&](const modesLoaded& a) -> E {
                std::vector<TranscriptionMode> custom;
                for (const auto& m : a.modes) custom.push_back(TranscriptionMode::from(m));
                // The answer replaces the whole list rather than being merged into it; an empty
                // answer leaves just the built-in rows.
                state.modes = withBuiltIns(std::move(custom));
                state.isLoading = false;
                return E::none();
            },
            [&](const modeSelected& a) -> E {
                auto parsed = TranscriptionModeID::parse(a.id);
                if (!parsed) return E::none();
                // A built-in id is accepted without a look at the list, whereas a custom one must
                // be listed, so selecting a mode that was just deleted changes nothing.
                if (parsed->builtIn()) {
                    state.selectedModeId = parsed->rawValue();
                    return E::none();
                }
                bool listed = std::any_of(state.modes.begin(), state.modes.end(),
                                          [&](const TranscriptionMode& m) {
                                              return m.isCustom && m.id == parsed->rawValue();
                                          });
                if (listed) state.selectedModeId = parsed->rawValue();
                return E::none();
            },
            [&](const createModeTapped&) -> E {
                // Built-in names can be left out because none of them has the form "Custom N".
                std::set<std::string> taken;
                for (const auto& m : state.modes)
                    if (m.isCustom) taken.insert(rt::text::lowercased(m.name));
                auto name = uniqueCustomModeName(taken);
                return E::run([name](rt::Send<Action> send) {
                    auto created = rt::dependency<ModesGateway>().createCustomMode(
                        name, newModePrompt, newModeIcon);
                    // The row and its selection wait for this action. If the gateway returns no
                    // mode, the list stays as it was.
                    if (created) send(customModeCreated{std::move(*created)});
                });
            },
            [&](const customModeCreated& a) -> E {
                auto row = TranscriptionMode::from(a.mode);
                auto custom = customRows(state.modes);
                // Removing a row with the same id first means a repeated creation replaces the row
                // and moves it to the end instead of duplicating it.
                std::erase_if(custom, [&](const TranscriptionMode& m) { return m.id == row.id; });
                custom.push_back(row);
                state.modes = withBuiltIns(std::move(custom));
                state.selectedModeId = row.id;
                return E::none();
            },
            [&](const deleteMode& a) -> E {
                auto it = findRow(a.id);
                if (it == state.modes.end() || !it->isCustom) return E::none();
                // Invalidates `it`, so the steps below use the id from the action instead.
                std::erase_if(state.modes,
                              [&](const TranscriptionMode& m) { return m.id == a.id; });
                // Falls back to the same mode that a new State starts with, so the selection does
                // not name a removed row.
                if (state.selectedModeId == a.id) state.selectedModeId = "notes";
                auto uuid = rt::Uuid::parse(a.id);
                if (!uuid) return E::none();
                return E::run([id = *uuid](rt::Send<Action>) {
                    rt::dependency<ModesGateway>().deleteCustomMode(id);
                });
            },
            [&](const toggleAIMode& a) -> E {
                auto it = findRow(a.id);
                if (it == state.modes.end() || !it->isCustom) return E::none();
                // Parsed before the flip, so a row whose id is no UUID keeps its switch and the
                // gateway is not called.
                auto uuid = rt::Uuid::parse(a.id);
                if (!uuid) return E::none();
                it->isEnabled = !it->isEnabled;
                // Copied out so that the effect holds its own value and no reference into the
                // state.
                bool enabled = it->isEnabled;
                return E::run([id = *uuid, enabled](rt::Send<Action>) {
                    rt::dependency<ModesGateway>().setCustomModeEnabled(id, enabled);
                });
            },
        },
        action);
}

}  // namespace velto::core
