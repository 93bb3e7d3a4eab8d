#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform::ml::mil {

// Element types of program values and of weight blobs.
enum class DType {
    fp16,
    fp32,
    fp64,
    bf16,
    fp8e4m3fn,
    fp8e5m2,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
    boolean,
    string,
};

std::optional<DType> dtypeFromName(std::string_view name);
std::string_view dtypeName(DType type);
bool isFloat(DType type);
// Bits of one element (strings: 0).
int dtypeBits(DType type);

// Text for an error message: bytes that are not printable ASCII (a program's stray or
// malicious bytes, control characters) spelled as \xNN, the rest kept.
std::string printableText(std::string_view text);

// A value's type. Tensors carry a shape (-1 for a flexible dimension); a bare scalar type
// (`int32(3)`) is a tensor of rank 0.
struct Type {
    enum class Kind { tensor, list, tuple, dict, state };
    Kind kind = Kind::tensor;
    DType dtype = DType::fp32;
    std::vector<std::int64_t> shape;
    std::vector<Type> elements;  // list: 1, tuple: n, dict: key and value, state: 1
    std::int64_t listLength = -1;

    std::string describe() const;
};

// Where a constant's bytes are: a blob record of a weight file of the bundle.
struct BlobReference {
    std::string path;
    std::uint64_t offset = 0;
};

struct LiteralEntry;

// A literal value: a typed tensor of numbers or strings, a blob reference, or a dict.
struct Literal {
    Type type;
    std::vector<double> numbers;         // floats and bools
    std::vector<std::int64_t> integers;  // integer element types
    std::vector<std::string> strings;
    std::optional<BlobReference> blob;
    // A dict's entries. Their own type, not a pair of literals: a pair's traits need the
    // literal complete while it is still being defined.
    std::vector<LiteralEntry> entries;

    std::int64_t count() const;
};

struct LiteralEntry {
    Literal key;
    Literal value;
};

// One argument of an op: a variable, a literal, or a parenthesised list of them.
struct ArgumentItem {
    std::string variable;  // empty for a literal
    std::shared_ptr<Literal> literal;
};
struct Argument {
    std::vector<ArgumentItem> items;
    bool isList = false;
};

struct NamedType {
    std::string name;
    Type type;
};

struct Operation;

struct Block {
    std::vector<NamedType> inputs;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
};

struct Operation {
    std::string type;
    std::vector<NamedType> results;
    std::vector<std::pair<std::string, Argument>> inputs;
    std::map<std::string, Literal> attributes;
    std::vector<Block> blocks;
    int line = 0;
    int column = 0;

    const Argument* input(std::string_view name) const;
};

struct Function {
    std::string name;
    std::string opset;
    std::vector<NamedType> inputs;
    std::map<std::string, Literal> attributes;
    Block body;
};

struct Program {
    std::string version;
    std::map<std::string, Literal> attributes;
    std::vector<Function> functions;

    const Function* function(std::string_view name) const;
};

}  // namespace velto::platform::ml::mil
