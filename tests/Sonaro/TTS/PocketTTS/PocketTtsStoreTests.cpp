// The PocketTTS model store, voice cloning and the manager over a repository of generated
// program bundles already in place (nothing is downloaded).
#include <gtest/gtest.h>

#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsManager.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsVoiceCloner.h"
#include "platform/ml/MLModel.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsBundles.h"
#include "tests/support/TempDir.h"

namespace sonaro {
namespace {

using namespace pockettest;
using LoadError = PocketTtsConstantsLoader::LoadError;

// The store and the manager are given the root and find this folder below it themselves, so the
// bundles must be written exactly here.
fs::path repositoryIn(const fs::path& root) {
    return root / "Models" / "pocket-tts";
}

// Returns the error itself, so that a test can look at its kind as well as its text. Other
// exceptions, LoadError among them, pass through and fail the test. The error returned after a
// missing throw has an empty text and just lets the test go on.
template <class F>
PocketTTSError pocketError(F&& call) {
    try {
        call();
    } catch (const PocketTTSError& e) {
        return e;
    }
    ADD_FAILURE() << "no PocketTTSError";
    return PocketTTSError::processingFailed("");
}

// The samples depend on the index alone, so a second call gives the same values and a shorter tone
// is the beginning of a longer one.
std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t k = 0; k < count; ++k)
        samples[k] = 0.5f * std::sin(static_cast<float>(k) * 0.05f);
    return samples;
}

TEST(PocketTtsModelStore, ConstantsThatFailedToLoadAreReadAgainOnTheNextCall) {
    velto::testing::TempDir root;
    const auto repo = repositoryIn(root.path());
    writeRepository(repo);
    // The bytes are kept so that the same file can be put back later in the test.
    const auto tokenizer = readBytes(repo / "constants_bin" / "tokenizer.model");
    fs::remove(repo / "constants_bin" / "tokenizer.model");
    PocketTtsModelStore store(root.path());
    EXPECT_THROW(store.loadIfNeeded(), LoadError);
    EXPECT_TRUE(store.condStep());  // the models loaded before the constants failed
    // The failure leaves the store half loaded: the step models can be fetched while the constants
    // cannot, so having one does not imply having the other.
    EXPECT_EQ(pocketError([&] { store.constants(); }).text, "PocketTTS constants not loaded");

    writeBytes(repo / "constants_bin" / "tokenizer.model", tokenizer);
    // A second call must not take the loaded models as a sign that everything is there; it has to
    // try the constants again.
    store.loadIfNeeded();
    EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
}

TEST(PocketTtsModelStore, AModelThatFailsToLoadLeavesNoStepModel) {
    velto::testing::TempDir root;
    const auto repo = repositoryIn(root.path());
    writeRepository(repo);
    // Only this one program is damaged; the bundles of the other models stay as they were written.
    writeBytes(repo / "flow_decoder.mlmodelc" / "model.mil", "program(1.0) { broken");
    PocketTtsModelStore store(root.path());
    EXPECT_ANY_THROW(store.loadIfNeeded());
    // The repository is known even though loading failed, so what depends on the folder alone does
    // not need the models.
    EXPECT_EQ(store.repositoryDirectory(), repo);
    // The cond_step bundle is intact, yet its model is not handed out. The models become available
    // together or not at all, so nobody can start a synthesis with part of the set.
    EXPECT_EQ(pocketError([&] { store.condStep(); }).text, "PocketTTS cond_step model not loaded");
    EXPECT_EQ(pocketError([&] { store.mimiDecoder(); }).text,
              "PocketTTS mimi_decoder model not loaded");
}

