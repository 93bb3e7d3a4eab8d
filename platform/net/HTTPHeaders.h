#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::platform {

// HTTP header fields in order, names compared without regard to case. A name may occur more
// than once (Set-Cookie in a response).
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<Field> fields);

    // Replaces every field of that name (the first keeps its place).
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    bool contains(std::string_view name) const;
    // All values of the name joined with ", ", or nothing when absent.
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

    friend bool operator==(const HTTPHeaders&, const HTTPHeaders&) = default;

    // A valid field name is a non-empty HTTP token; a valid value holds no CR, LF or NUL.
    static bool isValidName(std::string_view name);
    static bool isValidValue(std::string_view value);

private:
    std::vector<Field> fields_;
};

}  // namespace velto::platform
