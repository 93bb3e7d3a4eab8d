#pragma once

#include "platform/persistence/PersistentModel.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {

// The id of a history entry the user deleted here. The server keeps every entry it was sent
// and has no deletion, so its list would otherwise bring the entry back as a placeholder.
class DeletedHistoryItem final : public platform::persistence::PersistentModel {
public:
    struct Keys {
        static constexpr platform::persistence::Attribute<rt::Uuid> id{0, "id"};
        static constexpr platform::persistence::Attribute<rt::Date> deletedAt{1, "deletedAt"};
    };
    static const platform::persistence::EntityDescription& entityDescription();
    DeletedHistoryItem();
};

}  // namespace velto
