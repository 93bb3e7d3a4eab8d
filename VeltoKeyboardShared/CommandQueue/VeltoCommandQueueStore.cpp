/*
 * Keeps the pending keyboard commands as one JSON value in the shared suite and changes it by
 * whole read-modify-write transactions. Each change goes through transact, which gathers metric
 * lines while the body runs and logs them only after the commit. Inside the body, loadIn decodes
 * the stored value and saveIn writes the new one, oldest command first. An unreadable value is
 * dropped as a whole, and the queue starts again empty.
 */
#include "VeltoKeyboardShared/CommandQueue/VeltoCommandQueueStore.h"

#include <functional>
#include <optional>
#include <string>

#include "VeltoKeyboardShared/AppGroup/VeltoSharedDefaultsKey.h"
#include "VeltoKeyboardShared/CommandQueue/VeltoCommandQueue.h"
#include "VeltoKeyboardShared/Support/SharedSuite.h"

namespace velto::keyboard {
namespace {

using Queue = std::vector<VeltoKeyboardCommand>;
constexpr auto kKey = VeltoSharedDefaultsKey::keyboardCommandQueue;

// Metric lines are written after the transaction has committed, once each.
struct Metric {
    std::string event;
    std::optional<VeltoKeyboardCommand> command;
    std::string reason;
    // Set only for "coalesced" lines: the queued command that had to give way.
    std::optional<VeltoKeyboardCommand> replaced;
    // Set only when the queue limit cuts commands off.
    std::optional<std::int64_t> droppedCount;
    std::int64_t queueCount;
};
using Metrics = std::vector<Metric>;

void emit(const Metrics& metrics) {
    for (const auto& m : metrics)
        VeltoCommandQueue::recordMetric(m.event, m.command, m.reason, m.replaced, m.droppedCount,
                                        m.queueCount);
}

// All or nothing: a single element that fails to decode rejects the whole queue. An empty array is
// a valid empty queue, not a failure.
std::optional<Queue> decode(const rt::Bytes& bytes) {
    try {
        auto j = rt::Json::parse(bytes.begin(), bytes.end());
        if (!j.is_array()) return std::nullopt;
        Queue queue;
        queue.reserve(j.size());
        for (const auto& element : j) queue.push_back(VeltoKeyboardCommand::fromJson(element));
        return queue;
    } catch (const rt::DecodingError&) {
        return std::nullopt;
    } catch (const rt::Json::exception&) {
        return std::nullopt;
    }
}

std::optional<rt::Bytes> encode(const Queue& queue) {
    try {
        rt::Json j = rt::Json::array();
        for (const auto& c : queue) j.push_back(c.toJson());
        auto text = rt::json::dump(j);  // compact
        return rt::Bytes(text.begin(), text.end());
    } catch (const rt::EncodingError&) {
        return std::nullopt;
    }
}

// Reads the queue inside a transaction; an unreadable value is discarded and its key removed.
Queue loadIn(rt::PreferenceStore& suite, Metrics& metrics) {
    auto value = suite.object(kKey);
    if (!value) return {};
    std::optional<Queue> queue;
    // A value of any other type than bytes leaves queue unset and is treated like a failed decode.
    if (auto* bytes = std::get_if<rt::Bytes>(&*value)) queue = decode(*bytes);
    if (queue) return *queue;
    metrics.push_back({"dropped", std::nullopt, "decode_failure", std::nullopt, std::nullopt, 0});
    // Removing the value keeps the next load from failing on it and logging the same drop again.
    suite.remove(kKey);
    return {};
}

void saveIn(rt::PreferenceStore& suite, const Queue& queue, Metrics& metrics) {
    auto bytes = encode(queue);
    if (!bytes) {
        metrics.push_back({"dropped", std::nullopt, "encode_failure", std::nullopt, std::nullopt,
                           static_cast<std::int64_t>(queue.size())});
        // Nothing is written, so the suite keeps its earlier queue; the metric's count is the size
        // of the queue that could not be saved.
        return;
    }
    suite.set(kKey, *bytes);
}

// Runs one read-modify-write; metrics are logged only when it committed.
template <class Body>
bool transact(rt::PreferenceStore& suite, Body&& body) {
    Metrics metrics;
    bool committed = detail::transaction(suite, [&](rt::PreferenceStore& s) {
        // Should the body be run again, lines from the earlier run must not be logged as well.
        metrics.clear();
        body(s, metrics);
    });
    if (committed) emit(metrics);
    return committed;
}

}  // namespace

std::vector<VeltoKeyboardCommand> VeltoCommandQueueStore::load() const {
    // Most loads only read; the transaction is needed only to remove an unreadable value.
    auto value = detail::read(*defaults, kKey);
    if (!value) return {};
    if (auto* bytes = std::get_if<rt::Bytes>(&*value))
        if (auto queue = decode(*bytes)) return *queue;
    // The value is read afresh inside the transaction. If another writer has stored a readable
    // queue since the first read, that queue is returned and not removed.
    Queue out;
    transact(*defaults,
             [&](rt::PreferenceStore& s, Metrics& metrics) { out = loadIn(s, metrics); });
    return out;
}

void VeltoCommandQueueStore::enqueue(const VeltoKeyboardCommand& command) const {
    transact(*defaults, [&](rt::PreferenceStore& s, Metrics& metrics) {
        auto queue = loadIn(s, metrics);
        for (const auto& queued : queue) {
            // Checked before coalescing, so sending a command twice neither replaces anything nor
            // moves it to the back. Only queued ids are compared; the id of a command already
            // drained is accepted again.
            if (queued.id == command.id) {
                metrics.push_back({"dropped", command, "duplicate_id", std::nullopt, std::nullopt,
                                   static_cast<std::int64_t>(queue.size())});
                return;
            }
        }
        auto group = coalescingGroup(command.type);
        bool replacedOne = false;
        if (group) {
            // Searches from the back, so the newest command of the group is replaced, and only
            // that one.
            for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
                if (coalescingGroup(it->type) != group) continue;
                auto replaced = *it;
                // A reverse iterator's base() lies one element behind it: in [A, B, C] with it at
                // B, it.base() is C and std::next(it).base() is B. The erase invalidates it, so
                // the loop has to end after this replacement.
                queue.erase(std::next(it).base());
                // The new command joins at the back and does not take over the old place: D
                // replacing B in [A, B, C] gives [A, C, D].
                queue.push_back(command);
                metrics.push_back({"coalesced", command, "group_replace_" + std::string(*group),
                                   replaced, std::nullopt,
                                   static_cast<std::int64_t>(queue.size())});
                replacedOne = true;
                break;
            }
        }
        if (!replacedOne) queue.push_back(command);
        const auto limit = static_cast<std::size_t>(VeltoCommandQueue::maxQueuedCommands);
        // Usually one command too many, but save() sets no limit: after saving 25 commands, the
        // next plain enqueue makes 26 and drops the 6 oldest. The metric names the incoming
        // command, not those dropped.
        if (queue.size() > limit) {
            auto dropped = queue.size() - limit;
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(dropped));
            metrics.push_back({"dropped", command, "queue_limit", std::nullopt,
                               static_cast<std::int64_t>(dropped),
                               VeltoCommandQueue::maxQueuedCommands});
        }
        saveIn(s, queue, metrics);
    });
}

// Overwrites the stored queue without reading it, so commands enqueued since the caller's load are
// lost. Duplicates, coalescing groups and the limit are not checked here.
void VeltoCommandQueueStore::save(const std::vector<VeltoKeyboardCommand>& commands) const {
    transact(*defaults,
             [&](rt::PreferenceStore& s, Metrics& metrics) { saveIn(s, commands, metrics); });
}

std::vector<VeltoKeyboardCommand> VeltoCommandQueueStore::drainAll() const {
    Queue out;
    bool committed = transact(*defaults, [&](rt::PreferenceStore& s, Metrics& metrics) {
        out = loadIn(s, metrics);
        // loadIn has already removed the key if its value was unreadable.
        if (s.contains(kKey)) s.remove(kKey);
    });
    // Commands whose removal did not commit stay queued and are handed out by a later drain.
    return committed ? out : Queue{};
}

}  // namespace velto::keyboard
