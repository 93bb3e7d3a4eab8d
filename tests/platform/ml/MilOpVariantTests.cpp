// Op variants against values computed independently with numpy (fixtures/ holds the script),
// and the clear errors of their malformed forms.
#include <gtest/gtest.h>

#include "tests/platform/ml/MilTestSupport.h"
#include "tests/platform/ml/fixtures/OpVariantCases.h"

using namespace velto::testing::mil;

// Holds no state of its own: gtest builds one instance for an element of opVariantCases(), and
// GetParam() hands that case to the body below, which turns it into a program, runs it and
// compares the named outputs.
class MilOpVariant : public ::testing::TestWithParam<OpVariantCase> {};

TEST_P(MilOpVariant, MatchesNumpy) {
    const auto& c = GetParam();
    std::map<std::string, ml::Tensor> inputs;
    // The iterator-range constructor converts the stored values to float one by one, so the case
    // table may keep them in another numeric type.
    for (const auto& feed : c.feeds)
        inputs[feed.name] =
            floats(feed.shape, std::vector<float>(feed.values.begin(), feed.values.end()));
    std::string outputs;
    // Builds the program's result list from the expectations, so what is compared is also what is
    // returned: names a and b give "a, b".
    for (const auto& e : c.expected) outputs += (outputs.empty() ? "" : ", ") + e.name;
    const auto results = run(program(c.inputs, c.ops, outputs), inputs);
    for (const auto& e : c.expected) {
        SCOPED_TRACE(e.name);
        // A fatal check, because at() on the next line would throw for a missing name.
        ASSERT_TRUE(results.count(e.name));
        expectNear(results.at(e.name), e.shape,
                   std::vector<float>(e.values.begin(), e.values.end()), 1e-5f);
    }
}

// The case name becomes the test's suffix, so gtest needs it unique, non-empty and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Numpy, MilOpVariant, ::testing::ValuesIn(opVariantCases()),
                         [](const auto& info) { return info.param.name; });

TEST(MilOpVariantErrors, MalformedFormsAreClearErrors) {
    struct Case {
        const char* ops;
        const char* message;
    };
    // The shapes are chosen against the inputs below: x has 2 rows but the first gather's indices
    // have 3; axes 0 and -2 of a rank-2 tensor are the same axis, as -2 + 2 = 0; the last mask
    // sets three places for two values. The two constexpr cases add an identity only to supply the
    // y asked for.
    const Case cases[] = {
        {"tensor<fp32, [2, 2]> y = gather(x = x, indices = tensor<int32, [3, 2]>([0, 1, 0, 1, 0, "
         "1]), axis = int32(1), batch_dims = int32(1));",
         "do not share the batch dimensions"},
        {"tensor<fp32, [2, 3]> y = gather(x = x, indices = tensor<int32, [2, 1]>([0, 1]), axis = "
         "int32(0), batch_dims = int32(1));",
         "batch_dims 1 outside"},
        {"tensor<fp32, [2, 5]> y = concat(values = (x, z), axis = int32(1), interleave = "
         "bool(true));",
         "interleaved values of different shapes"},
        {"tensor<fp32, [1, 1, 1, 1, 1]> y = avg_pool(x = v, kernel_sizes = tensor<int32, [3]>([1, "
         "1, 1]), strides = tensor<int32, [3]>([1, 1, 1]), pad_type = string(\"valid\"), "
         "ceil_mode = bool(true));",
         "ceil_mode is for 1-D and 2-D pooling only"},
        {"tensor<fp32, [1, 2, 3]> y = max_pool(x = u, kernel_sizes = tensor<int32, [1]>([2]), "
         "pad_type = string(\"same\"), ceil_mode = bool(true));",
         "ceil_mode cannot be used with same padding"},
        {"tensor<fp32, [2, 3]> y = layer_norm(x = x, axes = tensor<int32, [2]>([0, -2]));",
         "given twice"},
        {"tensor<fp32, [2, 3]> y = layer_norm(x = x, axes = tensor<int32, [1]>([0]), gamma = "
         "tensor<fp32, [3]>([1, 1, 1]));",
         "gamma and beta must match"},
        {"(tensor<uint1, [2, 2]> m, tensor<fp32, [2]> w) = constexpr_lut_to_sparse(indices_mask = "
         "tensor<uint1, [1, 2]>([1, 1]), indices_nonzero_data = tensor<uint1, [2]>([0, 1]), lut = "
         "tensor<fp32, [1, 1, 2, 2]>([1, 2, 3, 4]));\n"
         "tensor<fp32, [2, 3]> y = identity(x = x);",
         "vector tables need a vector_axis"},
        {"(tensor<uint1, [1, 3]> m, tensor<fp32, [3]> w) = "
         "constexpr_sparse_blockwise_shift_scale(data_mask = tensor<uint1, [1, 3]>([1, 1, 1]), "
         "nonzero_data = tensor<int8, [2]>([4, 5]), scale = tensor<fp32, [1, 1]>([0.5]));\n"
         "tensor<fp32, [2, 3]> y = identity(x = x);",
         "fewer values than the mask sets"},
    };
    // One signature serves the whole table, so a case can read x, z, v or u and leave the others
    // unused.
    const std::string inputs =
        "tensor<fp32, [2, 3]> x, tensor<fp32, [2, 2]> z, tensor<fp32, [1, 1, 1, 1, 1]> v, "
        "tensor<fp32, [1, 2, 3]> u";
    const std::map<std::string, ml::Tensor> feeds{{"x", floats({2, 3}, {1, 2, 3, 4, 5, 6})},
                                                  {"z", floats({2, 2}, {1, 2, 3, 4})},
                                                  {"v", floats({1, 1, 1, 1, 1}, {1})},
                                                  {"u", floats({1, 2, 3}, {1, 2, 3, 4, 5, 6})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Caught inside the loop, so one case's outcome does not keep the later ones from running.
        try {
            run(program(inputs, std::string("    ") + c.ops, "y"), feeds);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            // Only a fragment has to match, which leaves the rest of the wording free to change.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
