#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Error.h"
#include "runtime/Json.h"

namespace betterauth {

using Json = velto::rt::Json;

// One native JSON-like value of free-form data: metadata of replies, plugin fields of the user,
// bodies and queries as plugin hooks see them. The integer and floating-point widths are kept
// apart as distinct kinds (a word-sized 1 is not an 8-bit 1).
class AnyValue {
public:
    enum class Kind {
        null,
        boolean,
        int_,  // word-sized signed integer: what decoding and integer literals give
        int8,
        int16,
        int32,
        int64,
        uint,  // word-sized unsigned integer
        uint8,
        uint16,
        uint32,
        uint64,
        float32,
        float64,
        string,
        array,
        object,
        encodable,  // a value that writes its own JSON (a request record)
    };
    using Array = std::vector<AnyValue>;
    using Object = std::map<std::string, AnyValue>;
    using Encoder = std::function<Json()>;

    AnyValue() = default;  // null
    static AnyValue null() { return {}; }
    static AnyValue boolean(bool v);
    static AnyValue integer(std::int64_t v, Kind kind = Kind::int_);
    static AnyValue unsignedInteger(std::uint64_t v, Kind kind = Kind::uint);
    static AnyValue float32(float v);
    static AnyValue float64(double v);
    static AnyValue string(std::string v);
    static AnyValue array(Array v);
    static AnyValue object(Object v);
    // A value that encodes itself with `encode`; an empty function cannot be encoded.
    static AnyValue encodable(Encoder encode);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::null; }
    bool boolValue() const { return b_; }
    std::int64_t intValue() const { return i_; }
    std::uint64_t uintValue() const { return u_; }
    double doubleValue() const { return d_; }
    const std::string& stringValue() const { return s_; }
    const Array& arrayValue() const { return a_; }
    const Object& objectValue() const { return o_; }

    // Decoding: null; then boolean, signed word, unsigned word, double, string, array, object.
    static AnyValue fromJson(const Json& json);
    // Throws an EncodingError "AnyEncodable value cannot be encoded" for an encodable without
    // an encoder; an encoder's own error passes through.
    Json toJson() const;

    // Same kind and equal under that kind (a NaN is unequal to itself; containers compare
    // element by element).
    friend bool operator==(const AnyValue& a, const AnyValue& b);
    std::size_t hash(std::size_t seed = 0) const;
    // "nil" for null, else the value's text.
    std::string description() const;

private:
    Kind kind_ = Kind::null;
    bool b_ = false;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
    std::string s_;
    Array a_;
    Object o_;
    Encoder encode_;
};

// A failure to encode a held value.
class EncodingError : public velto::rt::Error {
public:
    explicit EncodingError(std::string detail) : detail(std::move(detail)) {}
    std::string description() const override { return detail; }
    std::string detail;
};

// Literal-style construction shared by AnyCodable and AnyEncodable.
template <class Self>
class AnyLiterals {
public:
    static Self fromLiteral(std::nullptr_t) { return Self(AnyValue()); }
    static Self fromLiteral(bool v) { return Self(AnyValue::boolean(v)); }
    static Self fromLiteral(int v) { return Self(AnyValue::integer(v)); }
    static Self fromLiteral(long v) { return Self(AnyValue::integer(v)); }
    static Self fromLiteral(double v) { return Self(AnyValue::float64(v)); }
    static Self fromLiteral(const char* v) { return Self(AnyValue::string(v)); }
    static Self fromLiteral(std::string v) { return Self(AnyValue::string(std::move(v))); }
    static Self array(std::initializer_list<AnyValue> items) {
        return Self(AnyValue::array(AnyValue::Array(items)));
    }
    // A dictionary literal: when a key repeats, the first pair wins; an absent value is null.
    static Self dictionary(
        std::initializer_list<std::pair<std::string, std::optional<AnyValue>>> pairs) {
        AnyValue::Object object;
        for (const auto& [key, value] : pairs) object.emplace(key, value.value_or(AnyValue()));
        return Self(AnyValue::object(std::move(object)));
    }
};

// Decodes and encodes.
class AnyCodable : public AnyLiterals<AnyCodable> {
public:
    AnyCodable() = default;
    explicit AnyCodable(AnyValue value) : value(std::move(value)) {}
    explicit AnyCodable(const std::optional<AnyValue>& value) : value(value.value_or(AnyValue())) {}
    static AnyCodable fromJson(const Json& json);
    Json toJson() const { return value.toJson(); }
    std::string description() const { return value.description(); }
    std::string debugDescription() const { return "AnyCodable(" + description() + ")"; }
    AnyValue value;
};

// Decodes only; compares and hashes.
class AnyDecodable {
public:
    AnyDecodable() = default;
    explicit AnyDecodable(AnyValue value) : value(std::move(value)) {}
    static AnyDecodable fromJson(const Json& json);
    std::string description() const { return value.description(); }
    std::string debugDescription() const { return "AnyDecodable(" + description() + ")"; }
    friend bool operator==(const AnyDecodable& a, const AnyDecodable& b) {
        return a.value == b.value;
    }
    std::size_t hash(std::size_t seed = 0) const { return value.hash(seed); }
    AnyValue value;
};

// Encodes only; compares and hashes. Request bodies and queries travel as this.
class AnyEncodable : public AnyLiterals<AnyEncodable> {
public:
    AnyEncodable() = default;
    explicit AnyEncodable(AnyValue value) : value(std::move(value)) {}
    // A record that writes its own JSON.
    template <class Record>
    static AnyEncodable record(Record r) {
        return AnyEncodable(AnyValue::encodable([r = std::move(r)] { return r.toJson(); }));
    }
    Json toJson() const { return value.toJson(); }
    std::string description() const { return value.description(); }
    std::string debugDescription() const { return "AnyEncodable(" + description() + ")"; }
    friend bool operator==(const AnyEncodable& a, const AnyEncodable& b) {
        return a.value == b.value;
    }
    std::size_t hash(std::size_t seed = 0) const { return value.hash(seed); }
    AnyValue value;
};

using AnyCodableMap = std::map<std::string, AnyCodable>;

}  // namespace betterauth
