/*
 * Looks up element types, spells types and raw bytes as text, and finds named parts of a program.
 * The lookups of name, width and type all scan one constant table, while the float test is a
 * separate switch. Type text is built recursively and takes its element names from that table.
 * Nothing here changes a program or keeps state between calls.
 */
#include "platform/ml/mil/MilProgram.h"

#include <array>

namespace velto::platform::ml::mil {

namespace {

struct DTypeInfo {
    DType type;
    std::string_view name;
    int bits;
};

// A DType without a row here gets the name "?" and a width of 0, so a new enumerator needs a row
// and a larger array size. The names view string literals, so what dtypeName returns stays valid
// for the whole run.
constexpr std::array<DTypeInfo, 22> dtypeTable{{
    {DType::fp16, "fp16", 16},          {DType::fp32, "fp32", 32},
    {DType::fp64, "fp64", 64},          {DType::bf16, "bf16", 16},
    {DType::fp8e4m3fn, "fp8e4m3fn", 8}, {DType::fp8e5m2, "fp8e5m2", 8},
    {DType::int4, "int4", 4},           {DType::int8, "int8", 8},
    {DType::int16, "int16", 16},        {DType::int32, "int32", 32},
    {DType::int64, "int64", 64},        {DType::uint1, "uint1", 1},
    {DType::uint2, "uint2", 2},         {DType::uint3, "uint3", 3},
    {DType::uint4, "uint4", 4},         {DType::uint6, "uint6", 6},
    {DType::uint8, "uint8", 8},         {DType::uint16, "uint16", 16},
    {DType::uint32, "uint32", 32},      {DType::uint64, "uint64", 64},
    {DType::boolean, "bool", 8},        {DType::string, "string", 0},
}};

}  // namespace

std::optional<DType> dtypeFromName(std::string_view name) {
    for (const auto& info : dtypeTable)
        if (info.name == name) return info.type;
    return std::nullopt;
}

std::string_view dtypeName(DType type) {
    for (const auto& info : dtypeTable)
        if (info.type == type) return info.name;
    return "?";
}

int dtypeBits(DType type) {
    for (const auto& info : dtypeTable)
        if (info.type == type) return info.bits;
    return 0;
}

// Does not consult dtypeTable: a new float type must be listed here as well, or it falls to the
// default and counts as non-float.
bool isFloat(DType type) {
    switch (type) {
        case DType::fp16:
        case DType::fp32:
        case DType::fp64:
        case DType::bf16:
        case DType::fp8e4m3fn:
        case DType::fp8e5m2:
            return true;
        default:
            return false;
    }
}

// Recurses through the lambda for nested types. An fp16 tensor of shape {1, -1, 8} gives
// "tensor<fp16, [1, ?, 8]>"; rank 0 leaves the brackets empty.
std::string Type::describe() const {
    auto list = [](const std::vector<Type>& types) {
        std::string s;
        for (std::size_t i = 0; i < types.size(); ++i) s += (i ? ", " : "") + types[i].describe();
        return s;
    };
    switch (kind) {
        case Kind::tensor: {
            std::string s = "tensor<" + std::string(dtypeName(dtype)) + ", [";
            for (std::size_t i = 0; i < shape.size(); ++i)
                s += (i ? ", " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
            return s + "]>";
        }
        case Kind::list:
            return "list<" + list(elements) + ", " +
                   (listLength < 0 ? std::string("?") : std::to_string(listLength)) + ">";
        case Kind::tuple:
            return "tuple<" + list(elements) + ">";
        case Kind::dict:
            return "dict<" + list(elements) + ">";
        case Kind::state:
            return "state<" + list(elements) + ">";
    }
    return "?";
}

// Outside dicts the first non-empty vector decides, so a literal holding just a blob reference
// counts 0 whatever shape its type declares.
std::int64_t Literal::count() const {
    if (type.kind == Type::Kind::dict) return static_cast<std::int64_t>(entries.size());
    if (!strings.empty()) return static_cast<std::int64_t>(strings.size());
    if (!integers.empty()) return static_cast<std::int64_t>(integers.size());
    return static_cast<std::int64_t>(numbers.size());
}

// Returns the first match, or null if the name is absent. The pointer goes into the inputs vector,
// so adding or removing inputs can invalidate it.
const Argument* Operation::input(std::string_view name) const {
    for (const auto& [n, a] : inputs)
        if (n == name) return &a;
    return nullptr;
}

const Function* Program::function(std::string_view name) const {
    for (const auto& f : functions)
        if (f.name == name) return &f;
    return nullptr;
}

std::string printableText(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and the shift below would
        // index before the digits; unsigned, it gives "\xE9".
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

}  // namespace velto::platform::ml::mil
