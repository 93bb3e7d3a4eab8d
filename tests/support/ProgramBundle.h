#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velto::testing {

// The files of a compiled ML program bundle as the model hub serves them: a binary
// "coremldata.bin" (a header and a serialized description), the program text, its constants in
// blob storage, the metadata and the build statistics. z = x + c for fp16 x, c of shape [1, 4].
inline std::map<std::string, std::string> programBundleFiles() {
    auto le = [](std::uint64_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return out;
    };
    // Blob storage: a 64-byte header (count 1, version 2), one 64-byte record (sentinel, fp16,
    // 8 bytes at offset 128), then the data, 64-byte aligned.
    std::string weights = le(1, 4) + le(2, 4) + std::string(56, '\0');
    weights +=
        le(0xDEADBEEF, 4) + le(1, 4) + le(8, 8) + le(128, 8) + le(0, 8) + std::string(32, '\0');
    weights += le(0x3C00, 2) + le(0x4000, 2) + le(0x4200, 2) + le(0x4400, 2);  // 1, 2, 3, 4
    const std::string program =
        "program(1.0)\n"
        "[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"source\", \"tests\"}})]\n"
        "{\n"
        "    func main<ios16>(tensor<fp16, [1, 4]> x) {\n"
        "            tensor<fp16, [1, 4]> c = const()[name = tensor<string, []>(\"c\"), "
        "val = tensor<fp16, [1, 4]>(BLOBFILE(path = tensor<string, "
        "[]>(\"@model_path/weights/weight.bin\"), "
        "offset = tensor<uint64, []>(64)))];\n"
        "            tensor<fp16, [1, 4]> z = add(x = x, y = c)[name = tensor<string, "
        "[]>(\"z\")];\n"
        "        } -> (z);\n"
        "}\n";
    // Starts like the real header: small integers and a length-prefixed description, not text.
    const std::string description =
        std::string("\x08\x01\x12\x0a\x0a\x01x\x1a\x05\x0a\x03\x08\x84\x20", 14) +
        std::string("\x1a\x0a\x0a\x01z\x1a\x05\x0a\x03\x08\x84\x20", 12);
    return {
        {"coremldata.bin", le(1, 4) + le(description.size(), 4) + description},
        {"model.mil", program},
        {"weights/weight.bin", weights},
        {"metadata.json",
         "[{\"modelType\": {\"name\": \"MLModelType_mlProgram\"}, "
         "\"inputSchema\": [{\"name\": \"x\", \"type\": \"MultiArray\", \"dataType\": \"Float16\", "
         "\"shape\": \"[1, 4]\"}]}]"},
        {"analytics/coremldata.bin", std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8)},
    };
}

}  // namespace velto::testing
