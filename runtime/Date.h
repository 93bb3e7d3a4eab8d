#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace velto::rt {

// A point in wall-clock time, kept as seconds since 1970-01-01 00:00:00 UTC (double precision,
// as the stored and wire formats of the system expect).
class Date {
public:
    static constexpr double referenceDateOffset = 978307200.0;  // 2001-01-01 in Unix seconds

    constexpr Date() = default;
    static constexpr Date fromTimeIntervalSince1970(double s) { return Date(s); }
    static constexpr Date fromTimeIntervalSinceReferenceDate(double s) {
        return Date(s + referenceDateOffset);
    }
    static Date fromSystemTime(std::chrono::system_clock::time_point tp);
    // The system clock; code that needs testable time takes it from a Clock instead.
    static Date systemNow();

    constexpr double timeIntervalSince1970() const { return seconds_; }
    constexpr double timeIntervalSinceReferenceDate() const {
        return seconds_ - referenceDateOffset;
    }
    constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    std::chrono::system_clock::time_point systemTime() const;

    constexpr Date addingTimeInterval(double s) const { return Date(seconds_ + s); }
    constexpr Date operator+(double s) const { return Date(seconds_ + s); }
    constexpr Date operator-(double s) const { return Date(seconds_ - s); }
    constexpr double operator-(Date other) const { return seconds_ - other.seconds_; }

    friend constexpr bool operator==(const Date&, const Date&) = default;
    friend constexpr auto operator<=>(const Date&, const Date&) = default;

private:
    constexpr explicit Date(double s) : seconds_(s) {}
    double seconds_ = 0;
};

// ISO-8601 in UTC: "2024-05-06T07:08:09Z", with fractional seconds "2024-05-06T07:08:09.123Z".
std::string formatISO8601(Date date, bool fractionalSeconds = false);
// Accepts "Z" or a "+hh:mm"/"-hhmm" offset; fractional seconds only when allowed.
std::optional<Date> parseISO8601(std::string_view text, bool allowFractionalSeconds);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
long long daysFromCivil(int year, unsigned month, unsigned day);
void civilFromDays(long long days, int& year, unsigned& month, unsigned& day);

}  // namespace velto::rt
