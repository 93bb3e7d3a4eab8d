// The program text: every construct read into the typed program, and bad or hostile text
// refused with its line and column.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/ml/mil/MilParser.h"
#include "tests/support/ProcessLocale.h"

using namespace velto::platform::ml::mil;
using ::testing::HasSubstr;

namespace {

std::string wrap(const std::string& ops, const std::string& inputs = "tensor<fp32, [2]> x",
                 const std::string& outputs = "x", const std::string& opset = "ios17") {
    return "program(1.0)\n{\n    func main<" + opset + ">(" + inputs + ") {\n" + ops +
           "\n    } -> (" + outputs + ");\n}\n";
}

}  // namespace

TEST(MilParser, ReadsTheSampleShapeOfAProgram) {
    const auto p = MilParser::parse(
        "program(1.0)\n"
        "[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"a\", \"1\"}, {\"b\", "
        "\"2\"}})]\n"
        "{\n"
        "    func main<ios16>(tensor<fp16, [1, 10]> x, tensor<fp16, [?, 10]> y) {\n"
        "            tensor<fp16, [1, 10]> var_3 = mul(x = x, y = y)[name = tensor<string, "
        "[]>(\"op_3\")];\n"
        "        } -> (var_3);\n"
        "}\n");
    // The version is kept as the text between the parentheses, not turned into a number.
    EXPECT_EQ(p.version, "1.0");
    // ASSERT rather than EXPECT, because the next line indexes into the entries and must not run
    // when there are fewer than two.
    ASSERT_EQ(p.attributes.at("buildInfo").entries.size(), 2u);
    EXPECT_EQ(p.attributes.at("buildInfo").entries[1].value.strings[0], "2");
    ASSERT_EQ(p.functions.size(), 1u);
    const auto& f = p.functions[0];
    EXPECT_EQ(f.name, "main");
    EXPECT_EQ(f.opset, "ios16");
    ASSERT_EQ(f.inputs.size(), 2u);
    // An unknown dimension, written `?`, is stored as -1, so `[?, 10]` becomes {-1, 10}. A written
    // negative size is refused, which keeps -1 unambiguous.
    EXPECT_EQ(f.inputs[1].type.shape, (std::vector<std::int64_t>{-1, 10}));
    EXPECT_EQ(f.inputs[0].type.dtype, DType::fp16);
    ASSERT_EQ(f.body.operations.size(), 1u);
    const auto& op = f.body.operations[0];
    EXPECT_EQ(op.type, "mul");
    // Positions count from 1 and point at the start of the statement, its result type, not at the
    // operation name. The `mul` statement is on the fifth line of text after twelve spaces, hence
    // column 13.
    EXPECT_EQ(op.line, 5);
    EXPECT_EQ(op.column, 13);
    // An argument that names a value is held as one item carrying the variable's name.
    EXPECT_EQ(op.input("y")->items[0].variable, "y");
    EXPECT_EQ(op.attributes.at("name").strings[0], "op_3");
    EXPECT_EQ(f.body.outputs, std::vector<std::string>{"var_3"});
}

