// The PocketTTS model steps over scripted engines: the order of the prefill, the outputs each
// step needs, the Mimi decoder's state and its initial state from the manifest, and the sizes
// checked before every copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/mil/MilWeights.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsBundles.h"
#include "tests/support/TempDir.h"

namespace sonaro {
namespace {

using namespace pockettest;
namespace ml = velto::platform::ml;
using Synth = PocketTtsSynthesizer;
using Array = Synth::Array;

// Lets a test play the part of a compiled model: the body receives the prediction context, reads
// whichever inputs it wants and sets whichever outputs it wants. An output the body leaves out is
// simply absent, which is how the missing-output errors are provoked.
class ScriptedEngine : public ml::MLModelEngine {
public:
    explicit ScriptedEngine(std::function<void(ml::MLPredictionContext&)> body)
        : body_(std::move(body)) {}
    void predict(ml::MLPredictionContext& context) override { body_(context); }

private:
    std::function<void(ml::MLPredictionContext&)> body_;
};

// The description passed to the model is empty, so these scripted models declare no inputs or
// outputs; the names used by a body are agreed with the synthesizer alone.
Synth::Model scripted(std::function<void(ml::MLPredictionContext&)> body) {
    return ml::MLModel::make({}, std::make_unique<ScriptedEngine>(std::move(body)));
}

// Sets all elements to one value, so a test can recognise an array by reading any single element.
Array floats(ml::MLMultiArray::Shape shape, float value) {
    auto array = ml::MLMultiArray::make(std::move(shape), ml::MLMultiArrayDataType::float32);
    array->fill(value);
    return array;
}

void put(ml::MLPredictionContext& c, const std::string& name, Array array) {
    c.setOutput(name, ml::MLFeatureValue::make(std::move(array)));
}

// A step model answering every cache and position output, leaving out `skip`; each position
// grows by 1.
Synth::Model stepModel(const std::vector<std::string>& positionNames, std::vector<float>* seen = nullptr,
                       const std::string& skip = "") {
    // The copy capture keeps positionNames and skip alive inside the model, but seen is copied as
    // a pointer: the vector it points to must outlive the model.
    return scripted([=](ml::MLPredictionContext& c) {
        // Recording the first value of the conditioning row is enough to tell which row was fed
        // and in which order. The input is looked up only when seen is given, so the same script
        // also serves the flow LM step, whose tests pass no seen.
        if (seen) seen->push_back(static_cast<float>(c.inputArray("conditioning")->value(0)));
        for (int i = 0; i < 6; ++i) {
            // A one-element array stands for a whole cache here, because the tests look at which
            // array the state holds and not at its contents.
            if (cacheOutputNames()[i] != skip) put(c, cacheOutputNames()[i], floats({1}, 0));
            // The position comes in as an input and goes out increased by 1, so after n steps from
            // an empty state it reads n. That shows the state of one step is handed on to the
            // next.
            const auto position = c.inputArray("position" + std::to_string(i))->value(0);
            if (positionNames[i] != skip) put(c, positionNames[i], floats({1}, static_cast<float>(position + 1)));
        }
        // These two outputs are the transformer output and the EOS logit of the flow LM step. They
        // are set for the cond step too, which gets along with the extra outputs.
        if (skip != "input") put(c, "input", floats({1, 1, 1024}, 0.5f));
        if (skip != "var_2582") put(c, "var_2582", floats({1}, -2.0f));
    });
}

// Entry i belongs to layer i, so the order matters. The names cannot be computed from a fixed
// stride: the first five are 419 apart, but the last is 244 after var_2121.
const std::vector<std::string> condPositions{"var_445",  "var_864",  "var_1283",
                                             "var_1702", "var_2121", "var_2365"};
// These names differ from the cond step's for all six layers, so a model scripted with the wrong
// list would fail with a missing position output.
const std::vector<std::string> flowlmPositions{"var_458",  "var_877",  "var_1296",
                                               "var_1715", "var_2134", "var_2553"};

// Runs the call and hands back the text of the PocketTTSError it throws, checking the kind on the
// way. An exception of another type is not caught and fails the test by itself. If nothing is
// thrown, the failure is recorded and an empty text returned, so the test carries on.
template <class F>
std::string failure(F&& call) {
    try {
        call();
    } catch (const PocketTTSError& e) {
        EXPECT_EQ(e.kind, PocketTTSError::Kind::processingFailed);
        return e.text;
    }
    ADD_FAILURE() << "no error";
    return "";
}

TEST(PocketTtsModelSteps, ThePrefillFeedsThePromptFramesThenTheTextOneCallEach) {
    std::vector<float> seen;
    const auto model = stepModel(condPositions, &seen);
    // With a prompt length of 0 only the two text rows are fed. Their first values, 7 and 9,
    // appear in that order, and two steps bring the position from 0 to 2.
    auto state = Synth::prefillKVCache({}, 0, {std::vector<float>(1024, 7.0f), std::vector<float>(1024, 9.0f)}, model);
    EXPECT_EQ(seen, (std::vector<float>{7.0f, 9.0f}));
    EXPECT_EQ(state.positions[0]->value(0), 2.0);
    // The length is counted next to the position arrays, and it is this count that decides when
    // the cache is full.
    EXPECT_EQ(state.length, 2);

    seen.clear();
    std::vector<float> prompt(3 * 1024);
    // Each value is its own index, so the first value of frame f is f * 1024. Seeing 0, 1024 and
    // 2048 proves that the frames are cut at the right offsets, and floats hold these integers
    // exactly.
    for (std::size_t k = 0; k < prompt.size(); ++k) prompt[k] = static_cast<float>(k);
    // The call takes no earlier state, so it starts over from an empty one although the variable
    // still holds the result of the previous prefill.
    state = Synth::prefillKVCache(prompt, 3, {}, model);
    EXPECT_EQ(seen, (std::vector<float>{0.0f, 1024.0f, 2048.0f}));

    // Nothing fed: the empty state.
    state = Synth::prefillKVCache({}, 0, {}, model);
    EXPECT_EQ(state.caches.size(), 6u);
    // The third dimension, 512, is the number of positions a cache can hold, the same limit the
    // full-cache error reports.
    EXPECT_EQ(state.caches[0]->shape(), (ml::MLMultiArray::Shape{2, 1, 512, 16, 64}));
    EXPECT_EQ(state.positions[5]->value(0), 0.0);
}

TEST(PocketTtsModelSteps, SizesAreCheckedBeforeAnyCopy) {
    std::vector<float> seen;
    const auto model = stepModel(condPositions, &seen);
    // A prompt length beyond the prompt's values, and a text row shorter than 1024.
    EXPECT_EQ(failure([&] { Synth::prefillKVCache(std::vector<float>(2048), 3, {}, model); }),
              "Voice prompt of 2048 values holds fewer than 3 frames");
    // The model was never called, so the prompt's size is compared with its length before the
    // first frame is fed: 3 frames need 3 * 1024 = 3072 values, and only 2048 are there.
    EXPECT_TRUE(seen.empty());
    EXPECT_NE(failure([&] { Synth::prefillKVCache({}, 0, {std::vector<float>(1000)}, model); })
                  .find("lies outside 1000 values"),
              std::string::npos);
    // A negative length needs its own refusal, because -1 converted to an unsigned size becomes a
    // huge count. An empty prompt with length 0 is valid, as the prefill test shows.
    EXPECT_NE(failure([&] { Synth::prefillKVCache({}, -1, {}, model); }).find("fewer than -1"),
              std::string::npos);
    // A full cache takes no further step.
    auto state = Synth::emptyKVState();
    // Setting the count by hand reaches the limit without running 512 steps. The position arrays
    // still read 0, so the refusal depends on length and not on them.
    state.length = 512;
    EXPECT_EQ(failure([&] {
                  Synth::runFlowLMStep(Synth::startLatentArray(), floats({32}, 0), state,
                                       stepModel(flowlmPositions));
              }),
              "The KV cache's 512 positions are full");
    // A latent has exactly 32 values; one fewer is refused and not padded with a zero.
    EXPECT_EQ(failure([&] { Synth::latentArray(std::vector<float>(31)); }),
              "Expected 32 latent values, got 31");
    // The number of elements is compared with the wanted width, so a three-dimensional array of
    // 1000 values cannot be copied into a row of 1024.
    EXPECT_NE(failure([&] { Synth::rowArray(floats({1, 1, 1000}, 0), 1024); })
                  .find("holds 1000 values, expected 1024"),
              std::string::npos);
}

TEST(PocketTtsModelSteps, MissingStepOutputsAreNamed) {
    auto state = Synth::emptyKVState();
    // Copies the array handles before the step, so that comparing them afterwards tells which
    // layers received a new array.
    const auto before = state.caches;
    // var_1702 is entry 3 of condPositions, so the step stops at layer 3. Its cache output was
    // supplied, yet cache 3 stays the old one: a layer's cache is not replaced unless its position
    // is there too.
    EXPECT_EQ(failure([&] {
                  Synth::runCondStep(floats({1, 1, 1024}, 0), state,
                                     stepModel(condPositions, nullptr, "var_1702"));
              }),
              "Missing cond_step position output: var_1702");
    // Layers 0 to 2 were replaced before layer 3 failed.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(state.caches[i] != before[i], i < 3) << i;

    // The failed step left the state half replaced, with layers 0 to 2 one step ahead of the
    // others, so it is of no use for a further step. Whoever calls a step must drop the state
    // after an error.
    state = Synth::emptyKVState();
    const auto sequence = Synth::startLatentArray();
    const auto bos = floats({32}, 0);
    EXPECT_EQ(failure([&] {
                  Synth::runFlowLMStep(sequence, bos, state, stepModel(flowlmPositions, nullptr, "var_2582"));
              }),
              "Missing flowlm_step EOS logit");
    // The same state is used for these failing calls without being reset, because only the error
    // texts are compared and they do not depend on the positions.
    EXPECT_EQ(failure([&] {
                  Synth::runFlowLMStep(sequence, bos, state, stepModel(flowlmPositions, nullptr, "input"));
              }),
              "Missing flowlm_step transformer output");
    EXPECT_EQ(failure([&] {
                  Synth::runFlowLMStep(sequence, bos, state,
                                       stepModel(flowlmPositions, nullptr, cacheOutputNames()[4]));
              }),
              "Missing flowlm_step cache output: " + cacheOutputNames()[4]);
    // A fresh state is needed before the step that succeeds, since the position is expected to be
    // exactly 1 after it.
    state = Synth::emptyKVState();
    const auto [out, logit] = Synth::runFlowLMStep(sequence, bos, state, stepModel(flowlmPositions));
    EXPECT_EQ(logit, -2.0f);
    EXPECT_EQ(state.positions[0]->value(0), 1.0);

    // This body sets no output at all, so the decoder run has to report the missing velocity
    // itself.
    const auto noVelocity = scripted([](ml::MLPredictionContext&) {});
    EXPECT_EQ(failure([&] {
                  Synth::runFlowDecoder(floats({1, 1024}, 0), std::vector<float>(32), noVelocity, 0, 1);
              }),
              "Missing flow decoder velocity output");
}

// Scripts one Mimi decoder frame of 1920 samples. With half set the audio is float16 in place of
// float32; skip names one output to leave out, either the audio or a state.
Synth::Model mimiModel(const std::string& skip = "", bool half = false) {
    return scripted([=](ml::MLPredictionContext& c) {
        const auto latent = c.inputArray("latent");
        auto audio = ml::MLMultiArray::make(
            {1, 1920}, half ? ml::MLMultiArrayDataType::float16 : ml::MLMultiArrayDataType::float32);
        // The 32 latent values repeat across the frame at half their size, so a sample can be
        // worked out by hand: sample k is latent[k % 32] * 0.5.
        for (int k = 0; k < 1920; ++k) audio->setValue(k, latent->value(k % 32) * 0.5);
        if (skip != "var_821") put(c, "var_821", audio);
        // Walks the synthesizer's own table of state inputs and outputs, so the script follows
        // when a pair is added there. The value 3 marks a state as replaced.
        for (const auto& [input, output] : Synth::mimiStatePairs())
            if (output != skip) put(c, output, floats({1}, 3.0f));
    });
}

TEST(PocketTtsModelSteps, TheMimiDecoderReplacesItsStateAndReadsHalfFloatAudio) {
    std::vector<float> latent(32);
    for (int k = 0; k < 32; ++k) latent[k] = 0.25f * static_cast<float>(k);
    // This entry is not among the decoder's state pairs. It is there to show what happens to a
    // state for which the model returns nothing.
    MimiDecoderState state{{"extra", floats({1}, 9.0f)}};
    const auto samples = Synth::runMimiDecoder(latent, state, mimiModel());
    ASSERT_EQ(samples.size(), 1920u);
    // 33 % 32 is 1, and latent[1] is 0.25, so the sample is 0.25 * 0.5 = 0.125.
    EXPECT_EQ(samples[33], 0.125f);
    // The state began with one entry, so the decoder added 26, one for each replaced state.
    // Changing the table of pairs changes this number.
    EXPECT_EQ(state.size(), 27u);
    EXPECT_EQ(state.at("conv_final_first")->value(0), 3.0);
    EXPECT_EQ(state.at("extra")->value(0), 9.0);  // passed on unchanged
    // Exact equality is fair between the two number formats: the samples are multiples of 0.125 up
    // to 3.875, which float16 holds without rounding.
    EXPECT_EQ(Synth::runMimiDecoder(latent, state, mimiModel("", true)), samples);

    // The message gives both the output's name and the state input it was meant for, since the
    // output name alone says little about which state is affected.
    EXPECT_EQ(failure([&] { Synth::runMimiDecoder(latent, state, mimiModel("var_840")); }),
              "Missing Mimi state output: var_840 (for attn0_offset)");
    EXPECT_EQ(failure([&] { Synth::runMimiDecoder(latent, state, mimiModel("var_821")); }),
              "Missing Mimi audio output");
}

// A Mimi decoder description taking the named states in the given shapes (-1: any size).
ml::MLModelDescription decoderTaking(const std::map<std::string, ml::MLMultiArray::Shape>& inputs) {
    ml::MLModelDescription description;
    // The loader consults these descriptions for two things: which manifest entries to load at
    // all, and which shape each of them must have.
    for (const auto& [name, shape] : inputs)
        description.inputDescriptionsByName[name] = {name, ml::MLFeatureType::multiArray, false,
                                                     ml::MLMultiArrayConstraint{shape}};
    return description;
}

TEST(PocketTtsModelSteps, TheMimiInitialStateComesFromTheManifest) {
    velto::testing::TempDir repo;
    const auto folder = repo.path() / "constants_bin";
    // Six floats take 24 bytes, in agreement with both the shape [2, 3] and the size given in the
    // manifest.
    writeBytes(folder / "mimi_init_state" / "a.bin", floatBytes({1, 2, 3, 4, 5, 6}));
    writeBytes(folder / "mimi_init_state" / "unused.bin", floatBytes({1}));
    writeBytes(folder / "manifest.json",
               R"({"mimi_init_state": {"a": {"shape": [2, 3], "bytes": 24},
                   "zero": {"shape": [4], "bytes": 0}, "attn0_offset": {"shape": [1], "bytes": 0},
                   "unused": {"shape": [1], "bytes": 4},
                   "noshape": {"bytes": 4}, "text": "x", "halfshape": {"shape": [1.5], "bytes": 4}}})");
    const auto decoder = decoderTaking({{"a", {2, 3}}, {"zero", {4}}, {"attn0_offset", {1}}});
    const auto state = Synth::loadMimiInitialState(repo.path(), decoder);
    EXPECT_EQ(state.at("a")->toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // No zero.bin was written: an entry of 0 bytes means a state of zeros in the declared shape,
    // and no file is looked for.
    EXPECT_EQ(state.at("zero")->toFloatVector(), std::vector<float>(4, 0.0f));
    EXPECT_FALSE(state.count("unused"));  // not an input of the decoder
    EXPECT_FALSE(state.count("noshape"));
    EXPECT_FALSE(state.count("text"));
    EXPECT_FALSE(state.count("halfshape"));
    // The manifest and the decoder name only attn0_offset. The other three offsets must appear as
    // well, so the loader supplies a single zero for any offset that the manifest does not give.
    for (const char* offset : {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"}) {
        ASSERT_TRUE(state.count(offset)) << offset;
        EXPECT_EQ(state.at(offset)->shape(), (ml::MLMultiArray::Shape{1}));
        EXPECT_EQ(state.at(offset)->value(0), 0.0);
    }
}

TEST(PocketTtsModelSteps, MimiStateFilesAndSizesThatDoNotAgreeAreRefused) {
    velto::testing::TempDir repo;
    const auto folder = repo.path() / "constants_bin";
    const auto manifest = [&](const std::string& text) { writeBytes(folder / "manifest.json", text); };
    // The open dimension lets any length through the shape check, so the cases below reach the
    // comparisons of sizes.
    const auto decoder = decoderTaking({{"a", {-1}}});
    writeBytes(folder / "mimi_init_state" / "a.bin", floatBytes({1, 2}));

    // Shape and declared size agree here, 4 floats being 16 bytes, but the file holds just 8.
    manifest(R"({"mimi_init_state": {"a": {"shape": [4], "bytes": 16}}})");
    EXPECT_EQ(failure([&] { Synth::loadMimiInitialState(repo.path(), decoder); }),
              "Mimi state file a.bin holds 8 bytes, fewer than its 16");
    // The file does hold the declared 8 bytes, but one float needs 4, so the entry contradicts
    // itself.
    manifest(R"({"mimi_init_state": {"a": {"shape": [1], "bytes": 8}}})");
    EXPECT_EQ(failure([&] { Synth::loadMimiInitialState(repo.path(), decoder); }),
              "Mimi state a declares 8 bytes for 1 values");
    // This text and the next are valid JSON of the wrong form, an array where an object belongs.
    // They get a different message from text that is not JSON at all.
    manifest(R"([{"mimi_init_state": {}}])");
    EXPECT_EQ(failure([&] { Synth::loadMimiInitialState(repo.path(), decoder); }),
              "Failed to parse mimi_init_state from manifest.json");
    manifest(R"({"mimi_init_state": []})");
    EXPECT_EQ(failure([&] { Synth::loadMimiInitialState(repo.path(), decoder); }),
              "Failed to parse mimi_init_state from manifest.json");
    manifest("<html>not json</html>");
    EXPECT_EQ(failure([&] { Synth::loadMimiInitialState(repo.path(), decoder); }),
              "The PocketTTS manifest.json is not JSON");
    fs::remove(folder / "manifest.json");
    EXPECT_EQ(failure([&] { Synth::loadMimiInitialState(repo.path(), decoder); }),
              "The PocketTTS model is incomplete: its file constants_bin/manifest.json is "
              "missing. Remove the model and download it again.");
}

TEST(PocketTtsModelSteps, MimiStateFilesThatAreMissingOrNotFilesAreNamedAsTheBundleHasThem) {
    velto::testing::TempDir repo;
    const auto states = repo.path() / "constants_bin" / "mimi_init_state";
    writeBytes(states / "present.bin", floatBytes({1, 2, 3, 4}));
    // Asserted, because without the FIFO the case below would report a missing file and hide the
    // real cause.
    ASSERT_EQ(::mkfifo((states / "fifo.bin").c_str(), 0600), 0);
    fs::create_directory(states / "folder.bin");
    // The link is followed when the kind of file is determined: what counts is the device it
    // points to, not that a link stands in the folder.
    fs::create_symlink("/dev/zero", states / "device.bin");
    // All the names are declared as decoder inputs, since an entry the decoder does not take is
    // skipped and its file would never be looked at.
    const auto decoder = decoderTaking(
        {{"present", {4}}, {"gone", {4}}, {"fifo", {4}}, {"folder", {4}}, {"device", {4}}});
    const std::string again = " Remove the model and download it again.";
    // The error is compared in full. The two negative sizes name different files, one present and
    // one absent, and get the same kind of message, so the size is judged before the file is
    // looked for. The last one is the smallest 64-bit integer, whose negation does not fit in 64
    // bits.
    const struct {
        std::string entry;
        std::string error;
    } cases[] = {
        {R"("gone": {"shape": [4], "bytes": 16})",
         "The PocketTTS model is incomplete: its file constants_bin/mimi_init_state/gone.bin is "
         "missing." + again},
        // Opening a FIFO would wait for a writer, and a device never ends: neither is opened.
        {R"("fifo": {"shape": [4], "bytes": 16})",
         "The PocketTTS model's file constants_bin/mimi_init_state/fifo.bin is not a regular file." + again},
        {R"("device": {"shape": [4], "bytes": 16})",
         "The PocketTTS model's file constants_bin/mimi_init_state/device.bin is not a regular file." + again},
        {R"("folder": {"shape": [4], "bytes": 16})",
         "The PocketTTS model's file constants_bin/mimi_init_state/folder.bin is not a regular file." + again},
        // A negative size is a broken entry, not a state of zeros.
        {R"("present": {"shape": [4], "bytes": -4})", "Mimi state present declares -4 bytes for 4 values"},
        {R"("gone": {"shape": [4], "bytes": -9223372036854775808})",
         "Mimi state gone declares -9223372036854775808 bytes for 4 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        writeBytes(repo.path() / "constants_bin" / "manifest.json",
                   R"({"mimi_init_state": {)" + c.entry + "}}");
        EXPECT_EQ(failure([&] { Synth::loadMimiInitialState(repo.path(), decoder); }), c.error);
    }
    // The file that is there loads.
    writeBytes(repo.path() / "constants_bin" / "manifest.json",
               R"({"mimi_init_state": {"present": {"shape": [4], "bytes": 16}}})");
    // Loading a good entry from the same folder shows that the refusals above came from the
    // entries and not from the setup.
    EXPECT_EQ(Synth::loadMimiInitialState(repo.path(), decoder).at("present")->toFloatVector(),
              (std::vector<float>{1, 2, 3, 4}));
}

TEST(PocketTtsModelSteps, TheManifestIsBoundedBeforeItIsRead) {
    velto::testing::TempDir repo;
    const auto manifest = repo.path() / "constants_bin" / "manifest.json";
    const auto decoder = decoderTaking({{"a", {1}}});
    const auto load = [&] { return Synth::loadMimiInitialState(repo.path(), decoder); };
    // At the bound it loads: an entry padded with blanks to 1 MB.
    const std::string entry = R"({"mimi_init_state": {"a": {"shape": [1], "bytes": 0}}})";
    // JSON allows blanks after the value, so the padding brings the file to exactly 1048576 bytes
    // without changing its meaning.
    writeBytes(manifest, entry + std::string((1 << 20) - entry.size(), ' '));
    EXPECT_EQ(load().at("a")->toFloatVector(), std::vector<float>{0.0f});
    // One byte more, or 3 GB of sparse file, is refused by its size, unread.
    for (const std::uintmax_t size : {std::uintmax_t{(1 << 20) + 1}, hugeFileBytes}) {
        SCOPED_TRACE(size);
        // Growing the file this way writes no data, so even the 3 GB case costs little time or
        // disk space.
        fs::resize_file(manifest, size);
        const auto before = bytesReadSoFar();
        EXPECT_EQ(failure(load), "The PocketTTS manifest.json is too large: " + std::to_string(size) +
                                     " bytes, more than the 1048576 it may hold");
        // The difference must stay under 64 KB, far less than the smaller of the two files, which
        // shows the contents were not read. It is not expected to be 0, as the count may include
        // other reads.
        EXPECT_LT(bytesReadSoFar() - before, 1 << 16);
    }
    // A FIFO in its place is not opened.
    fs::remove(manifest);
    // The old file had to be removed first, because mkfifo fails when the name is already taken.
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    EXPECT_EQ(failure(load), "The PocketTTS model's file constants_bin/manifest.json is not a "
                             "regular file. Remove the model and download it again.");
}

TEST(PocketTtsModelSteps, HostileManifestsAreRefusedBeforeAnythingIsAllocatedOrRead) {
    // The bundle sits in a folder of its own, beside a file it must never read.
    velto::testing::TempDir root;
    // The states lie in bundle/constants_bin/mimi_init_state, so three steps up lead to the root
    // folder and "../../../secret" would name secret.bin there.
    const auto repository = root.path() / "bundle";
    const auto folder = repository / "constants_bin";
    // Four floats match the shape [1, 4] and the 16 bytes of its entry, so nothing but the check
    // of the name can refuse it.
    writeBytes(root.path() / "secret.bin", floatBytes({7, 7, 7, 7}));
    writeBytes(folder / "mimi_init_state" / "open.bin", floatBytes({1, 2}));
    // The names with path parts are listed as inputs so that they are not passed over as unused.
    // The name with the zero character is not listed and is refused all the same, so names are
    // checked before unused entries are skipped.
    const auto decoder = decoderTaking(
        {{"fixed", {1, 4}}, {"open", {1, -1}}, {"wide", {-1, -1}}, {"../../../secret", {1, 4}}, {"..", {1, 4}},
         {"a/b", {1, 4}}});
    // Two sizes are worth tracing. 805306368 floats take 3221225472 bytes, or 3 GB. 4 *
    // 4611686018427387904 is 2 to the power of 64, which wraps to 0 in 64 bits, so the wide shape
    // is refused even though both of its dimensions are open.
    const struct {
        std::string entries;
        std::string error;
    } cases[] = {
        // 3 GB of zeros from a 58-byte manifest; a shape the decoder does not take.
        {R"("fixed": {"shape": [805306368], "bytes": 0})",
         "Mimi state fixed has shape [805306368] where the decoder takes [1, 4]"},
        {R"("fixed": {"shape": [1, 805306368], "bytes": 16})",
         "Mimi state fixed has shape [1, 805306368] where the decoder takes [1, 4]"},
        {R"("fixed": {"shape": [1, -4], "bytes": 0})", "Mimi state fixed has shape [1, -4] where the decoder takes [1, 4]"},
        // An open dimension is bounded by the file, whose size is looked at before anything else.
        {R"("open": {"shape": [1, 805306368], "bytes": 0})", "Mimi state open declares 0 bytes for 805306368 values"},
        {R"("open": {"shape": [1, 805306368], "bytes": 3221225472})",
         "Mimi state file open.bin holds 8 bytes, fewer than its 3221225472"},
        {R"("wide": {"shape": [4, 4611686018427387904], "bytes": 16})",
         "Mimi state wide has shape [4, 4611686018427387904] where the decoder takes [-1, -1]"},
        // Names are file names inside the state folder, nothing more.
        {R"("../../../secret": {"shape": [1, 4], "bytes": 16})",
         R"(Mimi state name "../../../secret" is not a plain file name)"},
        {R"("..": {"shape": [1, 4], "bytes": 16})", R"(Mimi state name ".." is not a plain file name)"},
        {R"("a/b": {"shape": [1, 4], "bytes": 16})", R"(Mimi state name "a/b" is not a plain file name)"},
        {R"("": {"shape": [1, 4], "bytes": 16})", R"(Mimi state name "" is not a plain file name)"},
        {R"("open\u0000x": {"shape": [1, 2], "bytes": 8})", R"(Mimi state name "open\u0000x" is not a plain file name)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        writeBytes(folder / "manifest.json", R"({"mimi_init_state": {)" + c.entries + "}}");
        // Comparing the whole message also fixes the order of the checks: an entry that breaks
        // several rules has to report the expected one.
        EXPECT_EQ(failure([&] { Synth::loadMimiInitialState(repository, decoder); }), c.error);
    }
}

}  // namespace
}  // namespace sonaro
