#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/persistence/Schema.h"
#include "runtime/Subscription.h"

namespace velto::platform::persistence {

namespace detail {
struct ContainerState;
}

// Where and how a container keeps its store.
struct ModelConfiguration {
    std::string name;
    // The store file; its folder is created when missing. The file, its journals and the
    // folders created for it are this user's alone (0600, 0700). Unused when stored in memory.
    std::filesystem::path url;
    bool isStoredInMemoryOnly = false;
    bool allowsSave = true;
    // Pages each context keeps in memory, in KiB; SQLite's default (2 MiB) when absent. A
    // large store whose queries jump between rows (sorting the matches of a search) wants more.
    std::optional<std::size_t> pageCacheKiB;

    static ModelConfiguration file(std::string name, std::filesystem::path url) {
        return ModelConfiguration{std::move(name), std::move(url), false, true};
    }
    static ModelConfiguration inMemory(std::string name) {
        return ModelConfiguration{std::move(name), {}, true, true};
    }
};

// One store (a SQLite file, or a private in-memory database) holding the models of a schema.
// Opening creates the store or checks it against the schema, adding the tables and columns of
// models and attributes that are new (an added attribute takes its default in existing rows).
// On disk the layout is Core Data's: table Z<ENTITY> with Z_PK, Z_ENT, Z_OPT and one
// Z<ATTRIBUTE> column per attribute, plus Z_PRIMARYKEY and Z_METADATA (schema version and
// description), so that raw-SQL repairs of the file work. The file runs in WAL mode.
//
// A container is a cheap handle; copies share the store. Several containers may open the same
// file (in this or another process); each context sees what the others have saved.
class ModelContainer {
public:
    // Throws PersistenceError: openFailed, incompatibleStore.
    ModelContainer(Schema schema, ModelConfiguration configuration);

    const Schema& schema() const;
    const ModelConfiguration& configuration() const;

    // Calls `handler` after every successful save of a context of this container, on the
    // saving thread. Saves made through other containers are not announced.
    rt::Subscription observeSaves(std::function<void()> handler) const;

private:
    friend class ModelContext;
    std::shared_ptr<detail::ContainerState> state_;
};

}  // namespace velto::platform::persistence
