/*
 * Keeps the custom modes in the local store and applies changes optimistically. A change is
 * validated, room in the operation queue is required, the store is saved, and only then is an
 * operation queued and a sync scheduled; this order keeps a refused or unsaved change out of the
 * queue. Lists from the server go the other way, through the base class, with absorbServerMode
 * writing each one into the store as synced. Reads that fail are logged and give an empty list.
 */
#include "Velto/Services/Modes/CustomModeManager.h"

#include <atomic>

#include "platform/persistence/PersistenceError.h"

namespace velto {

using platform::persistence::FetchDescriptor;
using platform::persistence::Predicate;

std::string CustomModeErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::limitReached:
            return "You've reached the maximum of 10 custom modes.";
        case Kind::duplicateName:
            return "A mode with this name already exists.";
        case Kind::notFound:
            return "Custom mode not found.";
    }
    return {};
}

namespace {

// The name breaks ties, so modes that share a sort order still come out in a steady order.
FetchDescriptor<CustomMode> ordered() {
    FetchDescriptor<CustomMode> d;
    d.sortBy.emplace_back(CustomMode::Keys::sortOrder);
    d.sortBy.emplace_back(CustomMode::Keys::name);
    return d;
}

}  // namespace

CustomModeManager::CustomModeManager(const platform::persistence::ModelContainer& container,
                                     std::shared_ptr<CustomModeOperationQueue> queue,
                                     Options options)
    : QueuedItemManager(container, std::move(queue), std::move(options), "CustomModeManager",
                        "mode", "modes") {}

std::vector<std::shared_ptr<CustomMode>> CustomModeManager::fetchModes() {
    try {
        return context_.fetch(ordered());
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch modes: " + rt::describe(e));
        return {};
    }
}

std::vector<std::shared_ptr<CustomMode>> CustomModeManager::fetchEnabledModes() {
    try {
        auto d = ordered();
        d.predicate = Predicate::equal(CustomMode::Keys::isEnabled, true);
        return context_.fetch(d);
    } catch (const std::exception& e) {
        logger_.error("Failed to fetch enabled modes: " + rt::describe(e));
        return {};
    }
}

std::shared_ptr<CustomMode> CustomModeManager::fetchMode(const rt::Uuid& id) {
    return fetchItem(id);
}

// Built on fetchModes, so a failed read gives an empty map, which looks the same as having no
// modes.
CustomModeManager::SyncStatuses CustomModeManager::syncStatuses() {
    SyncStatuses statuses;
    for (const auto& mode : fetchModes())
        statuses.emplace(mode->id(), mode->get(CustomMode::Keys::syncStatusRaw));
    return statuses;
}

rt::Subscription CustomModeManager::observeSyncStatuses(
    std::function<void(const SyncStatuses&)> handler) {
    // Shared by the save callback, the posted reading and the returned subscription, so it lives
    // as long as the last of them. The flags are atomic because saves may be announced on other
    // threads.
    struct Observer {
        std::function<void(const SyncStatuses&)> handler;
        std::atomic<bool> live{true};
        std::atomic<bool> queued{false};
    };
    auto observer = std::make_shared<Observer>();
    observer->handler = std::move(handler);
    // The first statuses are delivered at once, on the calling thread, before this method returns.
    observer->handler(syncStatuses());
    auto* executor = options_.executor ? options_.executor : rt::MainExecutor::shared();
    // Without an executor there is nowhere to post later readings, so the handler gets just the
    // first delivery.
    if (!executor) return {};
    // A save is announced on the thread that saved; the store is read on the main thread, once
    // for the saves that came before that reading.
    auto saves = std::make_shared<rt::Subscription>(context_.container().observeSaves(
        [this, observer, post = executor->weakPoster(), alive = std::weak_ptr<bool>(alive_)] {
            // Only the save that turns the flag from false to true posts. Three saves before the
            // main thread gets to run give one post and one reading, which sees all three.
            if (observer->queued.exchange(true)) return;
            post([this, observer, alive] {
                // Cleared before the store is read: a save that arrives during the reading then
                // posts another one. Cleared afterwards, that save could be missed.
                observer->queued = false;
                // The alive check comes first because syncStatuses uses the manager, which may be
                // gone by the time this runs; live stops delivery after cancellation.
                if (!alive.expired() && observer->live) observer->handler(syncStatuses());
            });
        }));
    return rt::Subscription([observer, saves] {
        // Set before cancelling, so a reading that is already posted finds it false and stays
        // silent.
        observer->live = false;
        saves->cancel();
    });
}

// Carries the mode's whole current state, not just the fields that changed, so it must be called
// after the new values are set. The expected version is passed separately because updateMode uses
// the one it read before changing the mode.
std::shared_ptr<PendingCustomModeOperation> CustomModeManager::updateOperation(
    const CustomMode& m, std::int64_t expectedVersion) {
    return PendingCustomModeOperation::make(
        PendingOperationType::update, m.id(),
        {m.name(), m.instructions(), m.iconName(), m.language(), m.translateTo(), m.vocabulary(),
         m.isEnabled(), m.sortOrder()},
        expectedVersion, options_.now());
}