TEST(PocketTtsModelStore, VoicesAreReadOncePerNameFromTheKnownRepository) {
    velto::testing::TempDir root;
    const auto repo = repositoryIn(root.path());
    writeRepository(repo);
    PocketTtsModelStore store(root.path());
    // The voice file is on disk, but the store does not search for it before a load has told it
    // where the repository is.
    EXPECT_EQ(pocketError([&] { store.voiceData("alba"); }).text, "PocketTTS repository not loaded");
    // The encoder file exists, but the store does not know its folder yet.
    EXPECT_FALSE(store.isMimiEncoderAvailable());
    // The path does not exist, and still the error is about the encoder: that check comes before
    // the recording is opened.
    EXPECT_EQ(pocketError([&] { store.cloneVoice(fs::path("/nonexistent.wav")); }).text,
              "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");

    // Loading the encoder alone makes the repository known.
    store.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    const auto alba = store.voiceData("alba");
    // With the file gone, the second request can be met only from what the first one read. A voice
    // file changed on disk is therefore not noticed by a store that has already read it.
    fs::remove(repo / "constants_bin" / "alba_audio_prompt.bin");
    EXPECT_EQ(store.voiceData("alba"), alba);
    // Loading the encoder brings in neither the constants nor the step models, so cloning can run
    // without the cost of a full load.
    EXPECT_EQ(pocketError([&] { store.constants(); }).text, "PocketTTS constants not loaded");
}

