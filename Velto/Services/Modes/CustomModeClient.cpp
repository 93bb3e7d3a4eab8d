/*
 * Builds the function tables through which features reach custom modes: one over a real manager
 * and queue, one with samples and one empty. The manager-backed functions go to the main thread,
 * ask the provider for the manager there, and copy model rows into plain CustomModeData before
 * returning. Model objects therefore stay on the main thread while callers on other tasks get
 * independent values. Changes are handed to the manager, which checks, stores and queues them.
 */
#include "Velto/Services/Modes/CustomModeClient.h"

#include "Velto/Services/Modes/ModesServices.h"
#include "platform/persistence/FetchDescriptor.h"
#include "runtime/MainActor.h"

namespace velto {

using core::CustomModeData;
using platform::persistence::FetchDescriptor;
using platform::persistence::Predicate;

std::string CustomModeClientErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::notImplemented:
            return "Operation not implemented";
        case Kind::notFound:
            return "Custom mode not found";
        case Kind::limitReached:
            return "Maximum number of custom modes reached (10)";
        case Kind::duplicateName:
            return "A mode with this name already exists";
    }
    return {};
}

namespace {

// Managers and model contexts belong to the main thread; callers may be on any task.
template <class F>
auto onMain(F&& fn) -> std::invoke_result_t<F> {
    // The result type is that of fn itself, so the call has to finish before this can return. The
    // lambdas below rely on that when they capture arguments by reference.
    return rt::onMainActor(std::forward<F>(fn));
}

// Copies the fields into a value that no longer depends on the model context. Must run on the main
// thread, since it reads the model; a field added to CustomModeData has to be copied here too or
// it keeps its default.
CustomModeData toData(const CustomMode& mode) {
    CustomModeData d;
    d.id = mode.id();
    d.name = mode.name();
    d.prompt = mode.instructions();
    d.icon = mode.iconName();
    d.isEnabled = mode.isEnabled();
    d.createdAt = mode.createdAt();
    d.updatedAt = mode.updatedAt();
    d.language = mode.language();
    d.translateTo = mode.translateTo();
    for (const auto& e : mode.vocabulary()) d.vocabulary.push_back({e.id, e.input, e.replacement});
    return d;
}

std::vector<CustomModeData> toData(const std::vector<std::shared_ptr<CustomMode>>& modes) {
    std::vector<CustomModeData> out;
    out.reserve(modes.size());
    for (const auto& m : modes) out.push_back(toData(*m));
    return out;
}

std::vector<ModeVocabularyEntry> toRecord(const std::vector<core::ModeVocabularyEntryData>& v) {
    std::vector<ModeVocabularyEntry> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back({e.id, e.input, e.replacement});
    return out;
}

// Counts rows without loading them. A failed count reads as 0, so canCreateMode then answers true
// and the decision is left to the manager's createMode.
int modeRowCount(CustomModeManager& manager) {
    try {
        return static_cast<int>(manager.modelContext().fetchCount(FetchDescriptor<CustomMode>{}));
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

CustomModeData CustomModeClient::unsavedMode(const core::CreateModeParams& params) {
    const auto now = rt::Date::systemNow();
    // Filled by position, so the order must follow the members of CustomModeData. One reading of
    // the clock serves both dates, which makes them equal. The icon stays as given; the "sparkle"
    // default is applied only in forManager.
    return CustomModeData{
        rt::Uuid::random(), params.name,        params.prompt,    params.icon, true, now, now,
        params.language,    params.translateTo, params.vocabulary};
}

CustomModeClient CustomModeClient::forManager(
    std::function<std::shared_ptr<CustomModeManager>()> manager,
    std::function<std::shared_ptr<CustomModeOperationQueue>()> queue,
    std::function<void()> triggerSync) {
    CustomModeClient c;
    // The conversion runs inside the main-thread closure, not after it, because toData reads the
    // model objects.
    c.fetchModes = [manager] { return onMain([&] { return toData(manager()->fetchModes()); }); };
    c.fetchEnabledModes = [manager] {
        return onMain([&] { return toData(manager()->fetchEnabledModes()); });
    };
    c.fetchMode = [manager](rt::Uuid id) {
        return onMain([&]() -> std::optional<CustomModeData> {
            auto mode = manager()->fetchMode(id);
            if (!mode) return std::nullopt;
            return toData(*mode);
        });
    };
    // Copies the fetchMode function set just above, so this assignment has to come after it;
    // earlier, it would capture the unimplemented default. Replacing fetchMode on the finished
    // client later does not change this function.
    c.fetchModeByModeId = [fetch = c.fetchMode](const std::string& text) {
        const auto id = rt::Uuid::parse(text);
        if (!id) return std::optional<CustomModeData>{};
        return fetch(*id);
    };
    c.modeCount = [manager] { return onMain([&] { return modeRowCount(*manager()); }); };
    c.canCreateMode = [manager] {
        return onMain([&] {
            // Strictly less than, the counterpart of the manager's >= test: a store that holds
            // exactly maxModes rows is full.
            return modeRowCount(*manager()) < static_cast<int>(CustomModeManager::maxModes);
        });
    };
    c.createMode = [manager](const core::CreateModeParams& params) {
        return onMain([&] {
            auto mode = manager()->createMode(params.name, params.prompt,
                                              params.icon.value_or("sparkle"), params.language,
                                              params.translateTo, toRecord(params.vocabulary));
            // Converted from the stored mode, not from the parameters, so the caller sees the
            // trimmed name and instructions and the sort of values the manager settled on.
            return toData(*mode);
        });
    };
    c.updateMode = [manager](rt::Uuid id, const core::UpdateModeParams& params) {
        onMain([&] {
            auto& m = *manager();
            auto mode = m.fetchMode(id);
            if (!mode) throw CustomModeClientError(CustomModeClientError::Kind::notFound);
            // A field left unset in the parameters stays unset here, and the manager leaves it
            // alone. An empty language or translateTo is passed on as it is, and the manager takes
            // it as a request to clear the value.
            CustomModeManager::Changes changes;
            changes.name = params.name;
            changes.instructions = params.prompt;
            changes.iconName = params.icon;
            changes.language = params.language;
            changes.translateTo = params.translateTo;
            // Converted only when present: no vocabulary keeps the current entries, while an empty
            // list replaces them with none.
            if (params.vocabulary) changes.vocabulary = toRecord(*params.vocabulary);
            changes.isEnabled = params.isEnabled;
            m.updateMode(mode, changes);
        });
    };
    c.deleteMode = [manager](rt::Uuid id) {
        onMain([&] {
            auto& m = *manager();
            auto mode = m.fetchMode(id);
            // Thrown before the manager is asked to delete, so an unknown id queues nothing.
            if (!mode) throw CustomModeClientError(CustomModeClientError::Kind::notFound);
            m.deleteMode(mode);
        });
    };
    c.reorderModes = [manager](const std::vector<rt::Uuid>& ids) {
        return onMain([&] {
            auto& m = *manager();
            // Rows are collected in the order of the ids, since the manager takes each position as
            // the new sort order. An id with no row, or whose fetch fails, adds nothing.
            std::vector<std::shared_ptr<CustomMode>> rows;
            for (const auto& id : ids) {
                try {
                    FetchDescriptor<CustomMode> d;
                    d.predicate = Predicate::equal(CustomMode::Keys::id, id);
                    auto found = m.modelContext().fetch(d);
                    if (!found.empty()) rows.push_back(found.front());
                } catch (const std::exception&) {
                }
            }
            // A shorter list means some id was not resolved. Three ids with one unknown give two
            // rows, and 2 != 3 returns false before any row changes.
            if (rows.size() != ids.size()) return false;
            // A full queue refuses the new order before anything changes: not reordered.
            try {
                m.reorderModes(rows);
            } catch (const OperationQueueError&) {
                return false;
            }
            return true;
        });
    };
    c.triggerSync = [triggerSync] { onMain([&] { triggerSync(); }); };
    c.pendingSyncCount = [queue] {
        return onMain([&] { return static_cast<int>(queue()->count()); });
    };
    return c;
}

CustomModeClient CustomModeClient::liveValue() {
    // Looks the services up at each call, so the client can be built before they are installed;
    // only using it too early throws.
    auto services = [] {
        auto s = ModesServices::shared();
        if (!s) throw std::logic_error("The custom modes are used before launch installed them");
        return s;
    };
    return forManager([services] { return services()->customModes(); },
                      [services] { return services()->customModeQueue(); },
                      [services] { services()->customModeScheduler().scheduleDebouncedSync(); });
}

CustomModeClient CustomModeClient::previewValue() {
    // Each function below keeps its own copy of these samples. The random ids are drawn once per
    // client, so an id from fetchModes is found by fetchMode of the same client but not by that of
    // another.
    const auto now = rt::Date::systemNow();
    const std::vector<CustomModeData> samples = {
        {rt::Uuid::random(), "Meeting Notes",
         "Format as professional meeting notes with action items", "note.text", true, now, now},
        {rt::Uuid::random(), "Code Comments", "Convert to technical documentation style",
         "chevron.left.forwardslash.chevron.right", true, now, now},
        {rt::Uuid::random(), "Tweet Thread", "Break into tweet-sized chunks with numbering",
         "bubble.left.and.bubble.right", false, now, now},
    };
    CustomModeClient c;
    c.fetchModes = [samples] { return samples; };
    c.fetchEnabledModes = [samples] {
        std::vector<CustomModeData> out;
        for (const auto& s : samples)
            if (s.isEnabled) out.push_back(s);
        return out;
    };
    c.fetchMode = [samples](rt::Uuid id) -> std::optional<CustomModeData> {
        for (const auto& s : samples)
            if (s.id == id) return s;
        return std::nullopt;
    };
    c.fetchModeByModeId = [samples](const std::string&) {
        // Ignores the text and gives the first sample, so a preview has a mode whatever id it
        // holds; front() is valid because the list is never empty.
        return std::optional<CustomModeData>(samples.front());
    };
    c.modeCount = [n = static_cast<int>(samples.size())] { return n; };
    c.canCreateMode = [n = samples.size()] { return n < CustomModeManager::maxModes; };
    c.createMode = [](const core::CreateModeParams& p) { return unsavedMode(p); };
    c.updateMode = [](rt::Uuid, const core::UpdateModeParams&) {};
    c.deleteMode = [](rt::Uuid) {};
    c.reorderModes = [](const std::vector<rt::Uuid>&) { return true; };
    c.triggerSync = [] {};
    c.pendingSyncCount = [] { return 0; };
    return c;
}

// Sets each member, so a test that overrides one function does not hit the unimplemented defaults
// of the others. A mode returned by createMode does not show up in later fetches.
CustomModeClient CustomModeClient::testValue() {
    CustomModeClient c;
    c.fetchModes = [] { return Modes{}; };
    c.fetchEnabledModes = [] { return Modes{}; };
    c.fetchMode = [](rt::Uuid) { return std::optional<CustomModeData>{}; };
    c.fetchModeByModeId = [](const std::string&) { return std::optional<CustomModeData>{}; };
    c.modeCount = [] { return 0; };
    c.canCreateMode = [] { return true; };
    c.createMode = [](const core::CreateModeParams& p) { return unsavedMode(p); };
    c.updateMode = [](rt::Uuid, const core::UpdateModeParams&) {};
    c.deleteMode = [](rt::Uuid) {};
    c.reorderModes = [](const std::vector<rt::Uuid>&) { return true; };
    c.triggerSync = [] {};
    c.pendingSyncCount = [] { return 0; };
    return c;
}

}  // namespace velto
