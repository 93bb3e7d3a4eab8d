/*
 * Builds, converts, compares, hashes and prints free-form values. Each factory sets the kind and
 * the one field that belongs to it, and every later operation switches on the kind to pick that
 * field, so the two must stay in step. JSON comes in through fromJson and goes out through toJson,
 * both recursing through arrays and objects. Equality and hashing must agree: values that compare
 * equal have to give the same hash for the same seed.
 */
#include "BetterAuth/AnyCodable.h"

#include <bit>
#include <cmath>
#include <limits>
#include <sstream>

namespace betterauth {

using velto::rt::DecodingError;

AnyValue AnyValue::boolean(bool v) {
    AnyValue a;
    a.kind_ = Kind::boolean;
    a.b_ = v;
    return a;
}

// Narrow kinds keep only their low bits, so 300 as int8 is stored as 44 and the field always fits
// its kind. A kind that is not a signed integer falls back to int_.
AnyValue AnyValue::integer(std::int64_t v, Kind kind) {
    AnyValue a;
    a.kind_ = kind;
    switch (kind) {
        case Kind::int8:
            v = static_cast<std::int8_t>(v);
            break;
        case Kind::int16:
            v = static_cast<std::int16_t>(v);
            break;
        case Kind::int32:
            v = static_cast<std::int32_t>(v);
            break;
        case Kind::int_:
        case Kind::int64:
            break;
        default:
            a.kind_ = Kind::int_;
    }
    a.i_ = v;
    return a;
}

// Unsigned counterpart of integer: 70000 as uint16 is stored as 4464, and a kind that is not an
// unsigned integer falls back to uint.
AnyValue AnyValue::unsignedInteger(std::uint64_t v, Kind kind) {
    AnyValue a;
    a.kind_ = kind;
    switch (kind) {
        case Kind::uint8:
            v = static_cast<std::uint8_t>(v);
            break;
        case Kind::uint16:
            v = static_cast<std::uint16_t>(v);
            break;
        case Kind::uint32:
            v = static_cast<std::uint32_t>(v);
            break;
        case Kind::uint:
        case Kind::uint64:
            break;
        default:
            a.kind_ = Kind::uint;
    }
    a.u_ = v;
    return a;
}

AnyValue AnyValue::float32(float v) {
    AnyValue a;
    a.kind_ = Kind::float32;
    // Widening to double loses nothing, so hash can cast back to the same float.
    a.d_ = v;
    return a;
}

AnyValue AnyValue::float64(double v) {
    AnyValue a;
    a.kind_ = Kind::float64;
    a.d_ = v;
    return a;
}

AnyValue AnyValue::string(std::string v) {
    AnyValue a;
    a.kind_ = Kind::string;
    a.s_ = std::move(v);
    return a;
}

AnyValue AnyValue::array(Array v) {
    AnyValue a;
    a.kind_ = Kind::array;
    a.a_ = std::move(v);
    return a;
}

AnyValue AnyValue::object(Object v) {
    AnyValue a;
    a.kind_ = Kind::object;
    a.o_ = std::move(v);
    return a;
}

AnyValue AnyValue::encodable(Encoder encode) {
    AnyValue a;
    a.kind_ = Kind::encodable;
    a.encode_ = std::move(encode);
    return a;
}

AnyValue AnyValue::fromJson(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null:
            return null();
        case Json::value_t::boolean:
            return boolean(json.get<bool>());
        case Json::value_t::number_integer:
            return integer(json.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            // A number that fits the signed range becomes int_, so a parsed 5 equals integer(5).
            // Only values above 9223372036854775807 stay unsigned.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return integer(static_cast<std::int64_t>(u));
            return unsignedInteger(u);
        }
        case Json::value_t::number_float:
            return float64(json.get<double>());
        case Json::value_t::string:
            return string(json.get<std::string>());
        case Json::value_t::array: {
            Array items;
            items.reserve(json.size());
            for (const auto& element : json) items.push_back(fromJson(element));
            return array(std::move(items));
        }
        case Json::value_t::object: {
            Object members;
            for (const auto& [key, element] : json.items()) members.emplace(key, fromJson(element));
            return object(std::move(members));
        }
        default:
            break;
    }
    // Reached for JSON types without a counterpart here, such as binary data. Inside a container,
    // the error abandons the whole conversion.
    throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                        "AnyDecodable value cannot be decoded");
}

