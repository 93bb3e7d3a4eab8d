/*
 * Exercises the array memory helpers: padded allocation, views into another array, float16
 * conversion, feature providers that hand values on, and two ways of reusing buffers. Nearly all
 * of it rests on one stride rule: the innermost row is rounded up to a multiple of 16 elements, so
 * an element's logical index and its place in memory can differ. The helpers overlap but report
 * failure through different exception types, which the tests tell apart. In the pool and cache
 * tests the order of calls matters, because each request depends on what earlier calls left
 * behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <list>

#include "Sonaro/Diarizer/DiarizerError.h"
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"
#include "Sonaro/Shared/ML/ANEMemoryUtils.h"
#include "Sonaro/Shared/ML/ANEOptimizer.h"
#include "Sonaro/Shared/ML/MLArrayCache.h"
#include "Sonaro/Shared/ML/ZeroCopyFeatureProvider.h"
#include "platform/dsp/Half.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::testing;
using DT = MLMultiArrayDataType;

namespace {
// The address as an integer, so that byte offsets and alignment can be checked with plain
// arithmetic.
std::uintptr_t address(const MLMultiArray& a) { return reinterpret_cast<std::uintptr_t>(a.dataPointer()); }

// Runs the callable and hands back the DomainError it threw, so a test can check its fields. If
// nothing is thrown, the test is marked as failed and a blank error keeps the caller going; an
// exception of another type passes through.
template <class F>
DomainError domainError(F&& f) {
    try {
        f();
    } catch (const DomainError& e) {
        return e;
    }
    ADD_FAILURE() << "no DomainError";
    return DomainError("", 0, "");
}
}  // namespace

TEST(AlignedArrays, StridesPadTheInnermostRowTo16) {
    // Worked case: in [1, 128, 20] the row of 20 becomes 32, so the strides are 1, then 32, then
    // 128 x 32 = 4096. Rows of 16, 640 or 4160 are already multiples of 16 and stay. An inner
    // dimension of 1 still takes 16. With one dimension there is no next row to align, so [7]
    // keeps stride 1.
    const std::pair<Shape, Shape> cases[] = {
        {{1, 128, 20}, {4096, 32, 1}}, {{2, 3, 16}, {48, 16, 1}}, {{1, 4160}, {4160, 1}}, {{1, 100}, {112, 1}},
        {{2, 3, 10}, {48, 16, 1}},     {{1, 1024, 1}, {16384, 16, 1}}, {{1, 640, 1}, {10240, 16, 1}},
        {{2, 1, 640}, {640, 640, 1}},  {{7}, {1}},                     {{}, {}},
    };
    for (const auto& [shape, strides] : cases) {
        EXPECT_EQ(ANEOptimizer::calculateOptimalStrides(shape), strides) << MLMultiArray::describe(shape);
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides);
    }
}

TEST(AlignedArrays, AllocationIsAlignedZeroFilledAndSized) {
    for (const auto& shape : {Shape{1, 100}, Shape{1, 4160}, Shape{3, 5, 7}, Shape{}}) {
        auto a = ANEMemoryUtils::createAlignedArray(shape, DT::float32);
        EXPECT_TRUE(ANEMemoryUtils::isAligned(*a));
        // The array must carry the strides the calculation gives, since code that computes offsets
        // by itself relies on the two agreeing.
        EXPECT_EQ(a->strides(), ANEMemoryUtils::calculateOptimalStrides(shape));
        for (std::int64_t i = 0; i < a->count(); ++i) ASSERT_EQ(a->value(i), 0.0);
    }
    // [1, 100] float32 spans 112 x 4 = 448 bytes; the whole padded row is writable.
    auto a = ANEMemoryUtils::createAlignedArray({1, 100}, DT::float32);
    std::memset(a->dataPointer(), 0, 448);
    EXPECT_EQ(ANEMemoryUtils::elementSize(DT::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::elementSize(DT::float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::elementSize(DT::int32), 4u);
    auto fresh = ANEOptimizer::createANEAlignedArray({2, 3}, DT::float16);
    EXPECT_EQ(address(*fresh) % 64, 0u);
    EXPECT_EQ(fresh->strides(), (Shape{16, 1}));
    // A negative dimension is reported as an allocation error. Only the start of the text is
    // compared, because the cause follows it.
    const auto e = domainError([] { ANEOptimizer::createANEAlignedArray({-1}, DT::float32); });
    EXPECT_EQ(e.domain, "ANEOptimizer");
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.localizedDescription.rfind("ANE memory allocation error: ", 0), 0u);
}

TEST(ZeroCopyViews, OffsetsAndBounds) {
    auto source = MLMultiArray::make({100}, DT::float32);
    // The offset counts elements, not bytes: 90 float32 elements are 360 bytes. 90 + 10 = 100 is
    // the last position that fits; 91 is refused below.
    auto view = ANEOptimizer::createZeroCopyView(*source, {10}, 90);
    EXPECT_EQ(address(*view), address(*source) + 90 * 4);
    // Written through the view and read from the source, which shows that they share memory: view
    // element 9 is source element 99.
    view->setValue(9, 3.0);
    EXPECT_EQ(source->value(99), 3.0);
    auto e = domainError([&] { ANEOptimizer::createZeroCopyView(*source, {10}, 91); });
    EXPECT_EQ(e.code, -2);
    EXPECT_EQ(e.localizedDescription, "View exceeds source array bounds");

    auto half = MLMultiArray::make({16}, DT::float16);
    // The byte step follows the element type: offset 3 is 6 bytes in float16 and 12 in float32.
    EXPECT_EQ(address(*ANEOptimizer::createZeroCopyView(*half, {4}, 3)), address(*half) + 6);
    auto single = MLMultiArray::make({16}, DT::float32);
    EXPECT_EQ(address(*ANEOptimizer::createZeroCopyView(*single, {4}, 3)), address(*single) + 12);

    // A [2, 10] view pads its rows to 16, so it reaches 26 elements, not 20: on a source of 25
    // elements that would read and write past the source.
    auto small = MLMultiArray::make({25}, DT::float32);
    EXPECT_EQ(domainError([&] { ANEOptimizer::createZeroCopyView(*small, {2, 10}, 0); }).code, -2);
    auto enough = MLMultiArray::make({26}, DT::float32);
    EXPECT_NO_THROW(ANEOptimizer::createZeroCopyView(*enough, {2, 10}, 0));

    // This variant takes the offset before the shape and throws its own error type. Without
    // explicit strides it pads too, so 26 elements do not fit in 25.
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(*small, 0, {2, 10}), ANEMemoryUtils::ANEMemoryError);
    // Explicit strides of [10, 1] remove the padding, so the view spans 20 elements: 5 + 20 = 25
    // just fits, 6 + 20 = 26 does not.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(*small, 5, {2, 10}, Shape{10, 1}));
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(*small, 6, {2, 10}, Shape{10, 1}), ANEMemoryUtils::ANEMemoryError);
}

TEST(HalfConversion, GoesRowByRowThroughPaddedStrides) {
    // A [2, 20] float32 input with padded rows (stride 32) becomes a float16 array with its own
    // padded rows (stride 32): every element lands in its own place.
    auto input = ANEOptimizer::createANEAlignedArray({2, 20}, DT::float32);
    // Quarter steps from -3 to 6.75 are exact in float16, so the results can be compared for
    // equality. Element 20 starts the second row, at memory position 32.
    for (std::int64_t i = 0; i < 40; ++i) input->setValue(i, 0.25 * static_cast<double>(i) - 3.0);
    auto output = ANEOptimizer::convertToFloat16(*input);
    EXPECT_EQ(output->dataType(), DT::float16);
    EXPECT_EQ(output->shape(), (Shape{2, 20}));
    EXPECT_EQ(output->strides(), (Shape{32, 1}));
    for (std::int64_t i = 0; i < 40; ++i) ASSERT_EQ(output->value(i), 0.25 * static_cast<double>(i) - 3.0) << i;

    // A contiguous source of another layout, and a column view with a non-unit inner stride.
    std::vector<float> memory{1.0f, 9.0f, 2.0f, 9.0f, 65520.0f, 9.0f};
    auto column = MLMultiArray::make(memory.data(), {3}, DT::float32, {2});
    auto converted = ANEOptimizer::convertToFloat16(*column);
    EXPECT_EQ(converted->value(0), 1.0);
    EXPECT_EQ(converted->value(1), 2.0);
    // 65520 lies halfway between the largest float16 value, 65504, and 65536, and rounds up to
    // infinity, whose bit pattern is 0x7C00.
    EXPECT_EQ(converted->data<std::uint16_t>()[2], 0x7C00);

    // Even input that is float16 already is refused, not passed through.
    for (auto type : {DT::int32, DT::float64, DT::float16}) {
        auto other = MLMultiArray::make({2}, type);
        const auto e = domainError([&] { ANEOptimizer::convertToFloat16(*other); });
        EXPECT_EQ(e.code, -3);
        EXPECT_EQ(e.localizedDescription, "Input must be float32");
    }
}

TEST(FeatureProviders, ChainSharesTheSameValueObject) {
    auto array = MLMultiArray::make({2}, DT::float32);
    ZeroCopyFeatureProvider out({{"encoder", MLFeatureValue::make(array)}, {"length", MLFeatureValue::make(std::int64_t{2})}});
    EXPECT_EQ(out.featureNames(), (std::set<std::string>{"encoder", "length"}));
    // An unknown source name gives null instead of an empty provider, so callers have to check the
    // result.
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(out, "missing", "x"), nullptr);
    auto next = ZeroCopyFeatureProvider::chain(out, "encoder", "encoder_output");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->featureNames(), (std::set<std::string>{"encoder_output"}));
    // Compares the value objects themselves, not their contents: chaining renames the entry and
    // makes no new value.
    EXPECT_EQ(next->featureValue("encoder_output"), out.featureValue("encoder"));
    EXPECT_EQ(next->featureValue("encoder"), nullptr);

    // The extra features also hold "waveform", with a null value; the chained value must win over
    // it.
    auto d = ZeroCopyDiarizerFeatureProvider::chain(out, "encoder", "waveform",
                                                    {{"mask", MLFeatureValue::make(array)}, {"waveform", nullptr}});
    EXPECT_EQ(d->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_EQ(d->featureValue("waveform"), out.featureValue("encoder"));
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(out, "nope", "waveform"), nullptr);

    // An array without elements has nothing to touch, and prefetching must accept that.
    EXPECT_NO_THROW(ANEOptimizer::prefetchToNeuralEngine(*MLMultiArray::make({0}, DT::float32)));
    EXPECT_NO_THROW(ANEOptimizer::prefetchToNeuralEngine(*array));
}

TEST(MemoryOptimizer, PoolsBuffersByKeyShapeAndType) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("vad_audio_input", {1, 4160}, DT::float32);
    first->setValue(5, 1.0);
    auto again = optimizer.getPooledBuffer("vad_audio_input", {1, 4160}, DT::float32);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value(5), 1.0);  // whatever the last user left
    // A request with another shape replaces the buffer held under the key, and so does another
    // type below. The pool therefore counts 2 entries later: this key and "state".
    auto resized = optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, DT::float32);
    EXPECT_NE(resized, first);
    EXPECT_EQ(optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, DT::float32), resized);
    EXPECT_NE(optimizer.getPooledBuffer("vad_audio_input", {1, 4096}, DT::int32), resized);
    optimizer.preallocate("state", {1, 128}, DT::float32);
    EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);

    try {
        optimizer.getPooledBuffer("bad", {-4}, DT::float32);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind, DiarizerError::Kind::memoryAllocationFailed);
        EXPECT_EQ(e.description(), "Failed to allocate ANE-aligned memory.");
    }
    // The failed request must not leave an entry behind.
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

TEST(MemoryOptimizer, CopiesAreBoundedAndFollowTheRows) {
    ANEMemoryOptimizer optimizer;
    auto dest = optimizer.createAlignedArray({1, 4096}, DT::float32);
    std::vector<float> big(5000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i + 1);
    // The source is longer than the destination, so copying stops after 4096 values; the last one
    // stored is i + 1 = 4096.
    optimizer.optimizedCopy(big, *dest, 0, false);
    EXPECT_EQ(dest->value(4095), 4096.0);

    std::vector<float> hundred(100, 7.0f);
    // From offset 4000 there is room for 96 of the 100 values. Element 3999 keeps its earlier
    // value.
    optimizer.optimizedCopy(hundred, *dest, 4000, true);
    EXPECT_EQ(dest->value(3999), 4000.0);
    EXPECT_EQ(dest->value(4000), 7.0);
    EXPECT_EQ(dest->value(4095), 7.0);

    // The last argument asks for the rest to be cleared: elements 10 and 11 are written, 12 to
    // 4095 become zero, and those before the offset stay.
    optimizer.optimizedCopy(std::vector<float>{1, 2}, *dest, 10, true);
    EXPECT_EQ(dest->value(11), 2.0);
    EXPECT_EQ(dest->value(12), 0.0);
    EXPECT_EQ(dest->value(4095), 0.0);
    EXPECT_EQ(dest->value(9), 10.0);

    // Rows of 100 padded to 112: values 100... go to the second row, not into the padding.
    auto padded = optimizer.createAlignedArray({2, 100}, DT::float32);
    std::vector<float> values(150);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    // Logical element 100 sits at memory position 112. The second row receives the remaining 50
    // values and its other half is zeroed.
    optimizer.optimizedCopy(values, *padded, 0, true);
    EXPECT_EQ(padded->value({1, 0}), 100.0);
    EXPECT_EQ(padded->value({1, 49}), 149.0);
    EXPECT_EQ(padded->value({1, 50}), 0.0);

    auto ints = optimizer.createAlignedArray({4}, DT::int32);
    optimizer.optimizedCopy(std::vector<float>{1, 2, 3, 4}, *ints, 0, false);
    EXPECT_EQ(ints->value(0), 0.0);  // another element type is left alone

    // A list has no contiguous storage, so the copy has to work through iteration as well.
    std::list<float> list{5, 6};
    optimizer.optimizedCopy(list, *dest, 0, false);
    EXPECT_EQ(dest->value(1), 6.0);
}

TEST(MemoryOptimizer, ViewsAndProviders) {
    ANEMemoryOptimizer optimizer;
    auto source = optimizer.createAlignedArray({4096}, DT::float32);
    try {
        // 4090 + 10 = 4100 exceeds 4096, while 4086 + 10 below ends exactly at the limit. Here the
        // failure surfaces as a DiarizerError, not a DomainError.
        optimizer.createZeroCopyView(*source, {10}, 4090);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.description(), "Array bounds exceeded for zero-copy view.");
    }
    EXPECT_NO_THROW(optimizer.createZeroCopyView(*source, {10}, 4086));

    std::vector<std::shared_ptr<MLMultiArray>> waves, masks;
    for (int i = 0; i < 3; ++i) waves.push_back(MLMultiArray::make({1}, DT::float32));
    for (int i = 0; i < 2; ++i) masks.push_back(MLMultiArray::make({1}, DT::float32));
    // Waves and masks are paired by index up to the shorter list, so the third wave gets no
    // provider.
    auto providers = optimizer.createZeroCopyProviders(waves, masks);
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[1]->featureValue("waveform")->multiArrayValue(), waves[1]);
    EXPECT_EQ(providers[1]->featureValue("mask")->multiArrayValue(), masks[1]);
}

TEST(ArrayCache, ReusesLastInFirstOutAndZeroesFloatArrays) {
    MLArrayCache cache;
    LogCapture logs;
    // The message about a returned array is expected in the capture, so debug output has to be on
    // until it has been checked.
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
    auto fresh = cache.getArray({1, 240000}, DT::float32);
    EXPECT_EQ(cache.keyCount(), 0u);  // allocation leaves the pool unchanged
    // Both are taken before either goes back; otherwise the second request could be served with
    // the first array.
    auto a = cache.getArray({1, 8}, DT::float32);
    auto b = cache.getArray({1, 8}, DT::float32);
    a->setValue(3, 1.0);
    b->setValue(3, 2.0);
    cache.returnArray(a);
    cache.returnArray(b);
    EXPECT_TRUE(logs.contains("Returned array to cache for shape: [1, 8]"));
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::info);
    // b went back last, so it comes out first, with the 2.0 written above cleared.
    EXPECT_EQ(cache.getArray({1, 8}, DT::float32), b);
    EXPECT_EQ(b->value(3), 0.0);
    EXPECT_EQ(cache.getArray({1, 8}, DT::float32), a);
    // The emptied key stays and the next request allocates.
    EXPECT_EQ(cache.pooledCount({1, 8}, DT::float32), 0);
    EXPECT_EQ(cache.keyCount(), 1u);
    auto c = cache.getArray({1, 8}, DT::float32);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);

    auto lengths = cache.getArray({1}, DT::int32);
    lengths->setValue(0, 42);
    cache.returnArray(lengths);
    // Reused int32 arrays are not cleared: the 42 is still there, so a caller must overwrite the
    // contents.
    EXPECT_EQ(cache.getArray({1}, DT::int32)->value(0), 42.0);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
    // -1 means that the key is unknown, unlike the 0 reported for a key whose arrays are all
    // handed out.
    EXPECT_EQ(cache.pooledCount({1}, DT::int32), -1);
}

TEST(ArrayCache, PerKeyLimitsShrinkWithTheNumberOfKeys) {
    {
        MLArrayCache cache;
        // With one key the limit is 100, so the 101st array is dropped.
        for (int i = 0; i < 101; ++i) cache.returnArray(MLMultiArray::make({2}, DT::float32));
        EXPECT_EQ(cache.pooledCount({2}, DT::float32), 100);
    }
    {
        MLArrayCache cache;
        // Lists filled under a higher limit are not trimmed when new keys lower it: 40 + 40 + 33 =
        // 113 arrays stay pooled, and only the last 7 returns are dropped.
        for (std::int64_t k = 1; k <= 3; ++k)
            for (int i = 0; i < 40; ++i) cache.returnArray(MLMultiArray::make({k}, DT::float32));
        // The limit is read at each return: 100 with one key, 50 with two, 33 with three.
        EXPECT_EQ(cache.pooledCount({1}, DT::float32), 40);
        EXPECT_EQ(cache.pooledCount({2}, DT::float32), 40);
        EXPECT_EQ(cache.pooledCount({3}, DT::float32), 33);
    }
    {
        MLArrayCache cache;
        std::vector<std::pair<Shape, DT>> shapes;
        for (std::int64_t k = 1; k <= 101; ++k) shapes.push_back({{k}, DT::float32});
        // Every shape gets a key although the share per key is zero arrays.
        cache.prewarm(shapes);
        EXPECT_EQ(cache.keyCount(), 101u);
        EXPECT_EQ(cache.pooledCount({50}, DT::float32), 0);
        cache.returnArray(MLMultiArray::make({50}, DT::float32));
        EXPECT_EQ(cache.pooledCount({50}, DT::float32), 0);  // 100 / 101 = 0
    }
}

TEST(ArrayCache, PrewarmAllocatesUpToFivePerShape) {
    struct Case {
        std::size_t pairs;
        std::int64_t perKey;
    };
    // The count per shape is the smaller of 5 and 100 divided by the number of shapes: 3 gives 33,
    // cut to 5; 40 gives 2; 101 gives 0. Without shapes no key is made, hence -1.
    for (auto c : {Case{3, 5}, Case{40, 2}, Case{101, 0}, Case{0, -1}}) {
        SCOPED_TRACE(c.pairs);
        MLArrayCache cache;
        LogCapture logs;
        std::vector<std::pair<Shape, DT>> shapes;
        // Each shape differs in its last dimension, so no two share a key and the division sees
        // the full number.
        for (std::size_t k = 0; k < c.pairs; ++k) shapes.push_back({{1, static_cast<std::int64_t>(k + 1)}, DT::float32});
        cache.prewarm(shapes);
        EXPECT_TRUE(logs.contains("Pre-warming cache with " + std::to_string(c.pairs) + " shapes"));
        EXPECT_EQ(cache.pooledCount({1, 1}, DT::float32), c.perKey);
    }
    // The recogniser's own pre-warm.
    MLArrayCache cache;
    cache.prewarm({{{1, 240000}, DT::float32}, {{1}, DT::int32}, {{2, 1, 640}, DT::float32}});
    EXPECT_EQ(cache.pooledCount({1, 240000}, DT::float32), 5);
    EXPECT_EQ(cache.pooledCount({2, 1, 640}, DT::float32), 5);

    // A failing shape is logged and skipped; the others are pooled.
    LogCapture logs;
    MLArrayCache failing;
    // The bad shape comes first, which proves that the loop goes on after a failure. It leaves no
    // key, and the good shape still gets its 5.
    failing.prewarm({{{-1}, DT::float32}, {{4}, DT::float32}});
    EXPECT_TRUE(logs.contains("Failed to pre-warm shape [-1]: ANE memory allocation error: "));
    EXPECT_EQ(failing.pooledCount({-1}, DT::float32), -1);
    EXPECT_EQ(failing.pooledCount({4}, DT::float32), 5);
    EXPECT_EQ(&MLArrayCache::shared(), &MLArrayCache::shared());
}
