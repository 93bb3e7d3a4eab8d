// Weight blobs: every data type decoded, every offset and size checked against the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/mil/MilWeights.h"
#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::platform::ml::mil;
using namespace velto::testing::mil;
using ::testing::HasSubstr;

// Writes each case as a file with a single blob, opens it and compares the decoded floats exactly;
// no tolerance is needed because each expected value is the correctly rounded float, as with
// 4294967295, which becomes 2^32.
TEST(MilWeights, DecodesEveryBlobDataType) {
    struct Case {
        const char* name;
        BlobSpec blob;
        std::int64_t count;
        std::vector<float> expected;
    };
    // The first number of a blob is its data type, and the third, where given, the count of unused
    // bits at its end: uint3 stores three values, 9 bits, in two bytes, so 7 are left over.
    // Without it the element count could not be told from the byte size. Data with a zero byte
    // needs an explicit length, or the string would end there.
    const Case cases[] = {
        {"fp16",
         {1, le(0x3C00, 2) + le(0xC000, 2) + le(0x0001, 2) + le(0x7BFF, 2)},
         4,
         {1.0f, -2.0f, 0x1p-24f, 65504.0f}},
        {"fp32", {2, floats32({1.5f, -0.25f})}, 2, {1.5f, -0.25f}},
        {"uint8", {3, std::string("\x00\xff\x07", 3)}, 3, {0, 255, 7}},
        {"int8", {4, "\x80\xff\x07"}, 3, {-128, -1, 7}},
        {"bf16", {5, le(0x3FC0, 2) + le(0xC100, 2)}, 2, {1.5f, -8.0f}},
        {"int16", {6, le(0x8000, 2) + le(0x7FFF, 2)}, 2, {-32768, 32767}},
        {"uint16", {7, le(0xFFFF, 2)}, 1, {65535}},
        // Sub-byte kinds are packed from the low bits.
        {"int4", {8, "\x7f\x98"}, 4, {-1, 7, -8, -7}},
        {"uint1", {9, "\x05", 5}, 3, {1, 0, 1}},
        {"uint2", {10, "\xe4"}, 4, {0, 1, 2, 3}},
        {"uint4", {11, "\x21\x0f", 4}, 3, {1, 2, 15}},
        // 3-bit values 5, 3, 7 straddle bytes: bits 101 011 111 -> 0b1_11011101
        {"uint3", {12, "\xdd\x01", 7}, 3, {5, 3, 7}},
        {"uint6", {13, "\x7f\x0f", 4}, 2, {63, 61}},
        {"int32", {14, le(0xFFFFFFFF, 4) + le(40000, 4)}, 2, {-1, 40000}},
        {"uint32", {15, le(0xFFFFFFFF, 4)}, 1, {4294967295.0f}},
        // e4m3fn: 0x38 = 1.0, 0x7e = 448, 0x01 = 2^-9, 0xb0 = -0.5
        {"fp8e4m3fn", {16, "\x38\x7e\x01\xb0"}, 4, {1.0f, 448.0f, 0x1p-9f, -0.5f}},
        // e5m2: 0x3c = 1.0, 0x7b = 57344, 0xc0 = -2
        {"fp8e5m2", {17, "\x3c\x7b\xc0"}, 3, {1.0f, 57344.0f, -2.0f}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> offsets;
        // blobFile fills offsets with the place of each record, and the blob is then looked up by
        // that offset.
        dir.write(c.name, blobFile({c.blob}, &offsets));
        const auto file = WeightFile::open({dir.path(), c.name});
        const auto blob = file->blob(offsets[0]);
        EXPECT_EQ(blob.elementCount(), c.count);
        EXPECT_EQ(decodeFloats(blob, c.count), c.expected);
    }
}

TEST(MilWeights, HalfRoundingIsToNearestEven) {
    EXPECT_EQ(floatToHalf(1.0f), 0x3C00);
    EXPECT_EQ(floatToHalf(1.0f + 0x1p-11f), 0x3C00);  // a tie rounds to even
    // Anything above the tie, even by 2^-20, rounds up to the next half.
    EXPECT_EQ(floatToHalf(1.0f + 0x1p-11f + 0x1p-20f), 0x3C01);
    // 65520 lies midway between 65504, the largest half, and 65536, and the tie goes to infinity.
    EXPECT_EQ(floatToHalf(65520.0f), 0x7C00);
    // 2^-25 alone is midway between 0 and the smallest subnormal half, 2^-24; the extra 2^-30 tips
    // it up.
    EXPECT_EQ(floatToHalf(0x1p-25f + 0x1p-30f), 0x0001);
    EXPECT_EQ(floatToHalf(-0.0f), 0x8000);
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(NAN))));
    // e4m3fn has no infinities: 0x7E is still the number 448, and 0x7F is its NaN.
    EXPECT_TRUE(std::isnan(fp8e4m3fnToFloat(0x7F)));
}

