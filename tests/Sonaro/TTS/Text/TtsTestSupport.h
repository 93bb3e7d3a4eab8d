#pragma once

// The Kokoro model folder of the synthesis text front end in a temporary cache, generated
// grapheme-to-phoneme program bundles, and captured log lines.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/Logger.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace sonaro::ttstest {

namespace fs = std::filesystem;

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// XDG_CACHE_HOME in a temporary folder for the life of the object.
class TemporaryCache {
public:
    TemporaryCache() : env_("XDG_CACHE_HOME", dir_.path().string()) {}
    fs::path kokoro() const { return dir_.path() / "sonaro" / "Models" / "kokoro"; }
    const fs::path& root() const { return dir_.path(); }

private:
    velto::testing::TempDir dir_{"velto-tts-"};
    velto::testing::ScopedEnv env_;
};

// A compiled program bundle of one function "main".
inline void writeProgram(const fs::path& bundle, const std::string& inputs, const std::string& ops,
                         const std::string& outputs) {
    fs::create_directories(bundle / "weights");
    std::string header(64, '\0');
    header[4] = 2;
    std::ofstream(bundle / "weights" / "weight.bin", std::ios::binary) << header;
    std::ofstream(bundle / "model.mil", std::ios::binary)
        << "program(1.0)\n[buildInfo = dict<string, string>({{\"source\", \"velto tests\"}})]\n{\n"
        << "  func main<ios17>(" << inputs << ") {\n"
        << ops << "  } -> (" << outputs << ");\n}\n";
    std::ofstream(bundle / "metadata.json", std::ios::binary)
        << "[{\"modelType\": {\"name\": \"MLModelType_mlProgram\"}}]";
    std::ofstream(bundle / "coremldata.bin", std::ios::binary)
        << std::string("\x01\x00\x00\x00", 4);
}

// The encoder hands the grapheme ids on as floats.
inline void writeCopyEncoder(const fs::path& bundle) {
    writeProgram(bundle, "tensor<int32, [1, ?]> input_ids",
                 "    tensor<fp32, [1, ?]> encoder_hidden_states = cast(x = input_ids, dtype = "
                 "string(\"fp32\"));\n",
                 "encoder_hidden_states");
}

constexpr int decoderInputs = 0;

inline std::string decoderSignature() {
    return "tensor<int32, [1, ?]> decoder_input_ids, tensor<fp32, [1, ?]> encoder_hidden_states, "
           "tensor<int32, [1, ?]> position_ids, tensor<fp32, [1, ?, ?]> causal_mask";
}

// Position k of the decoder predicts grapheme id k + 1 of the word (position ids start at 2),
// so the predicted phoneme ids are the word's grapheme ids, ending at the end id.
inline void writeCopyDecoder(const fs::path& bundle, int vocabularySize) {
    const auto v = std::to_string(vocabularySize);
    writeProgram(
        bundle, decoderSignature(),
        "    tensor<int32, [1, ?]> idx = sub(x = position_ids, y = int32(1));\n"
        "    tensor<fp32, [1, ?]> g = gather_along_axis(x = encoder_hidden_states, indices = "
        "idx, axis = int32(1));\n"
        "    tensor<int32, [1, ?]> gi = cast(x = g, dtype = string(\"int32\"));\n"
        "    tensor<fp32, [1, ?, " +
            v + "]> logits = one_hot(indices = gi, one_hot_vector_size = int32(" + v +
            "), axis = int32(-1), on_value = fp32(1), off_value = fp32(0));\n",
        "logits");
}

// Every position predicts the same id.
inline void writeConstantDecoder(const fs::path& bundle, int id, int vocabularySize) {
    const auto v = std::to_string(vocabularySize);
    writeProgram(bundle, decoderSignature(),
                 "    tensor<int32, [1, ?]> z = mul(x = decoder_input_ids, y = int32(0));\n"
                 "    tensor<int32, [1, ?]> gi = add(x = z, y = int32(" +
                     std::to_string(id) +
                     "));\n"
                     "    tensor<fp32, [1, ?, " +
                     v + "]> logits = one_hot(indices = gi, one_hot_vector_size = int32(" + v +
                     "), axis = int32(-1), on_value = fp32(1), off_value = fp32(0));\n",
                 "logits");
}

// A decoder whose logits are two-dimensional.
inline void writeFlatDecoder(const fs::path& bundle) {
    writeProgram(bundle, decoderSignature(),
                 "    tensor<fp32, [1, ?]> logits = cast(x = decoder_input_ids, dtype = "
                 "string(\"fp32\"));\n",
                 "logits");
}

// Log lines of the "com.sonaro.tts" subsystem while the object lives.
class CapturedLog {
public:
    CapturedLog()
        : sink_([this](const velto::rt::Logger::Record& r) {
              std::lock_guard lock(mutex_);
              records_.push_back(r);
          }) {
        previous_ = velto::rt::Logger::minimumLevel();
        velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
    }
    ~CapturedLog() { velto::rt::Logger::setMinimumLevel(previous_); }
    std::vector<velto::rt::Logger::Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Messages of the category at the level or above (below, for debug only).
    std::vector<std::string> messages(const std::string& category,
                                      velto::rt::LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.category == category && r.level == level) out.push_back(r.message);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<velto::rt::Logger::Record> records_;
    velto::rt::LogLevel previous_;
    velto::rt::ScopedLogSink sink_;
};

}  // namespace sonaro::ttstest
