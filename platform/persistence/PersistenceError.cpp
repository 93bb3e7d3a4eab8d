/*
 * Turns a persistence failure into a readable sentence, and judges from its kind and SQLite code
 * whether the store file's content is at fault.
 */
#include "platform/persistence/PersistenceError.h"

#include <sqlite3.h>

namespace velto::platform::persistence {

std::string PersistenceErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::openFailed:
            return "The store could not be opened: " + detail;
        case Kind::incompatibleStore:
            return "The store is not compatible with the model: " + detail;
        case Kind::invalidSchema:
            return "The model schema is invalid: " + detail;
        case Kind::unknownModel:
            return "The model is not part of the store's schema: " + detail;
        case Kind::unknownAttribute:
            return "The attribute does not belong to the model: " + detail;
        case Kind::modelInOtherContext:
            return "The model object belongs to another context: " + detail;
        case Kind::fetchFailed:
            return "The fetch failed: " + detail;
        case Kind::saveFailed:
            return "The changes could not be saved: " + detail;
        case Kind::readOnlyStore:
            return "The store does not allow saving: " + detail;
    }
    // Reached when `kind` holds a value outside the enumerators. With no default in the switch,
    // compilers can warn when a new kind lacks its sentence.
    return detail;
}

bool isUnreadableStore(const PersistenceError& error) {
    using Kind = PersistenceError::Kind;
    // This kind decides by itself, whatever `sqliteCode` holds.
    if (error.kind == Kind::incompatibleStore) return true;
    // For example SQLITE_CORRUPT_VTAB is 267 (0x10B), and 267 & 0xff gives 11, SQLITE_CORRUPT.
    // Comparing the unmasked code would miss such variants.
    const int primary = error.sqliteCode & 0xff;  // extended codes keep the primary in the low byte
    return error.kind == Kind::openFailed &&
           (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT);
}

}  // namespace velto::platform::persistence
