#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/persistence/Schema.h"

namespace velto::platform::persistence {

namespace detail {
struct ContextState;
}

// Base of every persistent model class. A model class declares its attribute keys and entity
// description and offers typed accessors over get/set:
//
//     class Note final : public PersistentModel {
//     public:
//         struct Keys {
//             static constexpr Attribute<rt::Uuid> id{0, "id"};
//             static constexpr Attribute<std::string> status{1, "status"};
//         };
//         static const EntityDescription& entityDescription() {
//             static const auto e = EntityDescription::of<Note>(
//                 "Note", {AttributeDescription::of(Keys::id),
//                 AttributeDescription::of(Keys::status, "new")});
//             return e;
//         }
//         Note() : PersistentModel(entityDescription()) {}
//         rt::Uuid id() const { return get(Keys::id); }
//         void setId(const rt::Uuid& v) { set(Keys::id, v); }
//     };
//
// Objects are owned through std::shared_ptr. An object belongs to at most one ModelContext; it
// is read and written only on the thread that uses that context. Every write goes through the
// context so that it knows the object changed (and autosaves if asked to).
class PersistentModel : public std::enable_shared_from_this<PersistentModel> {
public:
    virtual ~PersistentModel();
    PersistentModel(const PersistentModel&) = delete;
    PersistentModel& operator=(const PersistentModel&) = delete;

    const EntityDescription& entity() const { return *entity_; }

    // The row's primary key (Z_PK); 0 until the object has been saved.
    std::int64_t primaryKey() const { return primaryKey_; }
    // Inserted into a context and not saved yet.
    bool isInserted() const { return status_ == Status::inserted; }
    // Deleted from its context (pending until the context saves, or saved).
    bool isDeleted() const { return status_ == Status::deleting || status_ == Status::deleted; }
    // Inserted, deleted, or an attribute differs from what the store last held.
    bool hasChanges() const;

    template <AttributeValue T>
    T get(const Attribute<T>& key) const {
        return detail::fromValue<T>(value(key.index(), key.name(), Attribute<T>::type));
    }
    template <AttributeValue T>
    void set(const Attribute<T>& key, const std::type_identity_t<T>& newValue) {
        assign(key.index(), key.name(), Attribute<T>::type, detail::toValue<T>(newValue));
    }

protected:
    // Starts with the declared defaults (others empty or absent).
    explicit PersistentModel(const EntityDescription& entity);

private:
    friend struct detail::ContextState;
    // deleting: deleted in the context, not saved yet; deleted: the deletion was saved.
    enum class Status : std::uint8_t { detached, inserted, persisted, deleting, deleted };

    const Value& value(std::size_t index, std::string_view name, AttributeType type) const;
    void assign(std::size_t index, std::string_view name, AttributeType type, Value v);

    const EntityDescription* entity_;
    std::vector<Value> values_;
    std::vector<Value> stored_;  // what the store held when last read or written
    std::weak_ptr<detail::ContextState> context_;
    std::int64_t primaryKey_ = 0;
    std::uint64_t insertionOrder_ = 0;
    Status status_ = Status::detached;
};

}  // namespace velto::platform::persistence
