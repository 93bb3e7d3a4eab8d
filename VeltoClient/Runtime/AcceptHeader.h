#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Text.h"

namespace velto::client {

// The quality of an Accept entry, kept in thousandths (1.000 when not given).
class QualityValue {
public:
    constexpr QualityValue() = default;
    // Clamped to 0...1 and rounded to thousandths.
    explicit QualityValue(double value)
        : thousandths_(
              static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, 1.0) * 1000.0))) {}
    static constexpr QualityValue fromThousandths(std::uint16_t t) {
        QualityValue q;
        q.thousandths_ = t > 1000 ? 1000 : t;
        return q;
    }

    constexpr std::uint16_t thousandths() const { return thousandths_; }
    constexpr bool isDefault() const { return thousandths_ == 1000; }
    double doubleValue() const { return thousandths_ / 1000.0; }
    // "0.500"
    std::string text() const { return rt::text::fixedText(doubleValue(), 3); }

    friend constexpr bool operator==(QualityValue, QualityValue) = default;

private:
    std::uint16_t thousandths_ = 1000;
};

// The response content types an operation accepts: "application/json", or any other text.
// Reading a raw value lower-cases it only to recognise JSON; `other` keeps the text as given.
// Equality compares raw values.
class AcceptableContentType {
public:
    static AcceptableContentType json() { return AcceptableContentType(std::nullopt); }
    static AcceptableContentType other(std::string text) {
        return AcceptableContentType(std::move(text));
    }
    static AcceptableContentType fromRawValue(std::string_view raw) {
        if (rt::text::asciiLowercased(raw) == "application/json") return json();
        return other(std::string(raw));
    }
    // The listed cases: JSON alone.
    static std::vector<AcceptableContentType> allCases() { return {json()}; }

    bool isJson() const { return !other_; }
    // The text of `other`.
    const std::optional<std::string>& otherValue() const { return other_; }
    std::string rawValue() const { return other_ ? *other_ : std::string("application/json"); }

    friend bool operator==(const AcceptableContentType& a, const AcceptableContentType& b) {
        return a.rawValue() == b.rawValue();
    }

private:
    explicit AcceptableContentType(std::optional<std::string> other) : other_(std::move(other)) {}
    std::optional<std::string> other_;
};

// One entry of the Accept header.
template <class ContentType>
struct AcceptHeaderContentType {
    ContentType contentType;
    QualityValue quality{};

    // One entry per listed case, each at quality 1.
    static std::vector<AcceptHeaderContentType> defaultValues() {
        std::vector<AcceptHeaderContentType> out;
        for (auto& c : ContentType::allCases()) out.push_back({c, QualityValue()});
        return out;
    }

    friend bool operator==(const AcceptHeaderContentType&,
                           const AcceptHeaderContentType&) = default;
};

// "application/json, text/plain; q=0.500": entries in order, the quality only when not 1.
template <class ContentType>
std::string acceptHeaderValue(const std::vector<AcceptHeaderContentType<ContentType>>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ", ";
        out += e.contentType.rawValue();
        if (!e.quality.isDefault()) out += "; q=" + e.quality.text();
    }
    return out;
}

}  // namespace velto::client