TEST(PocketTtsVoiceCloning, RecordingsOfOneToThirtySecondsBecomePrompts) {
    velto::testing::TempDir root;
    writeRepository(repositoryIn(root.path()));
    PocketTtsModelStore store(root.path());
    store.loadMimiEncoderIfNeeded();

    const auto exact = store.cloneVoice(tone(24000));  // padded to 24,960: 13 frames
    EXPECT_EQ(exact.promptLength, 13);
    ASSERT_EQ(exact.audioPrompt.size(), 13u * 1024);
    // The generated encoder passes samples through, so value 5 of row 1 must be sample 1920 + 5.
    // This shows that a frame advances by 1920 samples while its row is 1024 values wide.
    EXPECT_EQ(exact.audioPrompt[1024 + 5], tone(24000)[1920 + 5]);
    // 38400 / 1920 is exactly 20, so no padding frame may be added.
    EXPECT_EQ(store.cloneVoice(tone(38400)).promptLength, 20);  // a whole number of frames

    // One sample short of a second is refused although the message shows 1.0s: the check counts
    // samples, and 23999 / 24000 is rounded for display only.
    EXPECT_EQ(pocketError([&] { store.cloneVoice(tone(23999)); }).text,
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    // Exactly 30 seconds is still accepted. 720000 / 1920 gives 375 frames, of which the prompt
    // keeps 250, so the cut is silent and not an error.
    EXPECT_EQ(store.cloneVoice(tone(720000)).promptLength, 250);  // 375 frames, the first 250 kept
    EXPECT_EQ(pocketError([&] { store.cloneVoice(tone(720001)); }).text,
              "Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)");
}

TEST(PocketTtsVoiceCloning, AShortWavFileIsResampledAndEncoded) {
    velto::testing::TempDir root;
    writeRepository(repositoryIn(root.path()));
    // 1.5 s at 16 kHz: 36,000 samples at 24 kHz, padded to 36,480: 19 frames.
    const auto wav = AudioWAV::data(tone(24000), 16000);
    writeBytes(root.path() / "voice.wav", std::string(wav.begin(), wav.end()));
    PocketTtsManager manager("alba", root.path());
    const auto voice = manager.cloneVoice(root.path() / "voice.wav", root.path() / "voice.bin");
    EXPECT_EQ(voice.promptLength, 19);
    EXPECT_FALSE(manager.isAvailable());  // cloning needs no initialisation
    // The saved file gives back an equal voice, both its values and its length, so nothing is lost
    // in the file format.
    EXPECT_EQ(manager.loadVoice(root.path() / "voice.bin"), voice);

    // A WAV file without samples is a valid file, so it is refused for its content with a message
    // of its own.
    const auto empty = AudioWAV::data({}, 24000);
    writeBytes(root.path() / "empty.wav", std::string(empty.begin(), empty.end()));
    EXPECT_EQ(pocketError([&] { manager.cloneVoice(root.path() / "empty.wav"); }).text,
              "Failed to load audio file: Processing failed: Audio file contains no samples");
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the reason that follows open.
    EXPECT_NE(pocketError([&] { manager.cloneVoice(root.path() / "missing.wav"); })
                  .text.rfind("Failed to load audio file: ", 0),
              std::string::npos);
    // A voice that cannot be saved is not returned.
    EXPECT_ANY_THROW(manager.cloneVoice(root.path() / "voice.wav", root.path() / "voice.bin" / "x"));
}

TEST(PocketTtsVoiceFiles, SizesDecideWhatLoads) {
    velto::testing::TempDir dir;
    PocketTtsVoiceData voice{std::vector<float>(13 * 1024, 0.5f), 13};
    PocketTtsVoiceCloner::saveVoice(voice, dir / "v.bin");
    // 13 frames of 1024 floats at 4 bytes each make 53248 bytes, so the file holds the bare values
    // without a header and the length is derived from its size.
    EXPECT_EQ(fs::file_size(dir / "v.bin"), 53248u);
    EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(dir / "v.bin"), voice);

    // Sizes are first cut down to whole floats. 4097 bytes give 1024 floats, which is one frame,
    // and the odd byte is ignored; 4095 give 1023 and are refused. 3 bytes give no float at all,
    // and an empty voice is refused too. 1028096 is 251 * 4096, one frame over the limit.
    const struct {
        std::size_t bytes;
        std::string error;  // empty: loads
    } cases[] = {
        {4097, ""},
        {4095, "Invalid voice file size: 4095 bytes (not divisible by embedding dim 1024)"},
        {3, "Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)"},
        {0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {1028096, "Voice file too large: 251 frames (max 250)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        writeBytes(dir / "f.bin", std::string(c.bytes, '\0'));
        if (c.error.empty())
            EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(dir / "f.bin").promptLength, 1);
        else
            EXPECT_EQ(pocketError([&] { PocketTtsVoiceCloner::loadVoice(dir / "f.bin"); }).text,
                      c.error);
    }
    // A missing file surfaces as the filesystem's own exception and not as a PocketTTSError, so
    // callers have to expect both.
    EXPECT_THROW(PocketTtsVoiceCloner::loadVoice(dir / "missing.bin"), fs::filesystem_error);
    // An oversized file is refused by its size, unread.
    fs::resize_file(dir / "f.bin", hugeFileBytes);
    const auto before = bytesReadSoFar();
    // The frame count in the message is worked out from the size alone: 3221225472 / 4096 =
    // 786432.
    EXPECT_EQ(pocketError([&] { PocketTtsVoiceCloner::loadVoice(dir / "f.bin"); }).text,
              "Voice file too large: 786432 frames (max 250)");
    EXPECT_LT(bytesReadSoFar() - before, 1 << 20);

    // The file is replaced through a rename: a link at the destination is replaced, never
    // written through.
    writeBytes(dir / "target.bin", "keep");
    fs::create_symlink(dir / "target.bin", dir / "link.bin");
    // The voice is far larger than the 4 bytes of target.bin, so writing through the link would
    // show in that file's size.
    PocketTtsVoiceCloner::saveVoice(voice, dir / "link.bin");
    EXPECT_FALSE(fs::is_symlink(dir / "link.bin"));
    EXPECT_EQ(fs::file_size(dir / "target.bin"), 4u);
}

TEST(PocketTtsManager, TheConfigNeedsAVoiceNameWithALetterOrDigit) {
    // The check returns its message and does not throw; no value means the configuration is valid.
    // A name made up of separators and dots would have nothing left once those are dropped.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"alba", std::nullopt},
        {"al-ba", std::nullopt},  // read as "alba"
        {"", "defaultVoice must hold a letter or digit, got \"\""},
        {"../-", "defaultVoice must hold a letter or digit, got \"../-\""}};
    for (const auto& [voice, message] : cases)
        EXPECT_EQ((PocketTtsConfig{voice, std::nullopt}.validate()), message) << voice;
    EXPECT_EQ(PocketTtsConfig::defaultConfig().validate(), std::nullopt);
}

