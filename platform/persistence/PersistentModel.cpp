/*
 * Keeps an object's current attribute values beside those the store last held, and tells its
 * context when a current value changes. Reads and writes by key first pass the entity's check of
 * index, name and type, which throws on a mismatch.
 */
#include "platform/persistence/PersistentModel.h"

#include "platform/persistence/PersistenceError.h"
#include "platform/persistence/detail/ContextState.h"

namespace velto::platform::persistence {

// `stored_` copies `values_`, so it relies on being declared after it. The entity is kept by
// address and must outlive the object.
PersistentModel::PersistentModel(const EntityDescription& entity)
    : entity_(&entity), values_(entity.initialValues()), stored_(values_) {}

PersistentModel::~PersistentModel() = default;

bool PersistentModel::hasChanges() const {
    switch (status_) {
        case Status::inserted:
        case Status::deleting:
            return true;
        case Status::persisted:
            // Compares contents, so setting an attribute back to its stored value makes the object
            // unchanged again.
            return values_ != stored_;
        default:
            return false;
    }
}

const Value& PersistentModel::value(std::size_t index, std::string_view name,
                                    AttributeType type) const {
    entity_->checkedAttribute(index, name, type);
    return values_[index];
}

void PersistentModel::assign(std::size_t index, std::string_view name, AttributeType type,
                             Value v) {
    auto& attribute = entity_->checkedAttribute(index, name, type);
    if (std::holds_alternative<std::monostate>(v) && !attribute.isOptional)
        throw PersistenceError(
            PersistenceError::Kind::unknownAttribute,
            "'" + attribute.name + "' of '" + entity_->name() + "' is not optional");
    // Assigning an equal value does not reach the context, so it causes no notification.
    if (values_[index] == v) return;
    values_[index] = std::move(v);
    // The value is already in place when the context hears of it. With no living context the
    // change simply stays in the object.
    if (auto context = context_.lock()) context->didChange(*this);
}

}  // namespace velto::platform::persistence