// Widths are not written: an int8 holding 1 comes out as plain 1, and reading that back gives an
// int_, which is not equal to the original.
Json AnyValue::toJson() const {
    switch (kind_) {
        case Kind::null:
            return nullptr;
        case Kind::boolean:
            return b_;
        case Kind::int_:
        case Kind::int8:
        case Kind::int16:
        case Kind::int32:
        case Kind::int64:
            return i_;
        case Kind::uint:
        case Kind::uint8:
        case Kind::uint16:
        case Kind::uint32:
        case Kind::uint64:
            return u_;
        case Kind::float32:
        case Kind::float64:
            return d_;
        case Kind::string:
            return s_;
        case Kind::array: {
            Json out = Json::array();
            for (const auto& element : a_) out.push_back(element.toJson());
            return out;
        }
        case Kind::object: {
            Json out = Json::object();
            for (const auto& [key, element] : o_) out[key] = element.toJson();
            return out;
        }
        case Kind::encodable:
            // An empty function would throw its own error when called, so it leaves the switch and
            // meets the EncodingError below.
            if (encode_) return encode_();
            break;
    }
    throw EncodingError("AnyEncodable value cannot be encoded");
}

bool operator==(const AnyValue& a, const AnyValue& b) {
    // Kinds must match before any field is read, so integer 1 and float64 1.0 differ.
    if (a.kind_ != b.kind_) return false;
    using K = AnyValue::Kind;
    switch (a.kind_) {
        case K::null:
            return true;
        case K::boolean:
            return a.b_ == b.b_;
        case K::int_:
        case K::int8:
        case K::int16:
        case K::int32:
        case K::int64:
            return a.i_ == b.i_;
        case K::uint:
        case K::uint8:
        case K::uint16:
        case K::uint32:
        case K::uint64:
            return a.u_ == b.u_;
        case K::float32:
        case K::float64:
            return a.d_ == b.d_;
        case K::string:
            return a.s_ == b.s_;
        case K::array:
            return a.a_ == b.a_;
        case K::object:
            return a.o_ == b.o_;
        case K::encodable:
            // Functions cannot be compared, so an encodable is unequal even to itself.
            return false;
    }
    return false;
}

namespace {
// Folds one value into a running hash. The result serves as the next seed, which makes a chain of
// calls depend on its order.
std::size_t mix(std::size_t seed, std::uint64_t v) {
    v ^= seed + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2);
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return static_cast<std::size_t>(v);
}
}  // namespace

// The kind is not mixed in: integer 1, unsigned 1 and true share a hash for one seed. They are
// unequal, so this costs a collision but does not break the rule between equality and hashing.
std::size_t AnyValue::hash(std::size_t seed) const {
    switch (kind_) {
        case Kind::boolean:
            return mix(seed, b_ ? 1 : 0);
        case Kind::int_:
        case Kind::int8:
        case Kind::int16:
        case Kind::int32:
        case Kind::int64:
            return mix(seed, static_cast<std::uint64_t>(i_));
        case Kind::uint:
        case Kind::uint8:
        case Kind::uint16:
        case Kind::uint32:
        case Kind::uint64:
            return mix(seed, u_);
        case Kind::float32: {
            float f = static_cast<float>(d_);
            // 0.0 and -0.0 compare equal but differ in their bits, so both are hashed as 0.
            return mix(seed, f == 0.0f ? 0 : std::bit_cast<std::uint32_t>(f));
        }
        case Kind::float64:
            return mix(seed, d_ == 0.0 ? 0 : std::bit_cast<std::uint64_t>(d_));
        case Kind::string:
            return mix(seed, std::hash<std::string>{}(s_));
        case Kind::array: {
            // Starting from the size tells an empty array from one holding a null, since a null
            // returns its seed unchanged.
            std::size_t h = mix(seed, a_.size());
            for (const auto& element : a_) h = element.hash(h);
            return h;
        }
        case Kind::object: {
            // Order-independent: each entry hashed on its own, combined by exclusive-or.
            std::size_t combined = 0;
            for (const auto& [key, element] : o_)
                combined ^= element.hash(mix(seed, std::hash<std::string>{}(key)));
            return mix(seed, combined);
        }
        default:
            // Null and encodable add nothing. Nulls still hash alike, as their equality requires.
            return seed;
    }
}

std::string AnyValue::description() const {
    switch (kind_) {
        case Kind::null:
            return "nil";
        case Kind::boolean:
            return b_ ? "true" : "false";
        case Kind::string:
            return s_;
        case Kind::encodable:
            return "<encodable>";
        case Kind::float32:
        case Kind::float64: {
            std::ostringstream out;
            // 9 and 17 significant digits are enough to tell any two floats or doubles apart. A
            // float32 of 0.1 therefore prints as 0.100000001.
            out.precision(kind_ == Kind::float32 ? 9 : 17);
            out << d_;
            return out.str();
        }
        case Kind::array:
        case Kind::object:
            // Strings inside a container appear quoted, unlike a string on its own. An encodable
            // inside runs its encoder here, so its error can leave this method.
            return toJson().dump();
        default:
            return toJson().dump();
    }
}

AnyCodable AnyCodable::fromJson(const Json& json) {
    return AnyCodable(AnyValue::fromJson(json));
}

AnyDecodable AnyDecodable::fromJson(const Json& json) {
    return AnyDecodable(AnyValue::fromJson(json));
}

}  // namespace betterauth