TEST(MilWeights, HostileFilesAreRefused) {
    TempDir dir;
    std::vector<std::uint64_t> offsets;
    const auto good = blobFile({{2, floats32({1, 2, 3, 4})}}, &offsets);
    // Overwrites bytes in a copy, keeping the file's length, so each case differs from the good
    // file in one field.
    auto patched = [&](std::size_t at, const std::string& bytes) {
        auto f = good;
        f.replace(at, bytes.size(), bytes);
        return f;
    };
    struct Case {
        const char* name;
        std::string file;
        std::uint64_t offset;
        std::int64_t count;
        const char* message;
    };
    // The single record starts at 64; the cases patch its sentinel at 64, type at 68, size at 72
    // and data offset at 80, and the storage version at 4. The values near 2^64 are there to wrap:
    // a data offset of 2^64 - 5 plus the 16 bytes of data comes to 11, which a check on the plain
    // sum would take as inside the file.
    const Case cases[] = {
        {"Empty", "", 64, 4, "truncated"},
        {"OldVersion", patched(4, le(1, 4)), 64, 4, "storage version 1"},
        {"TruncatedData", good.substr(0, 140), 64, 4, "past the end"},
        {"OffsetPastEnd", good, 1u << 30, 4, "no blob record at offset 1073741824"},
        {"OffsetInHeader", good, 0, 4, "no blob record at offset 0"},
        {"OffsetWrapsAround", good, ~std::uint64_t{0} - 8, 4, "no blob record"},
        {"BadSentinel", patched(64, le(0xCAFEBABE, 4)), 64, 4, "bad sentinel"},
        {"UnknownType", patched(68, le(99, 4)), 64, 4, "unknown blob data type 99"},
        {"HugeSize", patched(72, le(~std::uint64_t{0}, 8)), 64, 4, "past the end"},
        {"DataOffsetPastEnd", patched(80, le(~std::uint64_t{0} - 4, 8)), 64, 4, "past the end"},
        {"CountMismatch", good, 64, 5, "not 5 elements"},
        {"ShapeOf2To40", good, 64, std::int64_t{1} << 40, "not 1099511627776 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write(c.name, c.file);
        // Opening, lookup and decoding share one try block, since a file may be refused at any of
        // these stages.
        try {
            const auto file = WeightFile::open({dir.path(), c.name});
            decodeFloats(file->blob(c.offset), c.count);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(MilWeights, ConstantsComeFromBlobsAndCompressedOnesExpandAtLoad) {
    TempDir dir;
    std::vector<std::uint64_t> o;
    // int8 data, a per-row scale and zero point; a 2-bit palette; a sparse mask; fp16 to cast.
    dir.write("weights/weight.bin", blobFile({{4, "\x02\x04\x06\x08"},
                                              {10, "\xe4"},
                                              {2, floats32({-1, 0, 0.5f, 2})},
                                              {1, le(0x3C00, 2) + le(0x3800, 2)}},
                                             &o));
    // The offsets come from blobFile and are spliced into the program text, so the constants
    // follow the blobs if their layout changes.
    const auto text = program(
        "tensor<fp32, [1]> x",
        "tensor<int8, [2, 2]> q = const()[val = tensor<int8, [2, 2]>(BLOBFILE(path = "
        "string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
            std::to_string(o[0]) +
            ")))];\n"
            "tensor<fp32, [2, 2]> w = constexpr_affine_dequantize(quantized_data = q, zero_point = "
            "tensor<int8, [2]>([0, 2]), scale = tensor<fp32, [2]>([0.5, 2]), axis = int32(0));\n"
            "tensor<uint8, [1]> idx = const()[val = tensor<uint8, [1]>([228])];\n"
            "tensor<fp32, [4]> lut = const()[val = tensor<fp32, [4]>(BLOBFILE(path = "
            "string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
            std::to_string(o[2]) +
            ")))];\n"
            "tensor<fp32, [2, 2]> p = constexpr_lut_to_dense(indices = idx, lut = lut, shape = "
            "tensor<uint32, [2]>([2, 2]));\n"
            "tensor<fp32, [2, 2]> s = constexpr_sparse_to_dense(nonzero_data = tensor<fp32, "
            "[2]>([7, 9]), mask = tensor<uint8, [1]>([9]), shape = tensor<uint32, [2]>([2, 2]));\n"
            "tensor<fp16, [2]> h = const()[val = tensor<fp16, [2]>(BLOBFILE(path = "
            "string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
            std::to_string(o[3]) +
            ")))];\n"
            "tensor<fp32, [2]> hc = constexpr_cast(source_val = h, output_dtype = "
            "string(\"fp32\"));\n"
            "tensor<fp32, [2, 2]> ws = add(x = w, y = x);",
        "ws, p, s, hc");
    // x is a single 0 that broadcasts over w, so ws shows the expanded weights as an ordinary
    // operation receives them.
    auto out = run(text, {{"x", floats({1}, {0})}}, dir.path());
    // Each row is (q - zero_point) * scale: row 0 is (2 - 0) * 0.5 = 1 and (4 - 0) * 0.5 = 2, row
    // 1 is (6 - 2) * 2 = 8 and (8 - 2) * 2 = 12.
    expectNear(out.at("ws"), {2, 2}, {1, 2, 8, 12});
    // 228 is 0b11100100; read two bits at a time from the low end it gives the indices 0, 1, 2, 3,
    // so the palette comes out in its own order.
    expectNear(out.at("p"), {2, 2}, {-1, 0, 0.5f, 2});
    // The mask 9 is 0b1001, lowest bit first: places 0 and 3 take 7 and 9 in turn, the others are
    // 0.
    expectNear(out.at("s"), {2, 2}, {7, 0, 0, 9});
    expectNear(out.at("hc"), {2}, {1, 0.5f});
}

TEST(MilWeights, ConstantsThatDoNotFitTheirBlobAreRefusedAtLoad) {
    TempDir dir;
    std::vector<std::uint64_t> o;
    dir.write("weights/weight.bin", blobFile({{2, floats32({1, 2})}}, &o));
    dir.write("elsewhere.bin", blobFile({{2, floats32({1, 2})}}));
    // Builds a whole program whose only output is the one constant, so a refusal can only come
    // from its type, path or offset.
    auto constant = [&](const std::string& type, const std::string& path, std::uint64_t offset) {
        return program("tensor<fp32, [1]> x",
                       type + " c = const()[val = " + type + "(BLOBFILE(path = string(\"" + path +
                           "\"), offset = uint64(" + std::to_string(offset) + ")))];",
                       "c");
    };
    const std::string w = "@model_path/weights/weight.bin";
    // The blob holds two fp32 values. The 1048576 x 1048576 shape asks for 2^40 elements of 4
    // bytes, 4 TiB, and its message must name the memory limit although the element count is wrong
    // too.
    const std::pair<std::string, const char*> cases[] = {
        {constant("tensor<fp16, [2]>", w, o[0]), "holds fp32"},
        {constant("tensor<fp32, [3]>", w, o[0]), "not 3 elements"},
        {constant("tensor<fp32, [1048576, 1048576]>", w, o[0]), "more than the 2048 MiB"},
        {constant("tensor<fp32, [2]>", w, 4096), "no blob record at offset 4096"},
        {constant("tensor<fp32, [2]>", "@model_path/weights/missing.bin", 64),
         "weights/missing.bin is missing"},
        {constant("tensor<fp32, [2]>", "@model_path/../elsewhere.bin", 64), "outside the bundle"},
        {constant("tensor<fp32, [2]>", "/etc/passwd", 64), "outside the bundle"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        try {
            run(text, {{"x", floats({1}, {0})}}, dir.path());
            ADD_FAILURE() << "loaded";
        } catch (const ProgramError& e) {
            // A constant that does not fit counts as an invalid program, not as a failure while
            // running.
            EXPECT_EQ(e.kind, ProgramError::Kind::invalid);
            EXPECT_THAT(e.what(), HasSubstr(message));
        }
    }
}
