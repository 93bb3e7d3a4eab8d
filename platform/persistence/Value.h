#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto::platform::persistence {

// Raw bytes of a data attribute.
using Data = std::vector<std::uint8_t>;

// The kinds of attribute a persistent model can declare. Lists are stored in text or data
// attributes in the encoding the record itself chooses (for example a JSON array).
enum class AttributeType { text, integer, real, boolean, date, uuid, data };

std::string_view attributeTypeName(AttributeType type);

// One attribute value; std::monostate stands for an absent optional.
using Value =
    std::variant<std::monostate, std::string, std::int64_t, double, bool, rt::Date, rt::Uuid, Data>;

// Maps the C++ type of an attribute to its kind. Supported: std::string, std::int64_t, double,
// bool, rt::Date, rt::Uuid, Data and std::optional of each.
template <class T>
struct AttributeTraits;

#define VELTO_PERSISTENCE_ATTRIBUTE_TYPE(CppType, Kind)            \
    template <>                                                    \
    struct AttributeTraits<CppType> {                              \
        using Base = CppType;                                      \
        static constexpr AttributeType type = AttributeType::Kind; \
        static constexpr bool isOptional = false;                  \
    };
VELTO_PERSISTENCE_ATTRIBUTE_TYPE(std::string, text)
VELTO_PERSISTENCE_ATTRIBUTE_TYPE(std::int64_t, integer)
VELTO_PERSISTENCE_ATTRIBUTE_TYPE(double, real)
VELTO_PERSISTENCE_ATTRIBUTE_TYPE(bool, boolean)
VELTO_PERSISTENCE_ATTRIBUTE_TYPE(rt::Date, date)
VELTO_PERSISTENCE_ATTRIBUTE_TYPE(rt::Uuid, uuid)
VELTO_PERSISTENCE_ATTRIBUTE_TYPE(Data, data)
#undef VELTO_PERSISTENCE_ATTRIBUTE_TYPE

template <class T>
struct AttributeTraits<std::optional<T>> {
    using Base = typename AttributeTraits<T>::Base;
    static_assert(!AttributeTraits<T>::isOptional, "nested optionals are not attribute types");
    static constexpr AttributeType type = AttributeTraits<T>::type;
    static constexpr bool isOptional = true;
};

template <class T>
concept AttributeValue = requires {
    AttributeTraits<T>::type;
};

template <class T>
concept TextAttributeValue = AttributeValue<T> && AttributeTraits<T>::type == AttributeType::text;

namespace detail {

// The value that stands for "nothing stored" in a non-optional attribute of the type.
Value emptyValue(AttributeType type);
// Whether `value` holds the alternative that attributes of `type` store.
bool holdsType(const Value& value, AttributeType type);

template <AttributeValue T>
Value toValue(const T& v) {
    using Base = typename AttributeTraits<T>::Base;
    if constexpr (AttributeTraits<T>::isOptional) {
        if (!v) return Value{};
        return Value(std::in_place_type<Base>, *v);
    } else {
        return Value(std::in_place_type<Base>, v);
    }
}

template <AttributeValue T>
T fromValue(const Value& v) {
    using Base = typename AttributeTraits<T>::Base;
    const Base* p = std::get_if<Base>(&v);
    if constexpr (AttributeTraits<T>::isOptional) {
        if (!p) return std::nullopt;
        return T(*p);
    } else {
        if (!p) return Base{};
        return *p;
    }
}

}  // namespace detail
}  // namespace velto::platform::persistence
