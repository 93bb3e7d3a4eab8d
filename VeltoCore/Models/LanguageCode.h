#pragma once

#include <string>
#include <string_view>

namespace velto::core {

// The form in which settings and model catalogues compare language codes: ASCII lower case,
// underscores as hyphens ("pt_BR" reads as "pt-br").
std::string normalizedLanguageTag(std::string_view code);

// The first non-empty subtag of a code in that form ("pt-br" gives "pt", "-x" gives "x"); empty
// when it has none.
std::string primaryLanguageSubtag(std::string_view tag);

}  // namespace velto::core
