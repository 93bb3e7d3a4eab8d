/*
 * Converts between JSON text, JSON values and typed members, and turns the failures it detects
 * into DecodingError or EncodingError. Reading starts with parse(), after which the require and
 * optional readers fetch a member through requireMember(), optionalMember() or has() and check its
 * type before converting it. Writing goes through encodeDate() and checkEncodable(), and dump()
 * checks the entire value before it produces text. The functions share no state; the key or path
 * passed down serves only to name the offending value in an error.
 */
#include "runtime/Json.h"

#include <cmath>
#include <limits>

namespace velto::rt {

std::string DecodingErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::keyNotFound:
            return "No value for key \"" + path + "\".";
        case Kind::valueNotFound:
            return "The value for key \"" + path + "\" is null where a value is required.";
        case Kind::typeMismatch:
            return "The value for key \"" + path + "\" has the wrong type (" + detail + ").";
        case Kind::dataCorrupted:
            // An empty path means the document as a whole, which is how parse() reports. A failure
            // at byte 5 reads "The data is not valid: it is not JSON (at byte 5)."
            return path.empty()
                       ? "The data is not valid: " + detail + "."
                       : "The value for key \"" + path + "\" is not valid: " + detail + ".";
    }
    return "The data could not be read.";
}

std::string EncodingError::description() const {
    if (path.empty()) return "The value could not be written as JSON: " + detail + ".";
    return "The value for key \"" + path + "\" could not be written as JSON: " + detail + ".";
}

// The finiteness test comes first for every strategy, so the cases below only ever see a real
// time. The key is used for nothing but the error text.
Json encodeDate(Date date, DateStrategy strategy, std::string_view key) {
    if (!std::isfinite(date.timeIntervalSince1970()))
        throw EncodingError(std::string(key), "the date is not a finite time");
    switch (strategy) {
        case DateStrategy::secondsSinceReferenceDate:
            return date.timeIntervalSinceReferenceDate();
        case DateStrategy::millisecondsSince1970: {
            // Rounds to the nearest millisecond rather than truncating: 0.1234 s becomes 123.4 and
            // is written as 123.
            double ms = std::round(date.timeIntervalSince1970() * 1000.0);
            // Converting a double outside the 64-bit range to an integer is undefined, so the
            // range is checked first. The upper bound is exclusive because 2^63 is a double but
            // not a signed 64-bit value.
            if (!(ms >= -9223372036854775808.0 && ms < 9223372036854775808.0))
                throw EncodingError(std::string(key), "the date is out of range");
            return static_cast<std::int64_t>(ms);
        }
        case DateStrategy::iso8601:
            return formatISO8601(date, false);
        case DateStrategy::iso8601WithFractionalSeconds:
            return formatISO8601(date, true);
    }
    return nullptr;
}

// Reverses encodeDate() for the same strategy. The JSON type is checked before each conversion, so
// a mistyped value gives a typeMismatch rather than the library's own exception.
Date decodeDate(const Json& v, DateStrategy strategy, std::string_view key) {
    std::string k(key);
    switch (strategy) {
        case DateStrategy::secondsSinceReferenceDate:
            if (!v.is_number())
                throw DecodingError(DecodingError::Kind::typeMismatch, k, "expected a number");
            return Date::fromTimeIntervalSinceReferenceDate(v.get<double>());
        case DateStrategy::millisecondsSince1970:
            if (!v.is_number())
                throw DecodingError(DecodingError::Kind::typeMismatch, k, "expected a number");
            // Fractional milliseconds are accepted on reading: 1500 gives 1.5 s and 1500.5 gives
            // 1.5005 s.
            return Date::fromTimeIntervalSince1970(v.get<double>() / 1000.0);
        case DateStrategy::iso8601:
        case DateStrategy::iso8601WithFractionalSeconds: {
            if (!v.is_string())
                throw DecodingError(DecodingError::Kind::typeMismatch, k, "expected a date string");
            auto d = parseISO8601(v.get<std::string>(),
                                  strategy == DateStrategy::iso8601WithFractionalSeconds);
            if (!d)
                throw DecodingError(DecodingError::Kind::dataCorrupted, k,
                                    "expected an ISO-8601 date");
            return *d;
        }
    }
    // Reached only when the strategy holds a value outside the enumeration, as each listed case
    // returns or throws.
    throw DecodingError(DecodingError::Kind::dataCorrupted, k, "unknown date strategy");
}

