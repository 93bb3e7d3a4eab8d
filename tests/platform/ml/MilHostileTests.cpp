// Programs a hostile bundle could hold: shapes that do not fit an op, sizes that overflow,
// compressed weights whose parameters do not fit their data, loops that grow without end. Each
// is a clear error (or its defined value), never a read or write past a buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::testing::mil;

namespace {

// 2^62: twice or four times it no longer fits 64 bits.
const std::string huge = "4611686018427387904";

// Every program of both tables is declared with all eight of these inputs, though a row reads only
// one or two. Names and shapes have to match feeds() entry for entry. Several exist for one fault
// alone: e has no elements, m5 has one axis more than attention scores of q, and m ends in 4 where
// those scores end in 3.
const std::string inputs =
    "tensor<fp32, [1, 2, 3, 4]> q, tensor<fp32, [3, 4]> m, tensor<fp32, [1, 1, 1, 3, 3]> m5, "
    "tensor<fp32, [2, 0]> e, tensor<fp32, [4]> x, tensor<fp32, [1, 1, 4]> s, "
    "tensor<fp32, [1, 2, 2]> u, tensor<fp32, [1, 1, 2, 2]> s2";

// The data has to fill the shapes declared in inputs: 24 values for q, and none at all for e,
// since 2 * 0 is 0. Because x, s, u and s2 hold 1 to 4, an expected value in the tables shows
// which element was read.
std::map<std::string, ml::Tensor> feeds() {
    std::vector<float> q(24);
    for (std::size_t k = 0; k < q.size(); ++k) q[k] = 0.1f * static_cast<float>(k);
    return {{"q", floats({1, 2, 3, 4}, q)},
            {"m", floats({3, 4}, std::vector<float>(12, 0.0f))},
            {"m5", floats({1, 1, 1, 3, 3}, std::vector<float>(9, 0.0f))},
            {"e", floats({2, 0}, {})},
            {"x", floats({4}, {1, 2, 3, 4})},
            {"s", floats({1, 1, 4}, {1, 2, 3, 4})},
            {"u", floats({1, 2, 2}, {1, 2, 3, 4})},
            {"s2", floats({1, 1, 2, 2}, {1, 2, 3, 4})}};
}

// The message of the error `f` throws.
template <class F>
std::string errorOf(F f) {
    // Only std::runtime_error and what derives from it count as a clear error. An exception of
    // another type passes through and fails the test that called this.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Contains none of the messages the tests search for, so a program that is wrongly accepted
    // fails the search and prints this text.
    return "no error";
}

// Building the text and running it both happen inside the lambda, so an error counts whichever
// stage raises it. Only the first statement is indented here; rows with a second one carry their
// own newline and four spaces. Each row must define y, the output asked for.
std::string runError(const std::string& ops) {
    return errorOf([&] { run(program(inputs, "    " + ops, "y"), feeds()); });
}

// A program ready to run within a memory budget.
struct BudgetedProgram {
    // The budget is set once the executor is built, so it is in force for the runs that follow.
    // The path names no directory because these programs hold their constants in the text and use
    // no weight file.
    BudgetedProgram(const std::string& text, std::int64_t budget)
        : parsed(ml::MilParser::parse(text)), executor(parsed.functions.at(0), "/nonexistent") {
        executor.setMemoryBudget(budget);
    }
    // Has to stay declared ahead of executor: members are initialized in declaration order, and
    // executor is built from parsed.functions.
    ml::Program parsed;
    ml::Executor executor;
};

}  // namespace

struct HostileCase {
    // Becomes the last part of the test's name, so it must be unique within the table and made of
    // letters, digits and underscores.
    const char* name;
    std::string ops;
    // A part of the expected error, not the whole, so rows leave out the place and any wording
    // they do not depend on.
    const char* message;
};

