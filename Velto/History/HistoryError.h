#pragma once

#include <string>

#include "runtime/Error.h"

namespace velto {

// The history store's errors, each carrying the underlying error's text.
class HistoryError : public rt::Error {
public:
    enum class Kind {
        containerCreationFailed,
        saveFailed,
        updateFailed,
        deleteFailed,
        fetchFailed,
        cleanupFailed,
        exportFailed
    };
    HistoryError(Kind kind, std::string underlying)
        : kind(kind), underlying(std::move(underlying)) {}
    std::string description() const override;

    Kind kind;
    std::string underlying;
};

}  // namespace velto
