#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/Date.h"

namespace velto {

// Entries that meet every condition given: a search text (text, model name or a tag contains it,
// ignoring case), favourites only, a tag (exactly), a time span, providers, languages, a
// duration span, a recording, an edit.
struct HistoryQuery {
    std::string searchText;  // empty: no condition
    bool favoritesOnly = false;
    std::optional<std::string> tag;
    std::optional<rt::Date> since, until;
    std::vector<std::string> providers;  // empty: any
    std::vector<std::string> languages;  // empty: any
    std::optional<double> minDuration, maxDuration;
    bool onlyWithAudio = false;
    bool onlyEdited = false;
};

}  // namespace velto
