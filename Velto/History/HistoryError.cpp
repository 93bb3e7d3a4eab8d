/*
 * Turns the kind of a history error into a readable sentence by putting a fixed prefix before the
 * underlying text.
 */
#include "Velto/History/HistoryError.h"

namespace velto {

std::string HistoryErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::containerCreationFailed:
            return "Failed to create history database: " + underlying;
        case Kind::saveFailed:
            return "Failed to save history item: " + underlying;
        case Kind::updateFailed:
            return "Failed to update history item: " + underlying;
        case Kind::deleteFailed:
            return "Failed to delete history item: " + underlying;
        case Kind::fetchFailed:
            return "Failed to fetch history items: " + underlying;
        case Kind::cleanupFailed:
            return "Failed to cleanup history: " + underlying;
        case Kind::exportFailed:
            return "Failed to export history: " + underlying;
    }
    // Reached only by a value outside the enumerators, as each of those returns above; the text
    // then goes out without a prefix.
    return underlying;
}

}  // namespace velto
