/*
 * Builds the entity description of a deletion record once, on first use, and hands the same object
 * to each new record; the id is indexed, the deletion time is not.
 */
#include "Velto/Models/DeletedHistoryItem.h"

namespace velto {

using platform::persistence::AttributeDescription;
using platform::persistence::EntityDescription;

const EntityDescription& DeletedHistoryItem::entityDescription() {
    static const auto e = EntityDescription::of<DeletedHistoryItem>(
        "DeletedHistoryItem",
        {AttributeDescription::of(Keys::id).indexed(), AttributeDescription::of(Keys::deletedAt)});
    return e;
}

DeletedHistoryItem::DeletedHistoryItem() : PersistentModel(entityDescription()) {}

}  // namespace velto
