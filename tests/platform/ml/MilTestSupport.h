#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ml/mil/MilExecutor.h"
#include "platform/ml/mil/MilParser.h"
#include "tests/support/TempDir.h"

namespace velto::testing::mil {

namespace ml = velto::platform::ml::mil;

inline std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// One blob of a weight file: its blob data type code, its bytes and unused bits.
struct BlobSpec {
    std::uint32_t code;
    std::string bytes;
    std::uint64_t paddingBits = 0;
};

// Blob storage version 2: a header, then per blob a 64-byte record and its data, each aligned
// to 64 bytes. `offsets` gets each record's offset.
inline std::string blobFile(const std::vector<BlobSpec>& blobs,
                            std::vector<std::uint64_t>* offsets = nullptr) {
    std::string file = le(blobs.size(), 4) + le(2, 4) + std::string(56, '\0');
    for (const auto& b : blobs) {
        if (offsets) offsets->push_back(file.size());
        const auto dataOffset = file.size() + 64;
        file += le(0xDEADBEEF, 4) + le(b.code, 4) + le(b.bytes.size(), 8) + le(dataOffset, 8) +
                le(b.paddingBits, 8) + std::string(32, '\0');
        file += b.bytes;
        file.resize((file.size() + 63) / 64 * 64, '\0');
    }
    return file;
}

inline std::string floats32(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

using velto::testing::TempDir;

inline ml::Tensor floats(ml::Shape shape, std::vector<float> values) {
    auto t = ml::Tensor::floats(std::move(shape));
    EXPECT_EQ(static_cast<std::size_t>(t.count()), values.size());
    *t.f = std::move(values);
    return t;
}

inline ml::Tensor ints(ml::Shape shape, std::vector<std::int64_t> values) {
    auto t = ml::Tensor::ints(std::move(shape));
    EXPECT_EQ(static_cast<std::size_t>(t.count()), values.size());
    *t.i = std::move(values);
    return t;
}

// A one-function program ("main", opset ios18) of these inputs, ops and outputs.
inline std::string program(const std::string& inputs, const std::string& ops,
                           const std::string& outputs) {
    return "program(1.0)\n{\n  func main<ios18>(" + inputs + ") {\n" + ops + "\n  } -> (" +
           outputs + ");\n}\n";
}

// Parses and runs a program (weights from `bundle`), returning its outputs.
inline std::map<std::string, ml::Tensor> run(const std::string& text,
                                             const std::map<std::string, ml::Tensor>& inputs,
                                             const std::filesystem::path& bundle = "/nonexistent") {
    const auto parsed = ml::MilParser::parse(text);
    ml::Executor executor(parsed.functions.at(0), bundle);
    return executor.run(inputs);
}

inline void expectNear(const ml::Tensor& actual, const ml::Shape& shape,
                       const std::vector<float>& expected, float tolerance = 1e-4f) {
    EXPECT_EQ(actual.shape, shape);
    const auto values = actual.floatValues();
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t k = 0; k < values.size(); ++k)
        EXPECT_NEAR(values[k], expected[k], tolerance + std::abs(expected[k]) * tolerance)
            << "element " << k;
}

// A bundle whose one weight "w" is an fp16 blob of `shape`, its data `data` (zeros to the
// blob's end when shorter: the file is sparse there), and whose program is `ops`.
inline void writeHalfBundle(const TempDir& dir, const ml::Shape& shape, const std::string& data,
                            const std::string& inputs, const std::string& ops,
                            const std::string& outputs) {
    std::uint64_t bytes = 2;
    for (auto d : shape) bytes *= static_cast<std::uint64_t>(d);
    dir.write("m/weights/weight.bin", le(1, 4) + le(2, 4) + std::string(56, '\0') +
                                          le(0xDEADBEEF, 4) + le(1, 4) + le(bytes, 8) + le(128, 8) +
                                          std::string(40, '\0') + data);
    std::filesystem::resize_file(dir.path() / "m/weights/weight.bin", 128 + bytes);
    const auto type = "tensor<fp16, " + ml::describeShape(shape) + ">";
    dir.write("m/model.mil",
              program(inputs,
                      "    " + type + " w = const()[name = string(\"w\"), val = " + type +
                          "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = "
                          "uint64(64)))];\n" +
                          ops,
                      outputs));
}

inline ml::Function mainOf(const TempDir& dir) {
    std::ifstream in(dir.path() / "m/model.mil");
    std::stringstream text;
    text << in.rdbuf();
    return ml::MilParser::parse(text.str()).functions.at(0);
}

}  // namespace velto::testing::mil
