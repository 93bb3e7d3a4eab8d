/*
 * Converts bytes to padded Base64 text and back. Both directions go through a 24-bit number that
 * holds three bytes or four 6-bit digits. The encoder fills missing bytes with zero bits and marks
 * them with '=', and the decoder counts those marks to know how many bytes to leave out.
 */
#include "runtime/Base64.h"

#include <cstdint>

namespace velto::rt {
namespace {

// The digit's value from 0 to 63, for example 27 for 'b', or -1 for other characters. '=' also
// gives -1, so the decoder tests for it separately.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encoded(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto byte = [&](std::size_t k) {
            // Without the unsigned step, a byte of 0x80 or more could sign-extend and overwrite
            // its neighbours' bits in n.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
        };
        std::uint32_t n = byte(i) << 16;
        if (i + 1 < bytes.size()) n |= byte(i + 1) << 8;
        if (i + 2 < bytes.size()) n |= byte(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64Decoded(std::string_view text, bool skipUnknownCharacters) {
    // Declared outside the branch because text becomes a view of it and is read until the end.
    std::string kept;
    if (skipUnknownCharacters) {
        for (char c : text)
            if (base64Value(c) >= 0 || c == '=') kept.push_back(c);
        text = kept;
    }
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding may fill only the last one or two places of the final group.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                v[k] = 0;
            } else {
                if (padding > 0) return std::nullopt;
                v[k] = base64Value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        const std::uint32_t n =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<char>(n >> 16));
        // "QQ==" gives n = 0x410000 with padding 2, so only the byte 0x41 is written.
        if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

}  // namespace velto::rt
