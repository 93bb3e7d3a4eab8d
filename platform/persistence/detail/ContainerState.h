#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/persistence/ModelContainer.h"
#include "platform/persistence/detail/Sqlite.h"

namespace velto::platform::persistence::detail {

// The store's SQL for one model, built once from the schema.
struct EntityStore {
    const EntityDescription* entity = nullptr;
    std::int64_t entityNumber = 0;  // Z_ENT
    std::string selectSql;          // SELECT Z_PK, <columns> FROM <table>
    std::string countSql;
    std::string insertSql;
    std::string deleteSql;
    std::string allocateSql;  // reserves a block of primary keys, returns the last one
};

struct ContainerState {
    ContainerState(Schema schema, ModelConfiguration configuration);

    // Throws PersistenceError (unknownModel).
    const EntityStore& storeFor(const EntityDescription& entity) const;
    // A new connection to the store for a context. Throws SqliteError.
    std::unique_ptr<Connection> connect() const;
    void didSave();

    Schema schema;
    ModelConfiguration configuration;
    std::string target;
    int openFlags = 0;
    std::vector<EntityStore> stores;
    // Open for the container's life: it keeps an in-memory store alive.
    std::unique_ptr<Connection> keeper;

    std::mutex observersMutex;
    std::map<std::uint64_t, std::function<void()>> observers;
    std::uint64_t nextObserver = 0;
};

}  // namespace velto::platform::persistence::detail
