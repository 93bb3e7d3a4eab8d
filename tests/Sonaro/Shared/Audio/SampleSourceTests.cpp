/*
 * Checks the in-memory and the disk-backed sample source, mainly how bounded copies behave and how
 * long the temporary sample file lives. An injected opener supplies generated audio, so the paths
 * passed to the factory need not exist. The runtime directory is redirected into a temporary
 * folder, which lets the tests list what the factory leaves behind. Declare the folder before the
 * redirection, so that the environment is restored before the folder goes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sonaro/Shared/Audio/StreamingAudioSampleSource.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::testing;
namespace fs = std::filesystem;

namespace {

// Points the private temporary folders at `dir` for the scope: the sample files go to
// dir/Sonaro.
struct ScopedRuntimeDir {
    explicit ScopedRuntimeDir(const fs::path& dir) {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // The value is copied because the pointer from getenv may become invalid once setenv runs.
        if (old) saved = old;
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    // A variable that was unset before is removed again rather than left as an empty string, which
    // is why the saved value is optional.
    ~ScopedRuntimeDir() {
        if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::optional<std::string> saved;
};

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    // Iterating a folder that does not exist would throw; here it simply counts as holding no
    // files.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// Runs f and hands back the error it throws. If nothing is thrown, the test is marked as failed
// and a placeholder is returned so that the caller can go on.
template <class F>
StreamingAudioError streamingError(F&& f) {
    try {
        f();
    } catch (const StreamingAudioError& e) {
        return e;
    }
    ADD_FAILURE() << "no StreamingAudioError";
    return StreamingAudioError::processingFailed("");
}

}  // namespace

TEST(SampleSources, CopiesAreBoundedAndLeaveTheRestAlone) {
    std::vector<float> ten(10);
    for (int i = 0; i < 10; ++i) ten[i] = static_cast<float>(i);
    const ArrayAudioSampleSource source(ten);
    struct Case {
        std::int64_t offset, count;
        std::vector<float> expected;
    };
    // A copy running past the end is cut short: offset 8 with count 5 yields 8 and 9. A negative
    // offset is raised to 0 with the count kept, and a count of zero or less copies nothing.
    const Case cases[] = {
        {8, 5, {8, 9, -1, -1, -1}},  {-3, 3, {0, 1, 2, -1, -1}}, {10, 3, {-1, -1, -1, -1, -1}},
        {2, 0, {-1, -1, -1, -1, -1}}, {2, -4, {-1, -1, -1, -1, -1}}, {0, 5, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        // The -1 filling is not a source value, so any element written beyond the allowed range
        // shows up.
        std::vector<float> dest(5, -1.0f);
        source.copySamples(dest.data(), c.offset, c.count);
        EXPECT_EQ(dest, c.expected);
    }
    EXPECT_EQ(source.sampleCount(), 10);
    const ArrayAudioSampleSource empty({});
    std::vector<float> dest(2, -1.0f);
    empty.copySamples(dest.data(), 0, 2);
    EXPECT_EQ(dest, (std::vector<float>{-1, -1}));
}

TEST(SampleSources, DiskBackedSourceFromA44kStereoFile) {
    TempDir dir;
    ScopedRuntimeDir runtime(dir.path());
    // The 123 extra frames make the length no whole multiple of the rate ratio, so rounding
    // matters.
    const std::int64_t frames = 44100 * 3 + 123;
    ScopedAudioOpener opener([&](const fs::path&) { return std::make_unique<GeneratedAudioFile>(44100, 2, frames); });
    LogCapture logs;
    const StreamingAudioSourceFactory factory;
    auto [source, seconds] = factory.makeDiskBackedSource("/recordings/meeting.m4a", 16000);
    EXPECT_GT(seconds, 0.0);
    // Integer division rounded up: 132423 * 16000 / 44100 is about 48044.6, which gives 48045.
    const std::int64_t expected = (frames * 16000 + 44099) / 44100;
    EXPECT_EQ(source.sampleCount(), expected);
    EXPECT_EQ(fs::file_size(source.fileURL()), static_cast<std::uintmax_t>(expected * 4));
    const auto name = source.fileURL().filename().string();
    // The samples of a recording stay in a folder of this user's, not the shared temporary one.
    EXPECT_EQ(source.fileURL().parent_path(), dir.path() / "Sonaro");
    // Masked to the ordinary permission bits, the folder's mode must be exactly 0700, with nothing
    // for group or others.
    EXPECT_EQ(fs::status(dir.path() / "Sonaro").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(name.rfind("sonaro-streaming-", 0), 0u);
    // The name is the prefix, 36 characters, and the four of ".raw".
    EXPECT_EQ(name.size(), std::string("sonaro-streaming-").size() + 36 + 4);
    EXPECT_EQ(name.substr(name.size() - 4), ".raw");
    EXPECT_FALSE(logs.contains("Mapped sample count mismatch"));

    // The samples are the channels' average (440 Hz and 880 Hz) at 16 kHz.
    std::vector<float> window(200);
    // Reading starts one second in, matching the 16000 in the time computed below.
    source.copySamples(window.data(), 16000, 200);
    for (int i = 0; i < 200; i += 7) {
        const double t = (16000.0 + i) / 16000.0;
        const double want = 0.25 * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 880 * t));
        ASSERT_NEAR(window[i], want, 3e-3) << i;
    }

    // Copies share the file; cleanup removes it and may run again harmlessly.
    const DiskBackedAudioSampleSource copy = source;
    copy.cleanup();
    // Cleanup went through the copy, yet the file is gone for the original as well.
    EXPECT_FALSE(fs::exists(source.fileURL()));
    source.cleanup();
    // On POSIX systems a mapped file's data remains until it is unmapped, even after the name is
    // deleted.
    source.copySamples(window.data(), 0, 10);  // the mapping stays readable
}

TEST(SampleSources, TheTemporaryFileGoesWithTheLastSource) {
    TempDir dir;
    ScopedRuntimeDir runtime(dir.path());
    ScopedAudioOpener opener([](const fs::path&) { return std::make_unique<GeneratedAudioFile>(16000, 1, 20000); });
    // Declared outside the block so that the path can still be checked after the source is
    // destroyed.
    fs::path file;
    {
        auto made = StreamingAudioSourceFactory{}.makeDiskBackedSource("/a.wav", 16000);
        file = made.first.fileURL();
        EXPECT_EQ(made.first.sampleCount(), 20000);  // same rate: sample for sample
        std::vector<float> v(3);
        made.first.copySamples(v.data(), 100, 3);
        GeneratedAudioFile reference(16000, 1, 20000);
        // The copy began at sample 100, so index 1 is sample 101 of the generated signal.
        EXPECT_FLOAT_EQ(v[1], reference.value(0, 101));
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(filesIn(dir.path() / "Sonaro").empty());
}

TEST(SampleSources, FailuresLeaveNoTemporaryFile) {
    TempDir dir;
    ScopedRuntimeDir runtime(dir.path());
    {
        // The lambda only throws, so without the stated return type it would be deduced as
        // returning void.
        ScopedAudioOpener opener([](const fs::path&) -> std::unique_ptr<AudioFile> {
            throw velto::rt::GenericError("The file couldn't be opened.");
        });
        const auto e = streamingError([] { StreamingAudioSourceFactory{}.makeDiskBackedSource("/x.wav", 16000); });
        EXPECT_EQ(e.description(), "Processing failed: Streaming audio source creation failed: The file couldn't be opened.");
    }
    {
        // Here opening works but reading fails part of the way, after conversion has begun.
        ScopedAudioOpener opener([](const fs::path&) { return std::make_unique<GeneratedAudioFile>(48000, 2, 100000, 40000); });
        LogCapture logs;
        const auto e = streamingError([] { StreamingAudioSourceFactory{}.makeDiskBackedSource("/x.wav", 16000); });
        EXPECT_EQ(e.description(), "Processing failed: Failed while reading audio: The disk went away");
        EXPECT_TRUE(logs.contains("Streaming conversion failed before file mapping: Processing failed: Failed while reading audio"));
    }
    {
        ScopedAudioOpener opener([](const fs::path&) { return std::make_unique<GeneratedAudioFile>(48000, 2, 1000); });
        // A target rate of 0 makes creating the converter fail; the message names the source's
        // format.
        const auto e = streamingError([] { StreamingAudioSourceFactory{}.makeDiskBackedSource("/x.wav", 0); });
        EXPECT_EQ(e.description(),
                  "Processing failed: Unsupported audio format <2 ch, 48000 Hz, Float32, deinterleaved>; failed to create "
                  "converter");
    }
    // One check covers the three failures, since they share the same runtime folder.
    EXPECT_TRUE(filesIn(dir.path() / "Sonaro").empty());
    EXPECT_EQ(StreamingAudioError::processingFailed("x").description(), "Processing failed: x");
}
