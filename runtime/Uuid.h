#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::rt {

// A 128-bit identifier. Text form is upper case with hyphens; parsing accepts either case.
class Uuid {
public:
    Uuid() = default;  // all zero
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static Uuid random();  // version 4
    static std::optional<Uuid> parse(std::string_view text);

    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool isNil() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Generates ids; the live one is random, the incrementing one gives
// 00000000-0000-0000-0000-000000000000, ...-000000000001, ... for tests.
class UuidGenerator {
public:
    using Fn = std::function<Uuid()>;
    explicit UuidGenerator(Fn fn) : fn_(std::move(fn)) {}
    Uuid operator()() const { return fn_(); }

    static UuidGenerator live();
    static UuidGenerator incrementing();
    static UuidGenerator constant(Uuid value);

private:
    Fn fn_;
};

}  // namespace velto::rt

template <>
struct std::hash<velto::rt::Uuid> {
    std::size_t operator()(const velto::rt::Uuid& u) const noexcept;
};