namespace json {

namespace {

// The parser's document builder, except for one number. An integer literal below -2^63 does not
// fit 64 bits, so the parser reads it as a double; from -2^63 - 1024 on that double is -2^63
// itself, which would then read back as the smallest 64-bit integer. Such a literal keeps the
// next double below instead, so that it is refused as an integer like 2^63 is.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;
    // The parser calls this for each number it holds as a double. Text containing a point or an
    // exponent, such as -9223372036854775808.0, passes unchanged, since it was written as a
    // floating-point number. An integer literal such as -9223372036854775809 rounds to -2^63 and
    // is moved down to -2^63 - 2048, which toInteger() then rejects by its lower bound.
    bool number_float(double value, const std::string& text) {
        constexpr double lowest = -9223372036854775808.0;
        if (value == lowest && text.find_first_of(".eE") == std::string::npos &&
            text != "-9223372036854775808")
            value = std::nextafter(lowest, -std::numeric_limits<double>::infinity());
        return json_sax_dom_parser::number_float(value, text);
    }
};

}  // namespace

Json parse(std::string_view text) {
    // Every parser failure is a decoding error: syntax, but also numbers beyond a double.
    try {
        Json result;
        // The builder fills result by reference while sax_parse() runs, so result has to be
        // declared first and outlive it.
        DocumentBuilder builder(result);
        Json::sax_parse(text, &builder);
        return result;
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own text is for its developers, and it quotes what it read: a login page
        // or a proxy's HTML in place of a reply would reach the user's error message.
        throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                            "it is not JSON (at byte " + std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::exception& e) {
        // Takes what is not a syntax error, such as 1e999, which overflows a double. parse_error
        // derives from this exception type, so its handler has to stay ahead of this one.
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", e.what());
    }
}

// Walks the text one character at a time: the lead byte fixes the length and the bounds of the
// second byte, and any later bytes must lie in 80 to BF. For E2 82 AC the length is 3, 82 and AC
// are both within bounds, and the pointer moves on by 3. ED A0 80 fails because A0 is above the 9F
// allowed after ED. Empty text is valid.
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
        // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
        // They fall through to the rejection below, as do stray continuation bytes and F5 to FF.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;   // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;   // overlong
            if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
        } else {
            return false;
        }
        // Has to precede the reads of p[1] and beyond, which would otherwise run past the end when
        // the text stops in mid-character.
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += length;
    }
    return true;
}

// Descends depth first and throws at the first bad value, extending the path on the way. Starting
// from an empty path, the second element of "tags" inside "user" is reported as "user.tags[1]".
void checkEncodable(const Json& value, std::string_view path) {
    switch (value.type()) {
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>()))
                throw EncodingError(std::string(path), "the number is not finite");
            return;
        case Json::value_t::string:
            if (!isValidUtf8(value.get_ref<const std::string&>()))
                throw EncodingError(std::string(path), "the text is not valid UTF-8");
            return;
        case Json::value_t::array: {
            std::size_t i = 0;
            for (const auto& element : value)
                checkEncodable(element, std::string(path) + "[" + std::to_string(i++) + "]");
            return;
        }
        case Json::value_t::object:
            for (auto it = value.begin(); it != value.end(); ++it) {
                auto member = path.empty() ? it.key() : std::string(path) + "." + it.key();
                // The error names the enclosing object's path, because the bad name itself would
                // put invalid UTF-8 into the message.
                if (!isValidUtf8(it.key()))
                    throw EncodingError(std::string(path), "a member name is not valid UTF-8");
                checkEncodable(it.value(), member);
            }
            return;
        default:
            return;
    }
}

std::string dump(const Json& value) {
    // Must run before the library's dump(), which writes a non-finite number as null and by
    // default throws its own exception on invalid UTF-8.
    checkEncodable(value);
    return value.dump();
}

