#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/mil/MilProgram.h"
#include "platform/ml/mil/MilTensor.h"

namespace velto::platform::ml::mil {

// A failure inside one op; the executor adds where the op is. Text quoted from the program
// keeps only printable ASCII (see printableText).
class OpError : public std::runtime_error {
public:
    explicit OpError(const std::string& message) : std::runtime_error(printableText(message)) {}
};

// What a kernel keeps from one run of its step to the next: a value it derives from constant
// arguments alone (a weight rearranged for its product), made once instead of every run.
class StepCache {
public:
    // The value `make()` returns, made on the first call and again whenever `key` (what else
    // the value depends on) differs from the one it was made for.
    template <class T, class Make>
    std::shared_ptr<const T> get(const std::vector<std::int64_t>& key, Make make) {
        std::lock_guard lock(mutex_);
        if (!value_ || key != key_) {
            value_ = std::make_shared<const T>(make());
            key_ = key;
        }
        return std::static_pointer_cast<const T>(value_);
    }

private:
    std::mutex mutex_;
    std::vector<std::int64_t> key_;
    std::shared_ptr<const void> value_;
};

// An activation the executor folded into the op before it (which then hands on its result
// activated), so the values are activated while still in the cache instead of in a pass of
// their own.
struct FoldedActivation {
    enum class Kind { none, relu, leakyRelu };
    Kind kind = Kind::none;
    float alpha = 0;  // leaky ReLU's slope below 0
};

// What one op sees while it runs: its named arguments (a list argument has several) and the
// results it sets.
class OpContext {
public:
    OpContext(const Operation& op, int threads) : op(op), threads(threads) {}

    const Operation& op;
    int threads;
    // Neighbouring ops the executor folded into this one (the `folded` flags of its kernel).
    unsigned folded = 0;
    // The activation of the op after it, where kernelAppliesActivation(type).
    FoldedActivation activation;
    std::vector<std::pair<std::string_view, std::vector<const Tensor*>>> args;
    // Per argument: whether it is one of the program's constants, the same every run.
    std::vector<bool> constantArgs;
    std::vector<Tensor> results;
    // The step's cache (null where the op runs outside a program, e.g. at load).
    StepCache* cache = nullptr;

    const Tensor* find(std::string_view name) const;
    const Tensor& in(std::string_view name) const;  // throws when absent
    std::vector<const Tensor*> list(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    // Whether argument `name` is a constant of the program (false where absent).
    bool constant(std::string_view name) const;

    std::int64_t integer(std::string_view name, std::optional<std::int64_t> fallback = {}) const;
    double number(std::string_view name, std::optional<double> fallback = {}) const;
    bool flag(std::string_view name, std::optional<bool> fallback = {}) const;
    std::string text(std::string_view name, std::optional<std::string> fallback = {}) const;
    // An integer vector argument (empty when absent).
    std::vector<std::int64_t> integers(std::string_view name) const;

    // The declared element type of result k.
    DType resultType(std::size_t k = 0) const { return op.results.at(k).type.dtype; }
    void set(std::size_t k, Tensor t) { results.at(k) = std::move(t); }

    [[noreturn]] void fail(const std::string& message) const { throw OpError(message); }
};

using Kernel = void (*)(OpContext&);

// What scaled_dot_product_attention's kernel takes over from the transposes around it: each
// flagged operand comes (or the output goes) with its axes -3 and -2 swapped, [..., L, H, E]
// for [..., H, L, E], so the heads are read and written in place instead of copied.
namespace folded {
constexpr unsigned query = 1, key = 2, value = 4, output = 8;
}

// The kernel of an op type, or null when this backend lacks it.
Kernel findKernel(std::string_view type);

// Whether an op type's kernel takes fp16 weights as halves (its products convert them block by
// block); every other kernel gets floats.
bool kernelReadsHalves(std::string_view type);

// Whether an op type's kernel applies a FoldedActivation to its result.
bool kernelAppliesActivation(std::string_view type);

// Ops the executor runs itself (constants, control flow, states).
bool isExecutorOp(std::string_view type);

}  // namespace velto::platform::ml::mil
