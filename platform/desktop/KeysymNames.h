#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

// The keysym name of the key that types the character, as the global shortcuts take it:
// "ampersand" for '&', "udiaeresis" for 'ü', "Cyrillic_ve" for 'в', "space" for ' '. Empty
// when no keysym types it.
std::string keysymNameForCharacter(char32_t character);

// Whether the name is a keysym's ("F5", "Print"); Qt's names of some keys ("Volume Up") are not.
bool isKeysymName(std::string_view name);

// The printable character the named keysym types ('+' for "plus", 'd' for "d"); nothing for a
// key that types none ("F5", "Return") and for the keypad's, which are keys of their own.
std::optional<char32_t> characterForKeysymName(std::string_view name);

}  // namespace velto::platform