std::int64_t toInteger(const Json& v, const char* key) {
    // Tested before is_number_integer(), which is also true for unsigned values and would let them
    // skip the range check. 9223372036854775807 is returned, while 9223372036854775808 is refused.
    if (v.is_number_unsigned()) {
        // The parser keeps numbers above 2^63 - 1 unsigned; reading them signed would wrap.
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                                "the number does not fit a 64-bit integer");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        throw DecodingError(DecodingError::Kind::dataCorrupted, key, "a whole number was expected");
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an integer");
}

void requireObject(const Json& j) {
    if (!j.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, "", "expected an object");
}

// Returns a reference into j, so j must outlive it and stay unmodified while it is used. Absence
// is tested before null because the end iterator must not be dereferenced.
const Json& requireMember(const Json& j, const char* key) {
    requireObject(j);
    auto it = j.find(key);
    if (it == j.end()) throw DecodingError(DecodingError::Kind::keyNotFound, key, "missing value");
    if (it->is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, key, "null value");
    return *it;
}

// The pointer refers into j and has the same lifetime limits as the reference from
// requireMember(). A j that is not an object throws instead of counting as absent.
const Json* optionalMember(const Json& j, const char* key) {
    requireObject(j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

namespace {

// This and the two helpers below check the type exactly before get(), because the library would
// convert a Boolean to a number.
double asNumber(const Json& v, const char* key) {
    if (!v.is_number())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number");
    return v.get<double>();
}

bool asBool(const Json& v, const char* key) {
    if (!v.is_boolean())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a boolean");
    return v.get<bool>();
}

std::string asString(const Json& v, const char* key) {
    if (!v.is_string())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a string");
    return v.get<std::string>();
}

}  // namespace

double requireNumber(const Json& j, const char* key) {
    return asNumber(requireMember(j, key), key);
}

std::optional<double> optionalNumber(const Json& j, const char* key) {
    if (auto* m = optionalMember(j, key)) return asNumber(*m, key);
    return std::nullopt;
}

bool requireBool(const Json& j, const char* key) {
    return asBool(requireMember(j, key), key);
}

std::optional<bool> optionalBool(const Json& j, const char* key) {
    if (auto* m = optionalMember(j, key)) return asBool(*m, key);
    return std::nullopt;
}

std::string requireString(const Json& j, const char* key) {
    return asString(requireMember(j, key), key);
}

std::optional<std::string> optionalString(const Json& j, const char* key) {
    if (auto* m = optionalMember(j, key)) return asString(*m, key);
    return std::nullopt;
}

// One element that is not a string, null included, fails the entire read. The error names the
// array's key, not the element's index.
std::vector<std::string> requireStringArray(const Json& j, const char* key) {
    const auto& v = requireMember(j, key);
    if (!v.is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an array");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(asString(e, key));
    return out;
}

std::int64_t requireInteger(const Json& j, const char* key) {
    return toInteger(requireMember(j, key), key);
}

// Unlike optionalNumber() and its siblings, this gives nullopt when j is not an object. A present
// value still has to pass toInteger(), so 3.5 throws rather than counting as absent.
std::optional<std::int64_t> optionalInteger(const Json& j, const char* key) {
    if (!j.is_object() || !has(j, key)) return std::nullopt;
    return toInteger(j.at(key), key);
}

Date requireDate(const Json& j, const char* key, DateStrategy s) {
    return decodeDate(requireMember(j, key), s, key);
}

// Absent, null and a j that is not an object give nullopt; a present but malformed date throws
// from decodeDate().
std::optional<Date> optionalDate(const Json& j, const char* key, DateStrategy s) {
    if (!j.is_object() || !has(j, key)) return std::nullopt;
    return decodeDate(j.at(key), s, key);
}

// Can fail in two stages: a member that is not a string is a typeMismatch from require(), while a
// string that does not parse is dataCorrupted.
Uuid requireUuid(const Json& j, const char* key) {
    auto text = require<std::string>(j, key);
    auto u = Uuid::parse(text);
    if (!u) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "expected a UUID");
    return *u;
}

// Only absence gives nullopt. Text that is present but is no UUID throws, so bad data is not
// mistaken for a missing value.
std::optional<Uuid> optionalUuid(const Json& j, const char* key) {
    auto text = optional<std::string>(j, key);
    if (!text) return std::nullopt;
    auto u = Uuid::parse(*text);
    if (!u) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "expected a UUID");
    return u;
}

}  // namespace json
}  // namespace velto::rt
