#pragma once

#include <any>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "runtime/Clock.h"
#include "runtime/Date.h"
#include "runtime/Issue.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"

namespace velto::rt {

enum class DependencyContext { live, preview, test };

namespace detail {
template <class K, class = void>
struct KeyValueType {
    using type = K;
};
template <class K>
struct KeyValueType<K, std::void_t<typename K::Value>> {
    using type = typename K::Value;
};
template <class K>
concept HasTestValue = requires { K::testValue(); };
template <class K>
concept HasPreviewValue = requires { K::previewValue(); };
}  // namespace detail

// The value type a key stands for: Key::Value when declared, else the key type itself (a
// dependency client struct with static liveValue()/previewValue()/testValue()).
template <class Key>
using DependencyValue = typename detail::KeyValueType<Key>::type;

// Dependency values reached by key type. Overrides made with set() reach every reducer and
// effect of a store created with them; keys not overridden give their live, preview or test
// value according to the context (made once per set of values and shared by its copies).
// Stores and effects copy their values for every reduction and every task they start, so a
// copy shares one immutable table of overrides; set() gives this object a table of its own.
class DependencyValues {
public:
    explicit DependencyValues(DependencyContext context = defaultContext());

    DependencyContext context() const { return table_->context; }

    template <class Key>
    DependencyValue<Key> get() const {
        using V = DependencyValue<Key>;
        auto type = std::type_index(typeid(Key));
        if (auto it = table_->overrides.find(type); it != table_->overrides.end())
            return std::any_cast<const V&>(*it->second);
        auto& cache = *table_->cache;
        std::lock_guard lock(cache.mutex);
        auto& slot = cache.values[type];
        if (!slot.has_value()) slot = makeDefault<Key>();
        return std::any_cast<const V&>(slot);
    }

    template <class Key>
    void set(DependencyValue<Key> value) {
        // Copies of these values keep the table they were made with.
        auto table = std::make_shared<Table>(*table_);
        table->overrides[std::type_index(typeid(Key))] =
            std::make_shared<const std::any>(std::move(value));
        table_ = std::move(table);
    }

    // The values of the running task or reducer, else the process defaults.
    static DependencyValues current();
    // The context used when no store gives one: test when VELTO_TESTING is set.
    static DependencyContext defaultContext();

    // Runs fn with `values` as the current values of this thread (and of tasks it starts).
    template <class F>
    static decltype(auto) withValues(const DependencyValues& values, F&& fn) {
        auto& locals = detail::currentLocals();
        auto saved = locals.dependencies;
        locals.dependencies = values.table_;
        struct Restore {
            detail::TaskLocals& l;
            std::shared_ptr<const void> s;
            ~Restore() { l.dependencies = std::move(s); }
        } restore{locals, std::move(saved)};
        return std::forward<F>(fn)();
    }

private:
    template <class Key>
    std::any makeDefault() const {
        switch (table_->context) {
            case DependencyContext::test:
                if constexpr (detail::HasTestValue<Key>) return std::any(Key::testValue());
                [[fallthrough]];
            case DependencyContext::preview:
                if constexpr (detail::HasPreviewValue<Key>) return std::any(Key::previewValue());
                [[fallthrough]];
            case DependencyContext::live: return std::any(Key::liveValue());
        }
        return std::any(Key::liveValue());
    }

    struct Cache {
        std::mutex mutex;
        std::map<std::type_index, std::any> values;
    };
    struct Table {
        DependencyContext context;
        // Each value is shared too, so that set() copies pointers, not clients.
        std::map<std::type_index, std::shared_ptr<const std::any>> overrides;
        std::shared_ptr<Cache> cache;
    };
    explicit DependencyValues(std::shared_ptr<const Table> table) : table_(std::move(table)) {}

    std::shared_ptr<const Table> table_;
};

// Reads a dependency from the current values.
template <class Key>
DependencyValue<Key> dependency() {
    return DependencyValues::current().template get<Key>();
}

// Builds the test value of a client member: reports "Unimplemented: '<Client>.<member>'" when
// called and returns a placeholder (a default-constructed value, or `placeholder`).
template <class Sig>
struct Unimplemented;
template <class R, class... Args>
struct Unimplemented<R(Args...)> {
    static std::function<R(Args...)> make(std::string name) {
        return [name = std::move(name)](Args...) -> R {
            reportIssue("Unimplemented: '" + name + "'");
            if constexpr (!std::is_void_v<R>) return R{};
        };
    }
    template <class P>
    static std::function<R(Args...)> make(std::string name, P placeholder) {
        return [name = std::move(name), placeholder](Args...) -> R {
            reportIssue("Unimplemented: '" + name + "'");
            return placeholder;
        };
    }
};
template <class Sig, class... P>
std::function<Sig> unimplemented(std::string name, P&&... placeholder) {
    return Unimplemented<Sig>::make(std::move(name), std::forward<P>(placeholder)...);
}

// Preview values print what they were asked, each line beginning "[Preview] ".
void previewLog(const std::string& message);

// ---- Dependencies the runtime itself provides ----

// The continuous clock (`continuousClock`).
struct ContinuousClockKey {
    using Value = std::shared_ptr<Clock>;
    static Value liveValue() { return ContinuousClock::shared(); }
    static Value testValue() { return std::make_shared<TestClock>(); }
};

// New UUIDs (`uuid`).
struct UuidKey {
    using Value = UuidGenerator;
    static Value liveValue() { return UuidGenerator::live(); }
    static Value testValue() { return UuidGenerator::incrementing(); }
};

// The current date (`date.now`).
struct DateKey {
    using Value = std::function<Date()>;
    static Value liveValue() { return [] { return Date::systemNow(); }; }
    static Value testValue() {
        return [] {
            reportIssue("Unimplemented: 'date.now'");
            return Date();
        };
    }
};

}  // namespace velto::rt