TEST(MilParser, ReadsLiteralsOfBothStyles) {
    // Scalars appear both in the short form `string("a")` and in the long form `tensor<string,
    // []>("a")`; both must give the same kind of value. The statement order matters, since the
    // checks below index the operations by position.
    const auto p = MilParser::parse(wrap(
        "tensor<int32, [2, 2]> a = const()[name = string(\"a\"), val = tensor<int32, [2, 2]>([[1, "
        "-2], [3, 4]])];\n"
        "tensor<fp32, []> b = const()[val = fp32(0x1p-24)];\n"
        "tensor<fp32, [3]> c = const()[val = tensor<fp32, [3]>([inf, -inf, 1.5e-3])];\n"
        "tensor<bool, []> d = const()[val = bool(true)];\n"
        "tensor<uint64, []> e = const()[val = uint64(18446744073709551)];\n"
        "tensor<fp16, [512, 80]> w = const()[val = tensor<fp16, [512, 80]>(BLOBFILE(path = "
        "string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
        "tensor<fp16, [4]> v = const()[val = tensor<fp16, [4]>(BLOBFILE(path = tensor<string, "
        "[]>(\"@model_path/weights/weight.bin\"), offset = tensor<uint64, []>(128)))];\n"
        "tensor<string, [2]> s = const()[val = tensor<string, [2]>([\"x\\\"y\", \"z\"])];"));
    const auto& ops = p.functions[0].body.operations;
    ASSERT_EQ(ops.size(), 8u);
    // Nested rows are flattened in reading order: [[1, -2], [3, 4]] becomes 1, -2, 3, 4, and the
    // shape stays in the type.
    EXPECT_EQ(ops[0].attributes.at("val").integers, (std::vector<std::int64_t>{1, -2, 3, 4}));
    // The hexadecimal float is a power of two, so exact equality is a fair check here.
    EXPECT_EQ(ops[1].attributes.at("val").numbers[0], 0x1p-24);
    // A scalar has an empty shape, yet still holds one value.
    EXPECT_TRUE(ops[1].attributes.at("val").type.shape.empty());
    EXPECT_EQ(ops[2].attributes.at("val").numbers[1], -INFINITY);
    EXPECT_EQ(ops[2].attributes.at("val").numbers[2], 1.5e-3);
    // Booleans share the `numbers` storage with floats, true being 1, while integer types go to
    // `integers`.
    EXPECT_EQ(ops[3].attributes.at("val").numbers[0], 1);
    EXPECT_EQ(ops[4].attributes.at("val").integers[0], 18446744073709551);
    // A blob literal records only path and offset. The 512 by 80 type needs no inline values, so
    // the count check applied to written arrays does not apply to it.
    ASSERT_TRUE(ops[5].attributes.at("val").blob);
    EXPECT_EQ(ops[5].attributes.at("val").blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(ops[5].attributes.at("val").blob->offset, 64u);
    EXPECT_EQ(ops[6].attributes.at("val").blob->offset, 128u);
    // The escaped quote is unescaped in the stored string and does not end it.
    EXPECT_EQ(ops[7].attributes.at("val").strings, (std::vector<std::string>{"x\"y", "z"}));
}

// The application runs in the person's locale (Qt sets it); a model's program reads the same
// where the decimal separator is a comma.
class MilParserInLocale : public ::testing::TestWithParam<std::string> {};

TEST_P(MilParserInLocale, ReadsFractionsWithTheirPoint) {
    // The locale has to be in place before parse runs. With a comma as separator, a conversion
    // that follows the locale would stop at the point and read 0.5 as 0.
    VELTO_USE_PROCESS_LOCALE(locale, GetParam());
    const auto p = MilParser::parse(
        wrap("tensor<fp32, [3]> c = const()[val = tensor<fp32, [3]>([0.5, -1.25e-3, 2.0])];\n"
             "tensor<fp32, []> e = const()[val = fp32(1e-05)];"));
    const auto& ops = p.functions[0].body.operations;
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].attributes.at("val").numbers, (std::vector<double>{0.5, -1.25e-3, 2.0}));
    EXPECT_EQ(ops[1].attributes.at("val").numbers[0], 1e-05);
}

// Runs the test above once for each locale in the list, with the locale as its parameter.
INSTANTIATE_TEST_SUITE_P(PersonLocales, MilParserInLocale,
                         ::testing::ValuesIn(velto::testing::personLocales()),
                         velto::testing::localeTestName);

