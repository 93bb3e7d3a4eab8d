/*
 * Gives the runtime counterpart of AttributeTraits for code that knows an attribute's kind only as
 * an enum value: its name, its empty value and a check of the alternative held. The switches must
 * pair kinds and C++ types exactly as the traits do, so a new kind has to be added to each of
 * them.
 */
#include "platform/persistence/Value.h"

namespace velto::platform::persistence {

std::string_view attributeTypeName(AttributeType type) {
    switch (type) {
        case AttributeType::text:
            return "text";
        case AttributeType::integer:
            return "integer";
        case AttributeType::real:
            return "real";
        case AttributeType::boolean:
            return "boolean";
        case AttributeType::date:
            return "date";
        case AttributeType::uuid:
            return "uuid";
        case AttributeType::data:
            return "data";
    }
    // Reached only by a number outside the enumerators. The switch has no default, so a compiler
    // that checks enum switches can report a kind left out.
    return "unknown";
}

namespace detail {

// The alternative is named in place, so that the literal 0 becomes the std::int64_t alternative
// without relying on the variant's converting constructor.
Value emptyValue(AttributeType type) {
    switch (type) {
        case AttributeType::text:
            return Value(std::in_place_type<std::string>);
        case AttributeType::integer:
            return Value(std::in_place_type<std::int64_t>, 0);
        case AttributeType::real:
            return Value(std::in_place_type<double>, 0.0);
        case AttributeType::boolean:
            return Value(std::in_place_type<bool>, false);
        case AttributeType::date:
            return Value(std::in_place_type<rt::Date>);
        case AttributeType::uuid:
            return Value(std::in_place_type<rt::Uuid>);
        case AttributeType::data:
            return Value(std::in_place_type<Data>);
    }
    return Value{};
}

// An absent value yields false for every kind, so a caller that accepts optionals has to test for
// std::monostate itself.
bool holdsType(const Value& value, AttributeType type) {
    switch (type) {
        case AttributeType::text:
            return std::holds_alternative<std::string>(value);
        case AttributeType::integer:
            return std::holds_alternative<std::int64_t>(value);
        case AttributeType::real:
            return std::holds_alternative<double>(value);
        case AttributeType::boolean:
            return std::holds_alternative<bool>(value);
        case AttributeType::date:
            return std::holds_alternative<rt::Date>(value);
        case AttributeType::uuid:
            return std::holds_alternative<rt::Uuid>(value);
        case AttributeType::data:
            return std::holds_alternative<Data>(value);
    }
    return false;
}

}  // namespace detail
}  // namespace velto::platform::persistence