// The oversized rows are built so that 64-bit arithmetic would wrap to something harmless looking.
// Tiling 4 elements 2^62 times gives 2^64, which wraps to 0, and so does the reshape's 2^62 * 4.
// Padding by 2^62 on both sides passes 2^63, a dilation of 2^62 under a kernel of 3 spans 2 *
// 2^62, and a transposed stride of 2^62 over 4 elements reaches 3 * 2^62.
std::vector<HostileCase> hostileCases() {
    // Left open after "attn_mask = " so that a row only adds its mask and the closing bracket.
    // With q as query and key the scores are [1, 2, 3, 3], three queries by three keys. The mask m
    // fails on its last axis, 4 against 3, while m5 ends in a fitting 3 by 3 and fails only by its
    // rank of five.
    const std::string attention =
        "tensor<fp32, [1, 2, 3, 4]> y = scaled_dot_product_attention(query = q, key = q, value = "
        "q, attn_mask = ";
    // Some rows would pass a simpler check. The split sizes 6 and -2 add up to the axis of 4, so
    // the sum alone does not reveal the negative one. The slice beginning at 2 with the largest
    // int64 as its size would wrap if begin and size were added before comparing with 4.
    // Reflecting 4 elements by 4 is one too many, as the edge element is not repeated; the table
    // of edge cases holds the longest that works, 3.
    return {
        {"AttentionMaskOfTheWrongLength", attention + "m);",
         "attn_mask of shape [3, 4] does not broadcast to [1, 2, 3, 3]"},
        {"AttentionMaskOfRankFive", attention + "m5);",
         "attn_mask of shape [1, 1, 1, 3, 3] does not broadcast"},
        {"ReflectPaddingOfAnEmptyAxis",
         "tensor<fp32, [2, 2]> y = pad(x = e, pad = tensor<int32, [2]>([1, 1]), mode = "
         "string(\"reflect\"));",
         "reflect padding of 1 on an axis of 0"},
        {"ReplicatePaddingOfAnEmptyAxis",
         "tensor<fp32, [2, 1]> y = pad(x = e, pad = tensor<int32, [2]>([0, 1]), mode = "
         "string(\"replicate\"));",
         "replicate padding of 1 on an axis of 0"},
        {"ReflectPaddingPastTheAxis",
         "tensor<fp32, [8]> y = pad(x = x, pad = tensor<int32, [2]>([4, 0]), mode = "
         "string(\"reflect\"));",
         "reflect padding of 4 on an axis of 4"},
        {"BlockwiseOffsetOfAnotherShapeThanTheScale",
         "tensor<fp32, [4]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [4]>([1, 2, "
         "3, 4]), scale = tensor<fp32, [2]>([0.5, 2]), offset = tensor<int8, [1]>([1]));\n"
         "    tensor<fp32, [4]> y = add(x = x, y = w);",
         "an offset of another shape than the scale"},
        {"DequantizeScaleThatDoesNotBroadcast",
         "tensor<fp32, [2, 3]> w = constexpr_affine_dequantize(quantized_data = tensor<int8, [2, "
         "3]>([1, 2, 3, 4, 5, 6]), zero_point = int8(0), scale = tensor<fp32, [2, 2]>([1, 2, 3, "
         "4]), axis = int32(0));\n"
         "    tensor<fp32, [2, 3]> y = mul(x = w, y = fp32(1));",
         "of shape [2, 2] does not broadcast to [2, 3]"},
        {"RuntimeDequantizeScaleThatDoesNotBroadcast",
         "tensor<fp32, [4]> y = dequantize(input = tensor<int8, [4]>([1, 2, 3, 4]), scale = "
         "tensor<fp32, [3]>([1, 2, 3]), axis = int32(0));",
         "does not broadcast"},
        {"TileOverflow",
         "tensor<fp32, [?]> y = tile(x = x, reps = tensor<int64, [1]>([" + huge + "]));",
         "overflows"},
        {"PadOverflow",
         "tensor<fp32, [?]> y = pad(x = x, pad = tensor<int64, [2]>([" + huge + ", " + huge +
             "]));",
         "overflows"},
        {"ConvDilationOverflow",
         "tensor<fp32, [1, 1, ?]> y = conv(x = s, weight = tensor<fp32, [1, 1, 3]>([1, 1, 1]), "
         "dilations = tensor<int64, [1]>([" +
             huge + "]), pad_type = string(\"same\"));",
         "overflows"},
        {"ConvTransposeStrideOverflow",
         "tensor<fp32, [1, 1, ?]> y = conv_transpose(x = s, weight = tensor<fp32, [1, 1, 3]>([1, "
         "1, 1]), strides = tensor<int64, [1]>([" +
             huge + "]));",
         "overflows"},
        {"ReshapeOverflow",
         "tensor<fp32, [?, ?, ?]> y = reshape(x = x, shape = tensor<int64, [3]>([" + huge +
             ", 4, -1]));",
         "overflows"},
        {"SplitSizesThatOverrunTheAxis",
         "(tensor<fp32, [?]> a, tensor<fp32, [?]> y) = split(x = x, split_sizes = tensor<int32, "
         "[2]>([6, -2]), axis = int32(0));",
         "a negative split size"},
        {"SliceBySizePastTheAxis",
         "tensor<fp32, [?]> y = slice_by_size(x = x, begin = tensor<int32, [1]>([2]), size = "
         "tensor<int64, [1]>([9223372036854775807]));",
         "a slice outside the input"},
        {"ConvTransposeOutputShapeShorterThanItsAxes",
         "tensor<fp32, [1, 1, ?, ?]> y = conv_transpose(x = s2, weight = tensor<fp32, [1, 1, 1, "
         "1]>([1]), output_shape = tensor<int32, [1]>([2]));",
         "output_shape needs a size per spatial axis"},
        {"InstanceNormGammaShorterThanTheChannels",
         "tensor<fp32, [1, 2, 2]> y = instance_norm(x = u, gamma = tensor<fp32, [1]>([1]), beta = "
         "tensor<fp32, [1]>([0]));",
         "gamma and beta need one value per channel"},
        {"ValidatedGatherOfANegativeIndex",
         "tensor<fp32, [1]> y = gather(x = x, indices = tensor<int32, [1]>([-1]), axis = "
         "int32(0), validate_indices = bool(true));",
         "index -1 outside an axis of 4"},
        {"ValidatedGatherAlongAxisOfANegativeIndex",
         "tensor<fp32, [1]> y = gather_along_axis(x = x, indices = tensor<int32, [1]>([-2]), "
         "axis = int32(0), validate_indices = bool(true));",
         "index -2 outside an axis of 4"},
        {"ValidatedScatterOfANegativeIndex",
         "tensor<fp32, [4]> y = scatter(data = x, indices = tensor<int32, [1]>([-1]), updates = "
         "tensor<fp32, [1]>([5]), validate_indices = bool(true));",
         "index -1 outside an axis of 4"},
    };
}

class MilHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(MilHostile, IsAClearError) {
    // The outputs of the run are dropped: a row passes by its error alone.
    const auto error = runError(GetParam().ops);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// GoogleTest evaluates the table while it is being initialized in main, after this file's globals
// are constructed, so hostileCases() can read the string huge.
INSTANTIATE_TEST_SUITE_P(Programs, MilHostile, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What stays defined beside those errors.
struct EdgeCase {
    const char* name;
    std::string ops;
    // Many rows declare y with [?], which leaves the size open in the program, so this is what
    // pins the size that was computed.
    ml::Shape shape;
    // Floats even where the program yields int64. The largest one, 2^63 - 1, rounds to 2^63 as a
    // float, so rows expecting it cannot tell it from its near neighbours; the least, -2^63, is
    // exact.
    std::vector<float> values;
};

// The counterpart of hostileCases(): inputs just as extreme that must give a result, so a check
// made too strict shows up here.
std::vector<EdgeCase> edgeCases() {
    // With x = 1, 2, 3, 4 a huge stride leaves just the element at begin: 2 from index 1, 3 from
    // index 2, 4 from index 3. The least int64 is tried as a stride because it has no positive
    // counterpart to negate into. The pooling window covers 1 and 2, hence 1.5. Reflecting by 3
    // gives 4, 3, 2 before the input and 3, 2, 1 after it. Sums past the range wrap to the least
    // integer, while 10^30, by power or by cast, ends at the largest.
    return {
        // A stride far past the axis takes its first element only.
        {"SliceWithAHugeStride",
         "tensor<fp32, [?]> y = slice_by_index(x = x, begin = tensor<int32, [1]>([1]), end = "
         "tensor<int32, [1]>([4]), stride = tensor<int64, [1]>([9223372036854775807]));",
         {1},
         {2}},
        {"SliceBackwardsWithTheLeastStride",
         "tensor<fp32, [?]> y = slice_by_index(x = x, begin = tensor<int32, [1]>([2]), end = "
         "tensor<int32, [1]>([0]), stride = tensor<int64, [1]>([-9223372036854775808]));",
         {1},
         {3}},
        {"PoolingWithAHugeStride",
         "tensor<fp32, [1, 1, ?]> y = avg_pool(x = s, kernel_sizes = tensor<int32, [1]>([2]), "
         "strides = tensor<int64, [1]>([9223372036854775807]), pad_type = string(\"same\"));",
         {1, 1, 1},
         {1.5f}},
        {"SliceBackwardsWithAHugeStride",
         "tensor<fp32, [?]> y = slice_by_index(x = x, begin = tensor<int32, [1]>([3]), end = "
         "tensor<int32, [1]>([0]), stride = tensor<int64, [1]>([-9223372036854775807]));",
         {1},
         {4}},
        {"ConstantPaddingOfAnEmptyAxis",
         "tensor<fp32, [2, 2]> y = pad(x = e, pad = tensor<int32, [2]>([1, 1]), constant_val = "
         "fp32(7));",
         {2, 2},
         {7, 7, 7, 7}},
        {"ReflectPaddingUpToTheEdge",
         "tensor<fp32, [10]> y = pad(x = x, pad = tensor<int32, [2]>([3, 3]), mode = "
         "string(\"reflect\"));",
         {10},
         {4, 3, 2, 1, 2, 3, 4, 3, 2, 1}},
        {"ReplicatePaddingPastTheEdgeByTheAxis",
         "tensor<fp32, [12]> y = pad(x = x, pad = tensor<int32, [2]>([4, 4]), mode = "
         "string(\"replicate\"));",
         {12},
         {1, 1, 1, 1, 1, 2, 3, 4, 4, 4, 4, 4}},
        // Integer arithmetic wraps as the machine's does instead of trapping.
        {"LeastIntegerDividedByMinusOne",
         "tensor<int64, [1]> y = real_div(x = tensor<int64, [1]>([-9223372036854775808]), y = "
         "tensor<int64, [1]>([-1]));",
         {1},
         {-9223372036854775808.0f}},
        {"LeastIntegerFloorDividedByMinusOne",
         "tensor<int64, [1]> y = floor_div(x = tensor<int64, [1]>([-9223372036854775808]), y = "
         "tensor<int64, [1]>([-1]));",
         {1},
         {-9223372036854775808.0f}},
        {"LeastIntegerModuloMinusOne",
         "tensor<int64, [1]> y = mod(x = tensor<int64, [1]>([-9223372036854775808]), y = "
         "tensor<int64, [1]>([-1]));",
         {1},
         {0}},
        {"IntegerSumPastTheLargest",
         "tensor<int64, [1]> y = add(x = tensor<int64, [1]>([9223372036854775807]), y = "
         "tensor<int64, [1]>([1]));",
         {1},
         {-9223372036854775808.0f}},
        {"IntegerPowerPastTheLargest",
         "tensor<int64, [1]> y = pow(x = tensor<int64, [1]>([10]), y = tensor<int64, [1]>([30]));",
         {1},
         {9223372036854775807.0f}},
        {"CastOfAFloatPastTheLargestInteger",
         "tensor<int64, [1]> y = cast(x = tensor<fp32, [1]>([1e30]), dtype = string(\"int64\"));",
         {1},
         {9223372036854775807.0f}},
        // Without validation a negative index still counts from the end.
        {"UnvalidatedGatherOfANegativeIndex",
         "tensor<fp32, [1]> y = gather(x = x, indices = tensor<int32, [1]>([-1]), axis = "
         "int32(0));",
         {1},
         {4}},
    };
}

class MilHostileEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(MilHostileEdge, KeepsItsDefinedValue) {
    // No errorOf here: an exception from the run leaves the test body and fails it.
    const auto out = run(program(inputs, "    " + GetParam().ops, "y"), feeds());
    expectNear(out.at("y"), GetParam().shape, GetParam().values);
}

// Shares the prefix Programs with the table of errors; the two stay apart because the fixture's
// name is part of the test's full name.
INSTANTIATE_TEST_SUITE_P(Programs, MilHostileEdge, ::testing::ValuesIn(edgeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A loop whose value doubles every turn stops at the prediction's memory budget, with an error
// that says so; the same loop under the budget runs.
TEST(MilHostileMemory, APredictionStopsAtItsBudget) {
    // Each turn hands (i2, p2) to the next one as its loop variables, and p2 is p1 joined to
    // itself. Starting from the single element of x, n turns give 2^n elements, so n alone decides
    // how much memory a run wants.
    const auto text = program(
        "tensor<int32, []> n, tensor<fp32, [1]> x",
        "    tensor<int32, []> zero = const()[val = int32(0)];\n"
        "    (tensor<int32, []> i, tensor<fp32, [?]> y) = while_loop(loop_vars = (zero, x)) "
        "(tensor<int32, []> i0, tensor<fp32, [?]> p0) {\n"
        "      tensor<bool, []> go = less(x = i0, y = n);\n"
        "    } -> (go) (tensor<int32, []> i1, tensor<fp32, [?]> p1) {\n"
        "      tensor<int32, []> i2 = add(x = i1, y = int32(1));\n"
        "      tensor<fp32, [?]> p2 = concat(values = (p1, p1), axis = int32(0));\n"
        "    } -> (i2, p2);",
        "y");
    BudgetedProgram loop(text, std::int64_t{1} << 20);
    // 2^16 floats: 256 KiB for the value, twice that while the loop turns.
    const auto out = loop.executor.run({{"n", ints({}, {16})}, {"x", floats({1}, {3})}});
    // All 16 turns ran: 2^16 elements, so the budget did not cut the loop short.
    EXPECT_EQ(out.at("y").count(), 1 << 16);
    // 2^18 floats would be 1 MiB alone.
    const auto error = errorOf([&] {
        // The last turn would hold its input of 2^17 floats, 512 KiB, beside a result of 1 MiB,
        // which is the whole budget already. The executor is the one that has just completed a
        // run.
        loop.executor.run({{"n", ints({}, {18})}, {"x", floats({1}, {3})}});
    });
    EXPECT_NE(error.find("of memory a prediction may"), std::string::npos) << error;
}

// Variables sharing one buffer (reshapes of a value) count it once: a budget of three values
// holds a value, two reshapes of it and a fourth value.
TEST(MilHostileMemory, SharedBuffersCountOnce) {
    // All four values are outputs, so none can be released early to make room, and the budget has
    // to hold them together.
    const auto text = program("tensor<fp32, [1024]> x",
                              "    tensor<fp32, [1024]> a = mul(x = x, y = fp32(2));\n"
                              "    tensor<fp32, [32, 32]> b = reshape(x = a, shape = tensor<int32, "
                              "[2]>([32, 32]));\n"
                              "    tensor<fp32, [4, 256]> c = reshape(x = b, shape = tensor<int32, "
                              "[2]>([4, 256]));\n"
                              "    tensor<fp32, [1024]> y = add(x = a, y = fp32(1));",
                              "a, b, c, y");
    // 12288 bytes, three values of 4096. Counted one by one, a, b, c and y would come to 16384 and
    // be refused; with a, b and c as one buffer, a and y need 8192.
    BudgetedProgram shared(text, 3 * 1024 * 4);
    const auto out = shared.executor.run({{"x", floats({1024}, std::vector<float>(1024, 1.0f))}});
    // Each x is 1, so a is 2, and c must still show that after two reshapes. The sum in y then
    // gives 3.
    EXPECT_EQ(out.at("c").floatValues()[5], 2.0f);
    EXPECT_EQ(out.at("y").floatValues()[5], 3.0f);
}

// One op asking for more than the budget has left is refused before its memory is touched.
TEST(MilHostileMemory, AValuePastWhatIsLeftIsRefusedBeforeItIsMade) {
    // 268435456 is 2^28, so the floats would take 1 GiB against a budget of 1 MiB. The size stands
    // only in fill's shape operand, as the declared type says [?].
    const auto text =
        program("tensor<fp32, [1]> x",
                "    tensor<fp32, [?]> y = fill(shape = tensor<int32, [1]>([268435456]), "
                "value = fp32(1));",
                "y");
    BudgetedProgram fill(text, std::int64_t{1} << 20);
    const auto error = errorOf([&] { fill.executor.run({{"x", floats({1}, {0})}}); });
    // The message names the computed shape and the budget, 1 << 20 being 1048576, so it also shows
    // that the size was known when the value was refused.
    EXPECT_NE(
        error.find("a value of shape [268435456] needs more than the 1048576 bytes of memory"),
        std::string::npos)
        << error;
}

// A weight file shortened after the model was loaded: a prediction that would read the lost
// bytes (decoded on the first prediction, or read where they lie in the mapping every time)
// fails with an error that says so instead of a bus error.
struct ShortenedCase {
    const char* name;
    // Passed to the executor as its allowance for decoding halves to floats.
    std::int64_t decodedHalfBytes;  // 0: the weight stays halves in the mapping
    // Runs one prediction while the file is whole, to show that an earlier success does not excuse
    // a later one from noticing the loss.
    bool predictFirst;
};

class MilShortenedWeights : public ::testing::TestWithParam<ShortenedCase> {};

TEST_P(MilShortenedWeights, IsAnErrorNotASignal) {
    // Declared before the executor and so destroyed after it, which keeps the directory in place
    // for as long as the executor may use the weight file.
    TempDir dir;
    constexpr std::int64_t width = 4096;  // 8 KiB of halves: pages past the first one
    std::string ones;
    // 0x3C00 is 1.0 as a half. Two rows of 4096 make 16 KiB, and with an input of ones each output
    // is 4096, the value the first prediction is checked against.
    for (std::int64_t k = 0; k < 2 * width; ++k) ones += le(0x3C00, 2);
    writeHalfBundle(dir, {2, width}, ones, "tensor<fp32, [1, 4096]> x",
                    "    tensor<fp32, [1, 2]> y = linear(x = x, weight = w);", "y");
    const auto function = mainOf(dir);
    // Must be built while the file still has its full length: the case under test is a file that
    // shrinks after loading.
    const ml::Executor executor(function, dir.path() / "m", 1, GetParam().decodedHalfBytes);
    const std::map<std::string, ml::Tensor> input{
        {"x", floats({1, width}, std::vector<float>(width, 1.0f))}};
    if (GetParam().predictFirst) expectNear(executor.run(input).at("y"), {1, 2}, {4096, 4096});
    // Reading a mapping raises a bus error only in pages wholly past the end of the file; the rest
    // of the page holding the end reads as zeros. Cut to 100 bytes, the file keeps its first page
    // readable, so the weight has to reach into later pages for the loss to matter.
    std::filesystem::resize_file(dir.path() / "m/weights/weight.bin", 100);
    const auto error = errorOf([&] { executor.run(input); });
    EXPECT_NE(error.find("weight.bin was shortened"), std::string::npos) << error;
}

// Predicting first is paired only with an allowance of 0. With the default one the weight is
// decoded by the first prediction, so a second would not need the lost bytes and there would be no
// error to expect.
INSTANTIATE_TEST_SUITE_P(
    Files, MilShortenedWeights,
    ::testing::Values(ShortenedCase{"DecodedOnTheFirstPrediction",
                                    ml::Executor::defaultDecodedHalfBytes, false},
                      ShortenedCase{"MappedBeforeTheFirstPrediction", 0, false},
                      ShortenedCase{"MappedAfterAPrediction", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An error names its operation's place once, and bytes of the program that are not printable
// ASCII are spelled as \xNN, at load (a stray byte, a compile-time op that fails) and in a run.
TEST(MilErrorText, NamesThePlaceOnceAndEscapesBytes) {
    // Steps on by one character after each match, so overlapping matches would count too; "at
    // line" cannot overlap itself.
    auto occurrences = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // The casts matter where char is signed: 0xFF would otherwise compare as -1. Line breaks fail
    // as well, so a message that passes is a single line.
    auto printable = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
        });
    };
    // Parsing, building the executor and running it all lie inside errorOf, so one helper serves
    // errors of all three stages. The messages then tell which operation failed.
    const auto load = [](const std::string& ops) {
        return errorOf([&] {
            const auto parsed = ml::MilParser::parse(program("tensor<fp32, [4]> x", ops, "y"));
            ml::Executor executor(parsed.functions.at(0), "/nonexistent");
            executor.run({{"x", floats({4}, {1, 2, 3, 4})}});
        });
    };
    // The stray byte stands outside any string literal of the program, so the parser meets it
    // where it expects punctuation. The semicolon also ends the C++ escape, since it is not a hex
    // digit.
    const auto stray = load("    tensor<fp32, [4]> y = relu(x = x)\xFF;");
    EXPECT_NE(stray.find("unexpected character '\\xFF'"), std::string::npos) << stray;
    EXPECT_TRUE(printable(stray)) << stray;

    // Every operand is a constant and the scale has two values to the offset's one, so the op can
    // fail without any input being read.
    const auto compileTime = load(
        "    tensor<fp32, [4]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [4]>([1, "
        "2, 3, 4]), scale = tensor<fp32, [2]>([0.5, 2]), offset = tensor<int8, [1]>([1]));\n"
        "    tensor<fp32, [4]> y = add(x = x, y = w);");
    EXPECT_NE(compileTime.find("operation 'constexpr_blockwise_shift_scale' at line 4, column 5: "),
              std::string::npos)
        << compileTime;
    // Guards against the place being added again as the error passes outwards through several
    // levels.
    EXPECT_EQ(occurrences(compileTime, "at line"), 1u) << compileTime;

    const auto runTime = load(
        "    tensor<fp32, [1, 1, 4]> s = reshape(x = x, shape = tensor<int32, [3]>([1, 1, 4]));\n"
        "    tensor<fp32, [1, 1, 4]> y = conv(x = s, weight = tensor<fp32, [1, 1, 1]>([1]), "
        "pad_type = string(\"\xC3\xA9\\n\"));");
    EXPECT_NE(runTime.find("operation 'conv' at line 5, column 5: unknown pad_type "
                           "\"\\xC3\\xA9\\x0A\""),
              std::string::npos)
        << runTime;
    EXPECT_EQ(occurrences(runTime, "at line"), 1u) << runTime;
}