TEST(MilParser, ReadsListsMultipleResultsBlocksStatesAndFunctions) {
    // `n` is used by the loop but declared nowhere in this text, and parsing must still succeed:
    // the parser records names without resolving them. The two `cond` blocks are separated by a
    // semicolon, while the `while_loop` blocks follow each other directly and carry their own
    // inputs.
    const auto p = MilParser::parse(
        "program(1.0)\n{\n"
        "  func main<ios18>(tensor<fp32, [2]> x, state<tensor<fp16, [1, 4]>> cache) {\n"
        "    tensor<fp32, [4]> c = concat(values = (x, x), axis = int32(0), interleave = "
        "bool(false));\n"
        "    (tensor<fp32, [1]> a, tensor<fp32, [1]> b) = split(x = x, num_splits = int32(2), "
        "axis = int32(0));\n"
        "    tensor<fp16, [1, 4]> r = read_state(input = cache);\n"
        "    tensor<bool, []> p = const()[val = bool(true)];\n"
        "    tensor<fp32, [1]> y = cond(pred = p) {\n"
        "      tensor<fp32, [1]> t = mul(x = a, y = b);\n"
        "    } -> (t); {\n"
        "    } -> (b);\n"
        "    (tensor<int32, []> i, tensor<fp32, [1]> z) = while_loop(loop_vars = (n, a)) "
        "(tensor<int32, []> i0, tensor<fp32, [1]> z0) {\n"
        "      tensor<bool, []> go = less(x = i0, y = n);\n"
        "    } -> (go) (tensor<int32, []> i1, tensor<fp32, [1]> z1) {\n"
        "      tensor<int32, []> i2 = add(x = i1, y = int32(1));\n"
        "    } -> (i2, z1);\n"
        "  } -> (c, y);\n"
        "  func second<ios17>(tensor<fp32, [?]> x) {\n  } -> (x);\n"
        "}\n");
    ASSERT_EQ(p.functions.size(), 2u);
    EXPECT_NE(p.function("second"), nullptr);
    const auto& f = p.functions[0];
    // A state type wraps its tensor: the outer kind is `state`, and the element type is found on
    // `elements[0]`.
    EXPECT_EQ(f.inputs[1].type.kind, Type::Kind::state);
    EXPECT_EQ(f.inputs[1].type.elements[0].dtype, DType::fp16);
    const auto& ops = f.body.operations;
    ASSERT_EQ(ops.size(), 6u);
    // Parentheses around the values make the argument a list, even when the same variable occurs
    // twice; duplicates are kept.
    EXPECT_TRUE(ops[0].input("values")->isList);
    EXPECT_EQ(ops[0].input("values")->items.size(), 2u);
    // A value written in place is stored as a literal on the item, where a reference would carry a
    // variable name.
    EXPECT_EQ(ops[0].input("axis")->items[0].literal->integers[0], 0);
    EXPECT_EQ(ops[1].results.size(), 2u);
    EXPECT_EQ(ops[1].results[1].name, "b");
    ASSERT_EQ(ops[4].blocks.size(), 2u);
    EXPECT_EQ(ops[4].blocks[0].operations.size(), 1u);
    // The second `cond` block has no operations and only passes on `b` from the enclosing
    // function.
    EXPECT_EQ(ops[4].blocks[1].outputs, std::vector<std::string>{"b"});
    ASSERT_EQ(ops[5].blocks.size(), 2u);
    EXPECT_EQ(ops[5].blocks[1].inputs[0].name, "i1");
    EXPECT_EQ(ops[5].blocks[1].outputs, (std::vector<std::string>{"i2", "z1"}));
}

