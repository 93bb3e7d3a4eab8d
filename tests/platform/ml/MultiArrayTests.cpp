/*
 * Checks MLMultiArray, and the dictionary provider that hands arrays out, against small layouts
 * worked out by hand. Owned arrays show the strides and zeroing that make picks itself, while
 * arrays over caller memory show how a linear index becomes a memory offset and who releases the
 * buffer. Element access goes through double whatever the stored type, so conversions are tested
 * by writing with setValue and reading with value, and raw storage is reached only through data.
 * Each test builds its own arrays and none depends on another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MLMultiArray.h"

using namespace velto::platform::ml;

TEST(MultiArray, OwnedStorageIsAlignedContiguousAndZeroed) {
    struct Case {
        MLMultiArray::Shape shape;
        MLMultiArray::Shape strides;
        std::int64_t count;
    };
    // Strides grow from the last dimension: for {2, 3, 4} they are 1, then 4, then 3 * 4 = 12. A
    // zero dimension counts as 1 here, so {1, 0, 3} gives {3, 3, 1} though it holds no elements.
    // The empty shape is a scalar with one element.
    const Case cases[] = {
        {{2, 3, 4}, {12, 4, 1}, 24}, {{5}, {1}, 5}, {{1, 0, 3}, {3, 3, 1}, 0}, {{}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(MLMultiArray::describe(c.shape));
        auto a = MLMultiArray::make(c.shape, MLMultiArrayDataType::float32);
        EXPECT_EQ(a->strides(), c.strides);
        EXPECT_EQ(a->count(), c.count);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->dataPointer()) % 64, 0u);
        EXPECT_TRUE(a->isContiguous());
        for (std::int64_t i = 0; i < a->count(); ++i) EXPECT_EQ(a->value(i), 0.0);
    }
    EXPECT_EQ(elementSize(MLMultiArrayDataType::float16), 2u);
    EXPECT_EQ(elementSize(MLMultiArrayDataType::float64), 8u);
    EXPECT_EQ(elementSize(MLMultiArrayDataType::int32), 4u);
    // The raw numbers are pinned because renumbering the enumerators would go unnoticed by code
    // that uses only their names.
    EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::float16), 65552);
    EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::float32), 65568);
    EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::float64), 65600);
}

TEST(MultiArray, LinearIndicesGoThroughPaddedStrides) {
    // Rows of 3 values padded to 4, over caller memory filled with a sentinel.
    std::vector<float> memory(8, -1.0f);
    auto a = MLMultiArray::make(memory.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1});
    // The extent ends at the last element, (2 - 1) * 4 + (3 - 1) * 1 + 1 = 7, so the padding after
    // the last row is not part of it.
    EXPECT_EQ(a->extent(), 7);
    EXPECT_FALSE(a->isContiguous());
    a->assign(std::vector<float>{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(memory, (std::vector<float>{1, 2, 3, -1, 4, 5, 6, -1}));
    EXPECT_EQ(a->value(3), 4.0);
    EXPECT_EQ(a->value({1, 2}), 6.0);
    // Element 4 is row 1, column 1, hence 1 * 4 + 1 * 1 = 5.
    EXPECT_EQ(a->elementOffset(4), 5);
    EXPECT_EQ(a->toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    a->fill(0);
    EXPECT_EQ(memory, (std::vector<float>{0, 0, 0, -1, 0, 0, 0, -1}));
    // The limit is the count of 6 elements, not the buffer: memory[6] exists, yet linear index 6
    // is refused.
    EXPECT_THROW(a->value(6), std::out_of_range);
    EXPECT_THROW(a->value({2, 0}), std::out_of_range);
}

TEST(MultiArray, CallerMemoryIsReleasedOnceByItsDeallocator) {
    int calls = 0;
    std::vector<std::int32_t> memory(4, 7);
    void* seen = nullptr;
    {
        // The lambda holds references to calls and seen, so the inner scope must end the array's
        // life before they are read.
        auto a = MLMultiArray::make(memory.data(), {4}, MLMultiArrayDataType::int32, {1}, [&](void* p) {
            ++calls;
            seen = p;
        });
        auto alias = a;  // shared, not copied
        EXPECT_EQ(a->data<std::int32_t>()[3], 7);
        // Both types take four bytes, so this passes only if the element type itself is compared,
        // not its size.
        EXPECT_THROW(a->data<float>(), MLModelError);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, memory.data());
    // Without a deallocator nothing is freed.
    { auto view = MLMultiArray::make(memory.data(), {2}, MLMultiArrayDataType::int32, {2}); }
    EXPECT_EQ(memory[0], 7);
}

TEST(MultiArray, ElementTypesConvertOnAccess) {
    auto half = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
    half->setValue(0, 1.5);
    // 65504 is the largest finite half and 65520 lies midway to 65536, so rounding to even
    // overflows.
    half->setValue(1, 65520.0);  // rounds to infinity
    half->setValue(2, 0.1);
    EXPECT_EQ(half->value(0), 1.5);
    EXPECT_TRUE(std::isinf(half->value(1)));
    // Halves near 0.1 are about 0.00006 apart, which keeps the rounding error below the tolerance.
    EXPECT_NEAR(half->value(2), 0.1, 1e-4);
    EXPECT_EQ(half->data<std::uint16_t>()[0], 0x3E00);

    auto ints = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    // Values outside the int32 range clamp to its ends, and fractions are cut towards zero, so
    // -2.7 becomes -2 and not -3.
    ints->setValue(0, 1e12);
    ints->setValue(1, -1e12);
    ints->setValue(2, -2.7);
    EXPECT_EQ(ints->value(0), 2147483647.0);
    EXPECT_EQ(ints->value(1), -2147483648.0);
    EXPECT_EQ(ints->value(2), -2.0);

    auto doubles = MLMultiArray::make({3}, MLMultiArrayDataType::float64);
    doubles->copyFrom(*ints);
    EXPECT_EQ(doubles->value(1), -2147483648.0);
    auto other = MLMultiArray::make({4}, MLMultiArrayDataType::float64);
    // Four elements against three: copyFrom converts types but does not accept a different shape.
    EXPECT_THROW(other->copyFrom(*ints), MLModelError);
}

TEST(MultiArray, InvalidShapesAndStridesAreErrors) {
    EXPECT_THROW(MLMultiArray::make({2, -1}, MLMultiArrayDataType::float32), MLModelError);
    // The product is 2^90, which would wrap to 0 in 64 bits and pass for an empty array if the
    // multiplication went unchecked.
    EXPECT_THROW(MLMultiArray::make({1 << 30, 1 << 30, 1 << 30}, MLMultiArrayDataType::float32), MLModelError);
    float x = 0;
    EXPECT_THROW(MLMultiArray::make(&x, {1, 1}, MLMultiArrayDataType::float32, {1}), MLModelError);
    EXPECT_THROW(MLMultiArray::make(&x, {1}, MLMultiArrayDataType::float32, {-1}), MLModelError);
    EXPECT_THROW(MLMultiArray::make(nullptr, {1}, MLMultiArrayDataType::float32, {1}), MLModelError);
}

TEST(FeatureProvider, DictionaryHandsOutTheSameValueObjects) {
    auto array = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
    auto provider = MLDictionaryFeatureProvider::withArrays({{"x", array}});
    EXPECT_EQ(provider->featureNames(), (std::set<std::string>{"x"}));
    // Compares pointers, so an equal copy of the array would fail.
    EXPECT_EQ(provider->featureValue("x")->multiArrayValue(), array);
    EXPECT_EQ(provider->featureValue("x"), provider->featureValue("x"));
    EXPECT_EQ(provider->featureValue("y"), nullptr);
    auto scalar = MLFeatureValue::make(std::int64_t{5});
    EXPECT_EQ(scalar->type(), MLFeatureType::int64);
    EXPECT_EQ(scalar->doubleValue(), 5.0);
    // Asking a value for the wrong kind of content yields null here, not an exception.
    EXPECT_EQ(scalar->multiArrayValue(), nullptr);
}
