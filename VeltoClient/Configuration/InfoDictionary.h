#pragma once

#include <string_view>

#include "runtime/Json.h"

namespace velto::client {

// The application's build-time information, read like a bundle's information dictionary. The
// application installs it once at start-up; until then it is empty.
class InfoDictionary {
public:
    // The value of a key; null when absent.
    static rt::Json value(std::string_view key);
    // Replaces the whole dictionary (an object; anything else empties it).
    static void install(rt::Json dictionary);
};

}  // namespace velto::client