std::shared_ptr<CustomMode> CustomModeManager::createMode(
    const std::string& name, const std::string& instructions, const std::string& iconName,
    const std::optional<std::string>& language, const std::optional<std::string>& translateTo,
    const std::vector<ModeVocabularyEntry>& vocabulary) {
    try {
        // A failed count skips the limit check and lets creation go on, while limitReached is not
        // a PersistenceError and passes through the catch to the caller.
        if (context_.fetchCount(FetchDescriptor<CustomMode>{}) >= maxModes)
            throw CustomModeError(CustomModeError::Kind::limitReached);
    } catch (const platform::persistence::PersistenceError&) {
    }
    // Cleaned before the duplicate check, so the name compared is the name stored.
    const auto cleanName = trimmed(name);
    const auto cleanInstructions = trimmed(instructions);
    const auto modes = fetchModes();
    for (const auto& m : modes)
        if (lowered(m->name()) == lowered(cleanName))
            throw CustomModeError(CustomModeError::Kind::duplicateName);
    // Asked before the insert, so a full queue refuses the mode while the store is still
    // untouched.
    requireQueueRoom(1);
    auto mode = CustomMode::make(cleanName, cleanInstructions, iconName, language, translateTo,
                                 vocabulary, options_.now());
    // Places the mode at the end: with three modes at 0, 1 and 2, the new one gets 3.
    mode->setSortOrder(static_cast<std::int64_t>(modes.size()));
    context_.insert(mode);
    try {
        context_.save();
    } catch (const std::exception& e) {
        logger_.error("Failed to save mode: " + rt::describe(e));
        // Takes the inserted mode back out of the context, so a later save does not store it after
        // the caller was told of the failure.
        context_.rollback();
        throw;
    }
    logger_.info("Created custom mode '" + cleanName + "' (optimistic)");
    // A create has no earlier version to compare with, hence the empty expected version.
    enqueue(PendingCustomModeOperation::make(
        PendingOperationType::create, mode->id(),
        {mode->name(), mode->instructions(), mode->iconName(), mode->language(),
         mode->translateTo(), vocabulary, mode->isEnabled(), mode->sortOrder()},
        std::nullopt, options_.now()));
    scheduleSyncIfPossible();
    return mode;
}

void CustomModeManager::updateMode(const std::shared_ptr<CustomMode>& mode, const Changes& c) {
    // Taken before anything changes; the catch below puts these values back if the save fails.
    const auto oldName = mode->name();
    const auto oldInstructions = mode->instructions();
    const auto oldIcon = mode->iconName();
    const auto oldLanguage = mode->language();
    const auto oldTranslateTo = mode->translateTo();
    const auto oldVocabulary = mode->vocabulary();
    const auto oldEnabled = mode->isEnabled();
    const auto oldSortOrder = mode->sortOrder();
    const auto oldVersion = mode->version();
    const auto oldStatus = mode->syncStatus();
    const auto oldUpdatedAt = mode->updatedAt();

    // The mode itself is left out of the comparison, so a rename that changes only the case of its
    // own name is accepted. As the check and the queue test both come before the first setter, a
    // refusal leaves the mode as it was.
    std::optional<std::string> newName;
    if (c.name) {
        newName = trimmed(*c.name);
        for (const auto& m : fetchModes())
            if (m->id() != mode->id() && lowered(m->name()) == lowered(*newName))
                throw CustomModeError(CustomModeError::Kind::duplicateName);
    }
    requireQueueRoom(1);
    if (newName) mode->setName(*newName);
    if (c.instructions) mode->setInstructions(trimmed(*c.instructions));
    if (c.iconName) mode->setIconName(*c.iconName);
    // Three cases: unset keeps the language, an empty text clears it, and other text such as "de"
    // replaces it. translateTo follows the same rule.
    if (c.language)
        mode->setLanguage(c.language->empty() ? std::nullopt : std::optional(*c.language));
    if (c.translateTo)
        mode->setTranslateTo(c.translateTo->empty() ? std::nullopt : std::optional(*c.translateTo));
    if (c.vocabulary) mode->setVocabulary(*c.vocabulary);
    if (c.isEnabled) mode->setIsEnabled(*c.isEnabled);
    if (c.sortOrder) mode->setSortOrder(*c.sortOrder);
    mode->markPending(options_.now());
    try {
        context_.save();
    } catch (const std::exception& e) {
        // Restores this one object field by field, including the version, sync status and update
        // date, so callers that hold the mode see its former state again.
        mode->setName(oldName);
        mode->setInstructions(oldInstructions);
        mode->setIconName(oldIcon);
        mode->setLanguage(oldLanguage);
        mode->setTranslateTo(oldTranslateTo);
        mode->setVocabulary(oldVocabulary);
        mode->setIsEnabled(oldEnabled);
        mode->setSortOrder(oldSortOrder);
        mode->set(CustomMode::Keys::version, oldVersion);
        mode->setSyncStatus(oldStatus);
        mode->set(CustomMode::Keys::updatedAt, oldUpdatedAt);
        logger_.error("Failed to update mode: " + rt::describe(e));
        throw;
    }
    logger_.info("Updated custom mode '" + mode->name() + "' (optimistic)");
    enqueue(updateOperation(*mode, oldVersion));
    scheduleSyncIfPossible();
}

