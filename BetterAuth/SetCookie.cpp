/*
 * Turns Set-Cookie text, which may hold several cookies joined by commas, into cookie objects. The
 * parser first has the splitter cut the header into single cookie texts, then cuts each of these
 * at its semicolons: the first piece gives name and value, the others become a map of attributes.
 * Helpers read the numbers and dates among them, and HTTPCookie::make has the last word on whether
 * a cookie results. No state is kept between calls, and pieces that cannot be read are left out
 * without an error.
 */
#include "BetterAuth/SetCookie.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>

#include "runtime/Text.h"

namespace betterauth {

using velto::platform::HTTPCookie;
using velto::rt::Date;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at the first "=", dropping empty pieces.
std::vector<std::string_view> splitFirstEquals(std::string_view piece) {
    // The parts are views into `piece`, so they last only as long as its text. "a=b=c" gives "a"
    // and "b=c", "a=" gives just "a", and "=" gives nothing, so callers check the count before
    // they index.
    std::vector<std::string_view> parts;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        if (!piece.empty()) parts.push_back(piece);
        return parts;
    }
    auto left = piece.substr(0, eq);
    auto right = piece.substr(eq + 1);
    if (!left.empty()) parts.push_back(left);
    if (!right.empty()) parts.push_back(right);
    return parts;
}

// Upper-cases the first letter of each word and lower-cases the rest: "STRICT" becomes "Strict". A
// digit does not end a word, so "a1b" becomes "A1b", while any other non-letter does: "x-y"
// becomes "X-Y".
std::string capitalized(std::string_view s) {
    std::string out;
    bool start = true;
    // ASCII case only: toupper and tolower follow the process's locale, and in tr_TR "STRICT"
    // would keep its "I".
    for (char ch : s) {
        const char lower = velto::rt::text::asciiLowercased(ch);
        if (lower >= 'a' && lower <= 'z') {
            out += start ? static_cast<char>(lower - 'a' + 'A') : lower;
            start = false;
        } else {
            out += ch;
            start = !(ch >= '0' && ch <= '9');
        }
    }
    return out;
}

