/*
 * Holds header fields as a list of name and value pairs in the order added, with names compared
 * ignoring ASCII case. Repeated names are allowed: add keeps them apart, set folds them into one,
 * and the readers return them either joined or separately. The validity checks stand alone; add
 * and set do not call them.
 */
#include "platform/net/HTTPHeaders.h"

#include <algorithm>

#include "runtime/Text.h"

namespace velto::platform {

HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
    for (const auto& [n, v] : fields) add(n, v);
}

void HTTPHeaders::set(std::string_view name, std::string_view value) {
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) {
        return rt::text::equalIgnoringAsciiCase(f.first, name);
    });
    if (it == fields_.end()) {
        fields_.emplace_back(std::string(name), std::string(value));
        return;
    }
    // The first match keeps its place and the spelling of its name, and later ones go: with A: 1,
    // B: 2, a: 3, setting "a" to 9 leaves A: 9, B: 2.
    it->second = std::string(value);
    auto keep = it - fields_.begin();
    // Counts original positions, because erase_if shifts fields as it goes and their addresses no
    // longer tell which one to keep.
    std::size_t index = 0;
    std::erase_if(fields_, [&](const Field& f) {
        bool drop = static_cast<std::ptrdiff_t>(index) != keep &&
                    rt::text::equalIgnoringAsciiCase(f.first, name);
        ++index;
        return drop;
    });
}

void HTTPHeaders::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaders::remove(std::string_view name) {
    std::erase_if(fields_,
                  [&](const Field& f) { return rt::text::equalIgnoringAsciiCase(f.first, name); });
}

bool HTTPHeaders::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) {
        return rt::text::equalIgnoringAsciiCase(f.first, name);
    });
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& f : fields_) {
        if (!rt::text::equalIgnoringAsciiCase(f.first, name)) continue;
        // Tests for a value, not for text, so an empty first field still counts: "" and "b" give
        // ", b".
        if (out)
            *out += ", " + f.second;
        else
            out = f.second;
    }
    return out;
}

std::vector<std::string> HTTPHeaders::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_)
        if (rt::text::equalIgnoringAsciiCase(f.first, name)) out.push_back(f.second);
    return out;
}

bool HTTPHeaders::isValidName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Refuses space, control characters, DEL and every byte outside ASCII.
        if (u <= 0x20 || u >= 0x7f) return false;
        return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
}

bool HTTPHeaders::isValidValue(std::string_view value) {
    // The length 3 keeps NUL in the set. An empty value passes.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace velto::platform
