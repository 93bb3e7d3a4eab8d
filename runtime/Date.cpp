/*
 * Converts dates between the system clock, ISO-8601 text and calendar days in UTC. Formatting
 * splits the seconds into days and a remainder and passes the days to civilFromDays; parsing
 * checks the fields by position and passes the date to daysFromCivil. Both calendar functions
 * start the year in March, so that a leap day falls at its end.
 */
#include "runtime/Date.h"

#include <cmath>
#include <cstdio>

#include "runtime/EpochMilliseconds.h"

namespace velto::rt {

Date Date::fromSystemTime(std::chrono::system_clock::time_point tp) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch());
    return Date(static_cast<double>(us.count()) / 1e6);
}

Date Date::systemNow() { return fromSystemTime(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Date::systemTime() const {
    // Rounds because a double rarely holds a decimal fraction exactly, and truncating could lose a
    // microsecond.
    auto us = std::chrono::microseconds(static_cast<long long>(std::llround(seconds_ * 1e6)));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(us));
}

long long daysFromCivil(int y, unsigned m, unsigned d) {
    // January and February count as months of the previous year: 1970-01-01 becomes day 306 of the
    // year that began on 1 March 1969.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so the
    // latter gives 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int& year, unsigned& month, unsigned& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far in the era, so that dividing by 365 gives the year:
    // 135080 gives 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March, so 10 and 11 are January and February, which belong to the next
    // calendar year.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (month <= 2));
}

std::string formatISO8601(Date date, bool fractional) {
    double t = date.timeIntervalSince1970();
    long long ms = static_cast<long long>(std::floor(t * 1000.0 + 0.5));
    // Without a fraction the time is floored, not rounded: 1.9996 prints second 01 here but 02.000
    // with one.
    if (!fractional) ms = static_cast<long long>(std::floor(t)) * 1000;
    // Rounds down before 1970 too, which keeps the remainder non-negative: -1 ms gives second -1
    // and 999 ms.
    long long secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    int millis = static_cast<int>(ms - secs * 1000);
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long rem = secs - days * 86400;
    int y;
    unsigned mo, d;
    civilFromDays(days, y, mo, d);
    char buf[40];
    int hh = static_cast<int>(rem / 3600), mi = static_cast<int>(rem % 3600 / 60),
        ss = static_cast<int>(rem % 60);
    if (fractional)
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", y, mo, d, hh, mi, ss,
                      millis);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, mo, d, hh, mi, ss);
    return buf;
}

std::optional<Date> parseISO8601(std::string_view s, bool allowFractional) {
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    // The size test has to come before the direct indexing; 20 characters is the shortest form,
    // ending in Z.
    if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
        !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    // Second 60 is let through, as in a leap second, and counts as second 0 of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t pos = 19;
    double frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        if (!allowFractional) return std::nullopt;
        ++pos;
        double scale = 0.1;
        std::size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int offset = 0;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(pos + 1, 2, oh)) return std::nullopt;
        std::size_t p = pos + 3;
        if (p < s.size() && s[p] == ':') ++p;
        if (!digits(p, 2, om)) return std::nullopt;
        // A plus sign means local time is ahead of UTC, so the offset is subtracted below:
        // 12:00+02:00 is 10:00Z.
        offset = sign * (oh * 3600 + om * 60);
        pos = p + 2;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    double t = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec - offset) + frac;
    return Date::fromTimeIntervalSince1970(t);
}

std::optional<Date> dateFromMillisecondsSince1970(double milliseconds) {
    static const double first = static_cast<double>(daysFromCivil(1, 1, 1)) * 86400000.0;
    static const double afterLast = static_cast<double>(daysFromCivil(10000, 1, 1)) * 86400000.0;
    // Negating the range test also refuses NaN, which fails both comparisons; years 1 to 9999
    // pass.
    if (!(milliseconds >= first && milliseconds < afterLast)) return std::nullopt;
    return Date::fromTimeIntervalSince1970(milliseconds / 1000.0);
}

}  // namespace velto::rt