TEST(MilParser, RefusesBadTextWithWhereItIs) {
    struct Case {
        const char* name;
        std::string text;
        int line;
        int column;
        const char* message;
    };
    const Case cases[] = {
        {"Empty", "", 1, 1, "expected 'program'"},
        {"NoFunction", "program(1.0)\n{\n}\n", 1, 1, "no function"},
        {"UnknownType", wrap("tensor<fp12, [2]> y = relu(x = x);"), 4, 8, "unknown element type"},
        {"MissingSemicolon", wrap("tensor<fp32, [2]> y = relu(x = x)\n"), 6, 5, "expected ';'"},
        {"TooFewValues", wrap("tensor<int32, [3]> y = const()[val = tensor<int32, [3]>([1, 2])];"),
         4, 56, "holds 2 values"},
        {"TooManyValues", wrap("tensor<int32, [1]> y = const()[val = tensor<int32, [1]>([1, 2])];"),
         4, 61, "more values than the type holds"},
        {"BadInteger", wrap("tensor<int32, []> y = const()[val = int32(1.5)];"), 4, 43,
         "bad integer"},
        {"HugeInteger", wrap("tensor<int64, []> y = const()[val = int64(99999999999999999999)];"),
         4, 43, "bad integer"},
        {"Unterminated", wrap("tensor<string, []> y = const()[val = string(\"abc)];"), 4, 45,
         "unterminated string"},
        {"StrayCharacter", wrap("tensor<fp32, [2]> y = relu(x = x) $;"), 4, 35,
         "unexpected character"},
        {"NegativeDim", wrap("tensor<fp32, [-2]> y = relu(x = x);"), 4, 15, "negative dimension"},
        {"FlexibleLiteral", wrap("tensor<fp32, [?]> y = const()[val = tensor<fp32, [?]>([1])];"), 4,
         54, "fixed shape"},
        {"BlobWithoutOffset",
         wrap("tensor<fp32, [2]> y = const()[val = tensor<fp32, [2]>(BLOBFILE(path = "
              "string(\"w\")))];"),
         4, 83, "path and an offset"},
        {"TrailingText", wrap("") + "junk", 7, 1, "unexpected text"},
        {"UnterminatedBlock", "program(1.0)\n{\n func main<ios17>() {\n", 4, 1,
         "unterminated block"},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, as all rows share the same checks.
        SCOPED_TRACE(c.name);
        try {
            MilParser::parse(c.text);
            // Reached only when parse accepts the text. It does not stop the loop, so the
            // remaining rows still run.
            ADD_FAILURE() << "parsed";
        } catch (const MilParseError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_EQ(e.line, c.line) << e.what();
            EXPECT_EQ(e.column, c.column) << e.what();
        }
    }
}

TEST(MilParser, HostileNestingAndSizesAreBounded) {
    // Checks the message only, not the position. An exception of another type is not caught here
    // and fails the test.
    auto refused = [](const std::string& text, const char* message) {
        try {
            MilParser::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const MilParseError& e) {
            EXPECT_THAT(e.what(), HasSubstr(message));
        }
    };
    // 10,000 nested types, arrays, lists and blocks: refused at the bound, no deep recursion.
    std::string deepType;
    for (int i = 0; i < 10000; ++i) deepType += "list<";
    // The brackets are never closed, so the depth bound must trigger on the way in, before the
    // missing ends are noticed.
    refused(wrap("", deepType + "fp32", "x"), "nesting deeper than 64");
    // Here the brackets balance, leaving the depth as the first thing to refuse.
    refused(wrap("tensor<int32, [1]> y = const()[val = tensor<int32, [1]>(" +
                 std::string(10000, '[') + "1" + std::string(10000, ']') + ")];"),
            "nesting deeper than 64");
    std::string deepBlocks;
    for (int i = 0; i < 10000; ++i) deepBlocks += "tensor<fp32, [2]> y = cond(pred = p) {\n";
    refused(wrap(deepBlocks), "nesting deeper than 64");
    // A literal type of 2^40 elements is refused from its few values, never allocated.
    refused(wrap("tensor<fp32, [1048576, 1048576]> y = const()[val = tensor<fp32, [1048576, "
                 "1048576]>([1, 2])];"),
            "holds 2 values");
    // Three dimensions of 2^32 multiply to 2^96. In 64 bits the product would wrap to 0, so the
    // size has to be checked for overflow before it is compared with the number of values.
    refused(wrap("tensor<fp32, [4294967296, 4294967296, 4294967296]> y = const()[val = "
                 "tensor<fp32, [4294967296, 4294967296, 4294967296]>([1])];"),
            "too large");
    std::string rank = "tensor<fp32, [";
    // Forty ones plus the final one give rank 41. The element count is just 1, so the size check
    // cannot catch this and the rank needs its own bound.
    for (int i = 0; i < 40; ++i) rank += "1, ";
    refused(wrap("", rank + "1]> x"), "rank above 32");
}