// Accepts an optional sign and then digits to the end: "+60" gives 60 and "-5" gives -5, while "",
// "+", "+-5" and "60s" give none.
std::optional<std::int64_t> decimalInteger(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view digits = s;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    std::int64_t value = 0;
    // from_chars reads a leading minus but not a plus, so the plus is cut off first. A number too
    // large for 64 bits comes back as an error and gives none.
    std::string_view text = s.front() == '+' ? s.substr(1) : s;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// An HTTP date (RFC 1123, RFC 850 or asctime form, always UTC).
std::optional<Date> httpDate(std::string_view text) {
    // strptime needs a terminated string, which a view does not promise, hence the copy.
    std::string s(trim(text));
    static const char* formats[] = {"%a, %d %b %Y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S",
                                    "%a %b %d %H:%M:%S %Y", "%a, %d-%b-%Y %H:%M:%S"};
    for (const char* format : formats) {
        // Starts from zero for each format, since a failed attempt may have filled some fields
        // already.
        std::tm tm{};
        const char* end = strptime(s.c_str(), format, &tm);
        if (!end) continue;
        // The formats stop before the zone, so what is left must be empty, GMT or UTC. Another
        // zone such as "+0200" rejects the match, as the time would be read as UTC.
        std::string_view rest = trim(end);
        if (!rest.empty() && velto::rt::text::asciiLowercased(rest) != "gmt" &&
            velto::rt::text::asciiLowercased(rest) != "utc")
            continue;
        // tm_year counts from 1900, so 70 stands for 1970. This also turns down a two-digit year
        // that %Y took literally, such as 15.
        if (tm.tm_year < 70) continue;
        // timegm takes the fields as UTC; mktime would shift them by the local time zone.
        return Date::fromTimeIntervalSince1970(static_cast<double>(timegm(&tm)));
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> splitSetCookieHeader(std::string_view header) {
    // One pass: the only comma that does not split is the one right after the weekday that
    // opens an Expires value ("Expires=Wed, 21 Oct ..."), so the scan follows each attribute
    // just far enough to recognise that place.
    enum class At { name, attribute, expiresName, expiresEquals, weekday, elsewhere };
    static constexpr std::string_view expires = "expires";
    std::vector<std::string> result;
    std::size_t begin = 0;
    At at = At::name;
    std::size_t matched = 0;  // letters of "expires" seen at the start of an attribute
    // Stores the trimmed text from `begin` up to `end` and moves past the comma there. Blank texts
    // are dropped, so "a=1,,b=2" gives two cookies.
    auto flush = [&](std::size_t end) {
        auto t = trim(header.substr(begin, end - begin));
        if (!t.empty()) result.emplace_back(t);
        begin = end + 1;
    };
    for (std::size_t i = 0; i < header.size(); ++i) {
        const char ch = header[i];
        const char lowerCh = velto::rt::text::asciiLowercased(ch);
        if (ch == ',') {
            if (at == At::weekday) {
                // Only one comma is spared for each date. In "a=1; Expires=Wed, 21 Oct 2015
                // 07:28:00 GMT, b=2" the first comma stays and the second splits.
                at = At::elsewhere;
                continue;
            }
            flush(i);
            // Back to the name state, where letters are not matched, so a cookie that is itself
            // called "expires" is not taken for the attribute.
            at = At::name;
            continue;
        }
        if (ch == ';') {
            // A semicolon starts a new attribute from whatever state the scan is in, so an odd
            // value cannot upset the attributes after it.
            at = At::attribute;
            matched = 0;
            continue;
        }
        switch (at) {
            case At::name:
            case At::elsewhere:
                break;
            case At::attribute:
                if (isBlank(ch) && matched == 0) break;
                if (lowerCh == expires[0]) {
                    at = At::expiresName;
                    matched = 1;
                } else {
                    at = At::elsewhere;
                }
                break;
            case At::expiresName:
                // Blanks are allowed between the full word and its "=". A longer name such as
                // "expiresAt" fails here and counts as any other attribute.
                if (matched < expires.size() && lowerCh == expires[matched]) {
                    ++matched;
                } else if (matched == expires.size() && (isBlank(ch) || ch == '=')) {
                    if (ch == '=') at = At::expiresEquals;
                } else {
                    at = At::elsewhere;
                }
                break;
            case At::expiresEquals:
                if (isBlank(ch)) break;
                // Only a value that opens with a letter can have a weekday. In "Expires=0, b=2"
                // the comma therefore splits.
                at = std::isalpha(static_cast<unsigned char>(ch)) ? At::weekday : At::elsewhere;
                break;
            case At::weekday:
                // A digit before any comma means the date has none after its weekday: "Wed Oct 21
                // 07:28:00 2015, b=2" leaves this state at the 2 and splits at the comma.
                if (!std::isalpha(static_cast<unsigned char>(ch)) && !isBlank(ch))
                    at = At::elsewhere;
                break;
        }
    }
    // The last text has no comma behind it. Even after a trailing comma `begin` is at most
    // header.size(), so substr does not throw.
    flush(header.size());
    return result;
}

std::vector<HTTPCookie> parseSetCookieHeader(std::string_view header,
                                             const velto::platform::URL& url, Date now) {
    std::vector<HTTPCookie> cookies;
    for (const auto& text : splitSetCookieHeader(header)) {
        std::string_view cookie = trim(text);
        while (!cookie.empty() && (cookie.front() == '+' || cookie.front() == ','))
            cookie.remove_prefix(1);
        while (!cookie.empty() && (cookie.back() == '+' || cookie.back() == ','))
            cookie.remove_suffix(1);
        if (cookie.empty()) continue;

        // Holds at least one piece after the loop, even without a semicolon, which makes front()
        // below valid.
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        while (true) {
            auto semi = cookie.find(';', start);
            pieces.push_back(trim(cookie.substr(
                start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
            if (semi == std::string_view::npos) break;
            start = semi + 1;
        }

        auto nameValue = splitFirstEquals(pieces.front());
        if (nameValue.empty()) continue;
        HTTPCookie::Properties p;
        p.name = std::string(nameValue[0]);
        p.value = nameValue.size() > 1 ? std::string(nameValue[1]) : std::string();

        // Keys are lower-cased because attribute names ignore case. A repeated attribute
        // overwrites the earlier one, and a bare flag such as Secure is stored with an empty
        // value, so flags are tested by presence.
        std::map<std::string, std::string> attributes;
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            auto kv = splitFirstEquals(pieces[i]);
            if (kv.empty()) continue;
            attributes[velto::rt::text::asciiLowercased(kv[0])] =
                kv.size() > 1 ? std::string(kv[1]) : std::string();
        }

        p.domain = url.host().value_or("");
        p.path = attributes.count("path") ? attributes["path"] : "/";
        // Max-Age wins over Expires (RFC 6265 5.3).
        if (auto it = attributes.find("max-age"); it != attributes.end()) {
            // Zero or less deletes the cookie at once (RFC 6265 5.2.2), not one moment later.
            if (auto seconds = decimalInteger(it->second))
                p.expiresDate = *seconds > 0 ? now + static_cast<double>(*seconds)
                                             : Date::fromTimeIntervalSince1970(0);
        }
        // Reached without a date when Max-Age is absent or is not a whole number that fits. If
        // Expires gives none either, the date stays unset.
        if (!p.expiresDate) {
            if (auto it = attributes.find("expires"); it != attributes.end())
                p.expiresDate = httpDate(it->second);
        }
        p.isSecure = attributes.count("secure") > 0;
        p.isHTTPOnly = attributes.count("httponly") > 0;
        if (auto it = attributes.find("samesite"); it != attributes.end())
            p.sameSitePolicy = capitalized(it->second);

        if (auto made = HTTPCookie::make(std::move(p))) cookies.push_back(std::move(*made));
    }
    return cookies;
}

}  // namespace betterauth