TEST(PocketTtsManager, AsASynthesizerAnEmptyVoiceIsTheDefaultOne) {
    velto::testing::TempDir root;
    writeRepository(repositoryIn(root.path()), {.eosOffset = 0.0f});
    PocketTtsManager manager(PocketTtsConfig{"nobody", root.path()});
    manager.initialize();
    // Calls through the base interface, where the voice is a plain string and an empty one has to
    // stand for no choice.
    Synthesizer& synthesizer = manager;
    // The default voice has no prompt: an empty name reaches it, a given one does not.
    EXPECT_THROW(synthesizer.synthesizeWav("hello", ""), LoadError);
    const auto alba = synthesizer.synthesizeWav("hello", "alba");
    EXPECT_EQ(alba.size(), manager.synthesizeDetailed("hello", "alba").audio.size());
    // The default is looked up at the time of the call, so changing it takes effect without
    // another initialisation.
    manager.setDefaultVoice("alba");
    EXPECT_EQ(synthesizer.synthesizeWav("hello", "").size(), alba.size());
    EXPECT_EQ(synthesizer.defaultVoice(), "alba");
}

TEST(PocketTtsManager, SynthesisNeedsInitialisationAndUsesTheDefaultVoice) {
    velto::testing::TempDir root;
    const auto repo = repositoryIn(root.path());
    writeRepository(repo, {.eosOffset = 0.0f});
    PocketTtsManager manager("nobody", root.path());
    // Both the kind and the text are checked, since callers can tell a manager that is not
    // initialised from a failed synthesis by the kind.
    const auto notInitialized = [&](auto&& call) {
        const auto e = pocketError(call);
        EXPECT_EQ(e.kind, PocketTTSError::Kind::modelNotFound);
        EXPECT_EQ(e.text, "PocketTTS model not initialized");
    };
    notInitialized([&] { manager.synthesize("hello"); });
    notInitialized([&] { manager.synthesize("hello", PocketTtsVoiceData{}); });
    // A failed synthesis to a file leaves what was there.
    writeBytes(root.path() / "out.wav", "previous");
    notInitialized([&] { manager.synthesizeToFile("hello", root.path() / "out.wav"); });
    // "previous" is 8 bytes long, so the old file was neither emptied nor replaced: the output is
    // not touched before the synthesis has succeeded.
    EXPECT_EQ(fs::file_size(root.path() / "out.wav"), 8u);

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    // Without a voice name the default speaks: here one without a prompt.
    try {
        // Caught by hand because the error is compared by value: it must name the default voice's
        // prompt, which proves that this voice was the one chosen.
        manager.synthesize("hello");
        ADD_FAILURE();
    } catch (const LoadError& e) {
        EXPECT_EQ(e, LoadError::fileNotFound("nobody_audio_prompt"));
    }
    const auto detailed = manager.synthesizeDetailed("hello", "alba");
    // Naming a voice for one call does not make it the default.
    EXPECT_EQ(manager.defaultVoice(), "nobody");
    EXPECT_EQ(detailed.eosStep, 0);
    // The end is detected at step 0 and still 5 frames come out, so generation runs on for some
    // frames after the end instead of stopping at once.
    EXPECT_EQ(detailed.frameCount, 5);
    manager.setDefaultVoice("alba");
    EXPECT_EQ(manager.synthesize("hello").size(), detailed.audio.size());
    // A voice passed as data is used directly, without a name or a file. The length of the audio
    // stays the same with a prompt of a single frame.
    EXPECT_EQ(manager.synthesize("hello", PocketTtsVoiceData{std::vector<float>(1024), 1}).size(),
              detailed.audio.size());
    manager.synthesizeToFile("hello", root.path() / "out.wav");
    // The file is as long as the audio returned by the detailed call, so nothing is added when
    // saving.
    EXPECT_EQ(fs::file_size(root.path() / "out.wav"), detailed.audio.size());

    // After cleanup the manager refuses to work again, but the store behind it keeps what it
    // loaded, as the second initialisation below shows.
    manager.cleanup();
    notInitialized([&] { manager.synthesize("hello"); });
    // Initialising again finds the store loaded: nothing is read anew.
    fs::remove(repo / "constants_bin" / "text_embed_table.bin");
    manager.initialize();
    // No voice is named here, so the default set before the cleanup is still alba; "nobody" would
    // have thrown for want of a prompt.
    EXPECT_EQ(manager.synthesizeDetailed("hello").frameCount, 5);
}

}  // namespace
}  // namespace sonaro
