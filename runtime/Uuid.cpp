/*
 * Makes, reads and prints 16-byte ids, hashes them for unordered containers and supplies
 * generators that can stand in for the random source. Parsing and printing are inverses but for
 * letter case, because both place the hyphens by the same 4-2-2-2-6 byte grouping.
 */
#include "runtime/Uuid.h"

#include <atomic>
#include <memory>
#include <random>
#include <sys/random.h>

namespace velto::rt {

Uuid Uuid::random() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may give fewer bytes than asked, so each pass fills on from `got`.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n <= 0) {
            // getrandom cannot fail on a supported kernel; fall back rather than return zeros.
            std::random_device rd;
            // Overwrites all 16 bytes, including those already read.
            for (auto& x : b) x = static_cast<std::uint8_t>(rd());
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Keeps the low four bits and sets the high ones to 4, the version: 0xAB becomes 0x4B. Byte 8
    // gets the variant bits 10 on top: 0xFF becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // 36 characters less 4 hyphens leave 16 digit pairs, none split by a hyphen, so text[i + 1]
    // stays in range and `b` is filled exactly.
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    std::size_t bi = 0;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[bi++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return Uuid(b);
}

std::string Uuid::uuidString() const {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[bytes_[i] >> 4]);
        s.push_back(digits[bytes_[i] & 0x0F]);
    }
    return s;
}

bool Uuid::isNil() const {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

UuidGenerator UuidGenerator::live() { return UuidGenerator([] { return Uuid::random(); }); }

UuidGenerator UuidGenerator::incrementing() {
    // Copies of the generator share this counter, so they continue one sequence.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    return UuidGenerator([counter] {
        std::uint64_t n = counter->fetch_add(1);
        std::array<std::uint8_t, 16> b{};
        // Lowest byte last, so ids sort in the order made: n = 258 gives b[14] = 1 and b[15] = 2.
        for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
        return Uuid(b);
    });
}

UuidGenerator UuidGenerator::constant(Uuid value) {
    return UuidGenerator([value] { return value; });
}

}  // namespace velto::rt

std::size_t std::hash<velto::rt::Uuid>::operator()(const velto::rt::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    // The product wraps as unsigned arithmetic does.
    for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
}
