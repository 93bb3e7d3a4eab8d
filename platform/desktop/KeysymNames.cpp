/*
 * Translates between Unicode characters and XKB keysym names through libxkbcommon, refusing
 * control characters in both directions.
 */
#include "platform/desktop/KeysymNames.h"

#include <xkbcommon/xkbcommon.h>

namespace velto::platform {

std::string keysymNameForCharacter(char32_t character) {
    if (character < 0x20 || character == 0x7f) return {};
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(character);
    if (keysym == XKB_KEY_NoSymbol) return {};
    char name[64];
    const int length = xkb_keysym_get_name(keysym, name, sizeof name);
    // The library returns the length the whole name needs, even when it had to cut it: 64 or more
    // means a truncated name, which would match no key.
    if (length <= 0 || length >= static_cast<int>(sizeof name)) return {};
    return std::string(name, static_cast<std::size_t>(length));
}

bool isKeysymName(std::string_view name) {
    // The lookup reads up to a NUL, which a string_view does not promise.
    const std::string terminated(name);
    return xkb_keysym_from_name(terminated.c_str(), XKB_KEYSYM_NO_FLAGS) != XKB_KEY_NoSymbol;
}

std::optional<char32_t> characterForKeysymName(std::string_view name) {
    const std::string terminated(name);
    const xkb_keysym_t keysym = xkb_keysym_from_name(terminated.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    // KP_1 would otherwise come out as '1', the same as the key of the digit row.
    if (keysym >= XKB_KEY_KP_Space && keysym <= XKB_KEY_KP_9) return std::nullopt;
    const char32_t character = xkb_keysym_to_utf32(keysym);
    // Return, Tab, BackSpace, Escape and Delete type control characters: keys, not text.
    if (character < 0x20 || character == 0x7f) return std::nullopt;
    return character;
}

}  // namespace velto::platform
