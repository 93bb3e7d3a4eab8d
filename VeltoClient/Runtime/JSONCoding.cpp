/*
 * Reads and writes JSON text and holds the basic coders for single values. Writing walks the value
 * recursively through writeValue and writeString, because slash escaping and the " : " spacing are
 * not what the library's own dump produces. Reading turns the library's exceptions into
 * DecodingError, and the coders throw the same type with a path that names the member at fault.
 */
#include "VeltoClient/Runtime/JSONCoding.h"

#include <cmath>
#include <limits>

namespace velto::client {

namespace {

void writeString(std::string& out, const std::string& text, const JSONEncodingOptions& options) {
    // nlohmann writes valid escapes; slashes are the one character it leaves alone.
    std::string quoted;
    try {
        // The strict handler makes dump throw on bytes that are not UTF-8, where the other
        // handlers would replace or drop them silently.
        quoted = Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw EncodingError("", "a string is not valid UTF-8");
    }
    if (options.withoutEscapingSlashes) {
        out += quoted;
        return;
    }
    // Works on the quoted text, whose escapes contain no slash of their own, so each slash found
    // is a literal one: a/b becomes a\/b. Object keys come through here too.
    for (char c : quoted) {
        if (c == '/') out += '\\';
        out += c;
    }
}

void writeValue(std::string& out, const Json& value, const JSONEncodingOptions& options,
                int depth) {
    // Does nothing in compact mode. Pretty-printed, each level indents by two spaces, so the 1 in
    // {"a":[1]} stands on its own line after four.
    auto newline = [&](int level) {
        if (!options.prettyPrinted) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (value.type()) {
        case Json::value_t::object: {
            // Handled apart, as the general path would put a line break between the braces when
            // pretty-printing.
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {  // std::map order: sorted keys
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                writeString(out, it.key(), options);
                out += options.prettyPrinted ? " : " : ":";
                writeValue(out, it.value(), options, depth + 1);
            }
            // The closing brace goes back to the depth of the object itself, one level less than
            // its members.
            newline(depth);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                writeValue(out, element, options, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case Json::value_t::string:
            writeString(out, value.get_ref<const std::string&>(), options);
            return;
        case Json::value_t::number_float: {
            double d = value.get<double>();
            // nlohmann would write null in place of these; a request never carries a null for a
            // number.
            if (!std::isfinite(d)) throw EncodingError("", "the number is not finite");
            out += value.dump();
            return;
        }
        default:
            // Null, Booleans and integers have nothing to escape or to test, so the library's text
            // is used as it is.
            out += value.dump();
            return;
    }
}

}  // namespace

Json parseJSONText(std::string_view text) {
    try {
        return rt::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The parser reports a number that overflows a double as out of range, not as a parse
        // error; to a reader both are undecodable text.
        throw rt::DecodingError(rt::DecodingError::Kind::dataCorrupted, "", e.what());
    }
}

std::string writeJSON(const Json& value, const JSONEncodingOptions& options) {
    std::string out;
    writeValue(out, value, options, 0);
    return out;
}

namespace coding {

// Paths grow from the outside in: "utterances", then "utterances[2]" through elementPath, then
// "utterances[2].startTime". An empty path is the top level and gets no leading dot.
std::string memberPath(const std::string& path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return path + "." + std::string(key);
}

std::string elementPath(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

const Json& object(const Json& value, const std::string& path) {
    if (!value.is_object())
        throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, path, "expected an object");
    // This is the caller's own value and not a copy, so the result must not outlive it.
    return value;
}

std::string Coder<std::string>::decode(const Json& j, const std::string& path) {
    if (!j.is_string())
        throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, path, "expected a string");
    return j.get<std::string>();
}

double Coder<double>::decode(const Json& j, const std::string& path) {
    // Integers count as numbers too, so 3 reads as 3.0, while the string "3" is refused.
    if (!j.is_number())
        throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, path, "expected a number");
    return j.get<double>();
}

Json Coder<double>::encode(double v, const std::string& path) {
    // Caught here, the error can name the member by its path; the similar test in writeValue has
    // no path to give.
    if (!std::isfinite(v)) throw EncodingError(path, "the number is not finite");
    return v;
}

bool Coder<bool>::decode(const Json& j, const std::string& path) {
    // The numbers 0 and 1 are not taken for Booleans.
    if (!j.is_boolean())
        throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, path, "expected a Boolean");
    return j.get<bool>();
}

std::int64_t Coder<std::int64_t>::decode(const Json& j, const std::string& path) {
    return rt::json::toInteger(j, path.c_str());
}

}  // namespace coding
}  // namespace velto::client
