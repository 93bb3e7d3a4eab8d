#pragma once

#include <string>

#include "runtime/KindError.h"

namespace velto::platform::persistence {

// Every failure of the persistence layer. `detail` carries the specific cause (usually SQLite's
// own message) and `sqliteCode` SQLite's result code when SQLite reported the failure (else 0).
struct PersistenceErrorCases;
using PersistenceError = rt::KindError<PersistenceErrorCases>;
struct PersistenceErrorCases {
    enum class Kind {
        openFailed,           // the store file could not be opened or created
        incompatibleStore,    // the file is no store of this schema and cannot be migrated
        invalidSchema,        // a model or schema declaration is malformed
        unknownModel,         // a model type that the container's schema does not hold
        unknownAttribute,     // a key that names no attribute of the model it is used with
        modelInOtherContext,  // an object handed to a context it does not belong to
        fetchFailed,          // a fetch or count failed in the store
        saveFailed,           // a save failed; nothing of it reached the store
        readOnlyStore,        // a save on a store configured not to allow saving
    };

    std::string describe(Kind kind) const;

    std::string detail;
    int sqliteCode;
};

// Whether the failure lies in the store file's content (no database, damaged, or a schema that
// cannot be migrated): only then does moving the file aside and starting anew help. A full disk,
// a read-only or locked file or an I/O error say nothing of the content; the file is kept.
bool isUnreadableStore(const PersistenceError& error);

}  // namespace velto::platform::persistence