void CustomModeManager::deleteMode(const std::shared_ptr<CustomMode>& mode) {
    // Copied first, because the operation still needs the id once the row is gone.
    const auto id = mode->id();
    requireQueueRoom(1);
    try {
        context_.deleteModel(mode);
        context_.save();
    } catch (const std::exception& e) {
        logger_.error("Failed to delete mode: " + rt::describe(e));
        // Brings the mode back and returns without throwing, unlike createMode and updateMode: the
        // caller learns of the failure only by finding the mode still there.
        context_.rollback();
        return;
    }
    logger_.info("Deleted custom mode (optimistic)");
    enqueue(PendingCustomModeOperation::delete_(id, options_.now()));
    scheduleSyncIfPossible();
}

void CustomModeManager::reorderModes(const std::vector<std::shared_ptr<CustomMode>>& modes) {
    // Counts the operations the last loop will queue, so that room is required before any mode
    // changes. Synced modes with sort orders 1, 0, 2 need two: the first two move and the third
    // already matches its index. If the third were still waiting for a sync, it would count as
    // well.
    std::size_t toQueue = 0;
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i]->sortOrder() != static_cast<std::int64_t>(i) || modes[i]->needsSync())
            ++toQueue;
    requireQueueRoom(toQueue);
    for (std::size_t i = 0; i < modes.size(); ++i) {
        // Modes already in place are not marked pending, which spares them a needless update.
        if (modes[i]->sortOrder() == static_cast<std::int64_t>(i)) continue;
        modes[i]->setSortOrder(static_cast<std::int64_t>(i));
        modes[i]->markPending(options_.now());
    }
    try {
        context_.save();
    } catch (const std::exception& e) {
        logger_.error("Failed to reorder modes: " + rt::describe(e));
        context_.rollback();
        return;
    }
    logger_.info("Reordered " + std::to_string(modes.size()) + " custom modes");
    // Includes modes that were pending before the reorder, so their queued state carries the
    // current position.
    for (const auto& m : modes)
        if (m->needsSync()) enqueue(updateOperation(*m, m->version()));
    scheduleSyncIfPossible();
}

namespace {

// Writes one server mode into the store: over the local row when there is one, else as a new row
// built from a copy of its fields. It does not save; that is left to the caller.
void absorbServerMode(platform::persistence::ModelContext& context,
                      const std::shared_ptr<CustomMode>& s,
                      const std::shared_ptr<CustomMode>& local) {
    // Filled by position, so the order must follow CustomMode::Fields. The status is set to synced
    // whatever the given object holds.
    CustomMode::Fields f{s->id(),        s->name(),        s->instructions(),  s->iconName(),
                         s->language(),  s->translateTo(), s->vocabulary(),    s->isEnabled(),
                         s->sortOrder(), s->version(),     SyncStatus::synced, s->createdAt(),
                         s->updatedAt()};
    if (local) {
        local->setName(f.name);
        local->setInstructions(f.instructions);
        local->setIconName(f.iconName);
        local->setLanguage(f.language);
        local->setTranslateTo(f.translateTo);
        local->setVocabulary(f.vocabulary);
        local->setIsEnabled(f.isEnabled);
        local->setSortOrder(f.sortOrder);
        // Comes after the setters, so the row ends as synced with the server's version and date.
        // The local createdAt is not overwritten.
        local->markSynced(f.version, f.updatedAt);
    } else {
        context.insert(CustomMode::make(f));
    }
}

}  // namespace

void CustomModeManager::replaceWithServerModes(
    const std::vector<std::shared_ptr<CustomMode>>& serverModes) {
    replaceWithServerItems(serverModes, fetchModes(), absorbServerMode);
}

std::optional<std::size_t> CustomModeManager::replaceWithServerModesInBatches(
    const std::vector<std::shared_ptr<CustomMode>>& serverModes, const std::set<rt::Uuid>& acknowledged,
    const std::function<void(const std::function<void()>&)>& onMain,
    const std::function<bool()>& goOn) {
    return replaceWithServerItemsInBatches(serverModes, absorbServerMode, acknowledged, onMain, goOn);
}

bool CustomModeManager::serverModesChangeNothing(
    const std::vector<std::shared_ptr<CustomMode>>& serverModes) const {
    // Takes the same function as the two replacing methods, so a field added to absorbServerMode
    // counts in this comparison too.
    return serverItemsChangeNothing(serverModes, absorbServerMode);
}

}  // namespace velto
