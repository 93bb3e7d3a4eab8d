/*
 * Implements the "linear" model kind as a matrix product over the last dimension of its input.
 * makeLinearKind() reads and checks the weights once while the bundle is loading and copies them
 * into float vectors; predict() then uses only those vectors and the prediction context.
 */
#include "platform/ml/kinds/LinearKind.h"

#include "platform/ml/MLModelError.h"

namespace velto::platform::ml {

namespace {

class LinearKind final : public ModelKind {
public:
    LinearKind(std::string input, std::string output, std::vector<float> weight, std::vector<float> bias,
               std::int64_t outSize, std::int64_t inSize)
        : input_(std::move(input)),
          output_(std::move(output)),
          weight_(std::move(weight)),
          bias_(std::move(bias)),
          out_(outSize),
          in_(inSize) {}

    void predict(MLPredictionContext& context) override {
        auto x = context.inputArray(input_);
        const auto& shape = x->shape();
        if (shape.empty() || shape.back() != in_)
            throw MLModelError(MLModelError::Kind::shapeMismatch,
                               "Input \"" + input_ + "\" must end in a dimension of " + std::to_string(in_));
        // A float copy in row-major order, which hides the input's strides and element type from
        // the loops.
        auto values = x->toFloatVector();
        auto outShape = shape;
        outShape.back() = out_;
        auto y = context.makeOutput(output_, outShape, MLMultiArrayDataType::float32);
        // Leading dimensions are flattened into rows: input [2, 5, 3] with in_ = 3 has 30 values,
        // so 10 rows. The test avoids dividing by zero.
        const std::int64_t rows = in_ ? static_cast<std::int64_t>(values.size()) / in_ : 0;
        std::vector<float> result(static_cast<std::size_t>(rows * out_));
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t o = 0; o < out_; ++o) {
                // weight_ is row-major [out, in], so the weights of output o start at o * in_; an
                // empty bias_ means no bias.
                float acc = bias_.empty() ? 0.0f : bias_[static_cast<std::size_t>(o)];
                for (std::int64_t i = 0; i < in_; ++i)
                    acc += values[static_cast<std::size_t>(r * in_ + i)] * weight_[static_cast<std::size_t>(o * in_ + i)];
                result[static_cast<std::size_t>(r * out_ + o)] = acc;
            }
        y->assign(result);
    }

private:
    std::string input_, output_;
    std::vector<float> weight_, bias_;
    std::int64_t out_, in_;
};

}  // namespace

std::unique_ptr<ModelKind> makeLinearKind(const ModelBundle& bundle) {
    auto weight = bundle.weight("weight");
    // The constructor does not check sizes, and predict() indexes by them, so mismatched weights
    // must be stopped here.
    if (weight->shape().size() != 2) bundle.fail("the linear weight must have two dimensions");
    const auto outSize = weight->shape()[0], inSize = weight->shape()[1];
    std::vector<float> bias;
    if (bundle.hasWeight("bias")) {
        auto b = bundle.weight("bias");
        if (b->shape() != MLMultiArray::Shape{outSize}) bundle.fail("the linear bias must have shape [out]");
        bias = b->toFloatVector();
    }
    return std::make_unique<LinearKind>(bundle.stringParameter("input", "input"),
                                        bundle.stringParameter("output", "output"), weight->toFloatVector(),
                                        std::move(bias), outSize, inSize);
}

}  // namespace velto::platform::ml
