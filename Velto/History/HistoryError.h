#pragma once

#include <string>

#include "runtime/KindError.h"

namespace velto {

// The history store's errors, each carrying the underlying error's text.
struct HistoryErrorCases;
using HistoryError = rt::KindError<HistoryErrorCases>;
struct HistoryErrorCases {
    enum class Kind {
        containerCreationFailed,
        saveFailed,
        updateFailed,
        deleteFailed,
        fetchFailed,
        cleanupFailed,
        exportFailed
    };
    std::string describe(Kind kind) const;

    std::string underlying;
};

}  // namespace velto
