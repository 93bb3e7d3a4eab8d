// Recordings are never lost by storing them again, and recorded speech is readable by its
// owner only: stored and temporary audio files 0600, their folders 0700.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "AudioAppTestSupport.h"
#include "RecorderFixture.h"
#include "Velto/Audio/AudioFileService.h"
#include "Velto/Audio/AudioStorageService.h"
#include "Velto/Audio/AudioSupport.h"
#include "platform/audio/AudioFileWriter.h"
#include "tests/support/ScopedEnv.h"

using namespace velto;
using namespace velto::test;
using velto::testing::ScopedEnv;
namespace fs = std::filesystem;

namespace {

const rt::Uuid id1 = *rt::Uuid::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const std::string stored1 = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427.wav";

// Reads the mode with lstat, so a symbolic link would report its own mode and not its target's.
// The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky.
// A path that cannot be read gives 0, which matches none of the modes expected in these tests.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The unnamed stream is destroyed at the end of its statement, so the content is flushed and the
// file closed before the mode is set. An existing file is overwritten. The path is returned so
// that a call can stand directly as the source argument of persistAudio() or importAudio().
fs::path write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);  // 0644, as the umask usually leaves files
    return p;
}

// A missing file reads as an empty string, so comparing it with a recording's text fails instead
// of throwing.
std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sources are written below `outside` and the service stores below `data`, so a source and its
// stored copy start in separate folders. `data` is declared before `service` because the service's
// options read its path during construction, and it is destroyed after the service.
struct Storing : ::testing::Test {
    TempDir data;
    TempDir outside;
    LogCapture logs;
    AudioStorageService service{
        AudioStorageService::Options{data.path(), nullptr, nullptr, nullptr}};
    fs::path dir() const { return data.path() / "Velto" / "Audio"; }
};

}  // namespace

TEST_F(Storing, StoringAgainFromASourceThatIsGoneKeepsTheFirstRecording) {
    ASSERT_EQ(service.persistAudio(write(outside / "take.wav", "first take"), id1), stored1);
    // Both calls use the id that already has a recording. Each must give up without touching that
    // file, which the content check after them proves.
    EXPECT_EQ(service.persistAudio(outside / "gone.wav", id1), std::nullopt);
    EXPECT_EQ(service.importAudio(outside / "gone.wav", id1), std::nullopt);
    EXPECT_EQ(contentOf(dir() / stored1), "first take");

    // A source that is there replaces it.
    EXPECT_EQ(service.persistAudio(write(outside / "again.wav", "second take"), id1), stored1);
    EXPECT_EQ(contentOf(dir() / stored1), "second take");
    EXPECT_EQ(service.importAudio(write(outside / "third.wav", "third take"), id1), stored1);
    EXPECT_EQ(contentOf(dir() / stored1), "third take");
    // Three sources went in under one id and one name, so a count above 1 would mean that a
    // replacement left something beside the stored file.
    EXPECT_EQ(service.audioFileCount(), 1);  // no temporary copy left behind
}

TEST_F(Storing, StoringTheStoredFileOntoItselfChangesNothing) {
    ASSERT_EQ(service.persistAudio(write(outside / "take.wav", "the take"), id1), stored1);
    const auto stored = dir() / stored1;
    // Source and destination are the same file here. Clearing the destination before reading the
    // source would destroy the only copy.
    EXPECT_EQ(service.persistAudio(stored, id1), stored1);
    EXPECT_EQ(contentOf(stored), "the take");
    EXPECT_EQ(service.importAudio(stored, id1), stored1);
    EXPECT_EQ(contentOf(stored), "the take");
    // The same file reached through another path is still itself.
    EXPECT_EQ(service.importAudio(dir() / ".." / "Audio" / stored1, id1), stored1);
    EXPECT_EQ(contentOf(stored), "the take");
}

TEST_F(Storing, TheRecordingsFolderAndStoredFilesAreTheOwnersOnly) {
    // Nothing has been stored yet: constructing the fixture's service is enough to create both
    // folders with their modes.
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(data.path() / "Velto"), 0700u);
    // The source is 0644, so a stored file at 0600 cannot simply have kept the mode it came with.
    // The returned name is used for the check because stored1 ends in .wav and these sources do
    // not.
    auto persisted = service.persistAudio(write(outside / "take.m4a", "a"), id1);
    ASSERT_TRUE(persisted);
    EXPECT_EQ(modeOf(dir() / *persisted), 0600u);
    auto imported = service.importAudio(write(outside / "Interview.mp3", "b"), id1);
    ASSERT_TRUE(imported);
    EXPECT_EQ(modeOf(dir() / *imported), 0600u);
    EXPECT_EQ(modeOf(outside / "Interview.mp3"), 0644u);  // the user's own file is left alone

    // A folder left open by an earlier version is closed when the service starts.
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // The folder was just opened to 0755. Constructing a second service over the same root must
    // bring it back to 0700 without any recording being stored.
    AudioStorageService again(AudioStorageService::Options{data.path(), nullptr, nullptr, nullptr});
    EXPECT_EQ(modeOf(dir()), 0700u);

    // Across file systems the copy is private too.
    struct stat shm {
    }, here{};
    // A rename cannot cross file systems, so the recording has to be copied. The check runs only
    // where /dev/shm exists on another device than the test's folder; elsewhere it is passed over
    // silently.
    if (::stat("/dev/shm", &shm) == 0 && ::stat(data.path().c_str(), &here) == 0 &&
        shm.st_dev != here.st_dev) {
        auto source = write(
            fs::path("/dev/shm") / ("velto-private-test-" + rt::Uuid::random().uuidString()), "c");
        auto moved = service.persistAudio(source, id1);
        ASSERT_TRUE(moved);
        EXPECT_EQ(modeOf(dir() / *moved), 0600u);
        // persistAudio() takes the source away even when it had to copy it, while importAudio()
        // left Interview.mp3 in place above.
        EXPECT_FALSE(fs::exists(source));
    }
}

TEST(TemporaryAudio, TheFolderIsPrivateUnderTheRuntimeFolderElseTheCacheFolder) {
    TempDir base;
    const auto app = applicationLogSubsystem();
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", (base.path() / "run").string());
        // Only the runtime folder itself is made here. The two levels below it are left for
        // temporaryAudioDirectory() to create.
        fs::create_directory(base.path() / "run");
        auto dir = temporaryAudioDirectory();
        EXPECT_EQ(dir, base.path() / "run" / app / "Audio");
        EXPECT_EQ(modeOf(dir), 0700u);
        EXPECT_EQ(modeOf(base.path() / "run" / app), 0700u);
        // An existing folder open to others is closed before use.
        fs::permissions(dir, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
        EXPECT_EQ(temporaryAudioDirectory(), dir);
        EXPECT_EQ(modeOf(dir), 0700u);
    }
    {
        // No runtime folder: the cache folder.
        ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        ScopedEnv cache("XDG_CACHE_HOME", (base.path() / "cache").string());
        auto dir = temporaryAudioDirectory();
        EXPECT_EQ(dir, base.path() / "cache" / app / "Audio");
        EXPECT_EQ(modeOf(dir), 0700u);
    }
    {
        // A runtime folder that is a link somewhere else is not used.
        fs::create_directories(base.path() / "elsewhere");
        fs::create_directories(base.path() / "linked" / app);
        // Only the last level is a link; the levels above it are real folders. The result must
        // then be the cache path, not the linked one.
        fs::create_directory_symlink(base.path() / "elsewhere",
                                     base.path() / "linked" / app / "Audio");
        ScopedEnv runtime("XDG_RUNTIME_DIR", (base.path() / "linked").string());
        ScopedEnv cache("XDG_CACHE_HOME", (base.path() / "cache").string());
        EXPECT_EQ(temporaryAudioDirectory(), base.path() / "cache" / app / "Audio");
    }
}

TEST_F(RecorderFixture, TheCaptureFileIsPrivateInThePrivateTemporaryFolder) {
    TempDir base;
    // Set before the recorder is made and still set at the checks, so the recorder and
    // temporaryAudioDirectory() resolve the same folder.
    ScopedEnv runtime("XDG_RUNTIME_DIR", base.path().string());
    AudioRecorder::Environment env;
    env.makeEngine = engines.maker();
    env.deviceManager = devices;
    env.requestPermission = [] { return true; };
    env.executor = &loop.executor;
    env.notifications = &center;
    auto privateRecorder = AudioRecorder::make(env);  // no temporary folder given

    privateRecorder->startRecording();
    auto buffer = constantBuffer({48'000, 1}, 1024, 0.1f);
    std::vector<platform::audio::PcmBuffer> buffers{buffer};
    // capture() feeds the engine made last. This recorder shares the fixture's factory and was
    // made after the fixture's own recorder, so the buffers reach this one.
    capture(buffers);
    auto file = privateRecorder->stopRecording();
    EXPECT_EQ(file.parent_path(), temporaryAudioDirectory());
    // The three steps up go from the file to Audio, then to the application's folder, then to the
    // runtime folder.
    EXPECT_EQ(file.parent_path().parent_path().parent_path(), base.path());
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    fs::remove(file);
}

TEST(TemporaryAudio, ConvertedCopiesAndWrittenFilesAreTheOwnersOnly) {
    TempDir base;
    ScopedEnv runtime("XDG_RUNTIME_DIR", base.path().string());
    platform::audio::AudioFileSettings settings;
    settings.type = platform::audio::AudioFileType::caf;
    settings.format = {16'000, 1};
    auto source = base.path() / "x.caf";
    {
        // The inner block destroys the writer before the file's mode is checked and the service
        // reads it.
        platform::audio::AudioFileWriter writer(source, settings);
        writer.write(constantBuffer({16'000, 1}, 1600, 0.1f));
        writer.finish();
    }
    EXPECT_EQ(modeOf(source), 0600u);

    AudioFileService service;  // no temporary folder given
    auto copy = service.prepareForTranscription(source);
    EXPECT_EQ(copy.parent_path(), temporaryAudioDirectory());
    EXPECT_EQ(modeOf(copy), 0600u);
    EXPECT_TRUE(AudioFileService::releaseTemporaryCopy(copy));
}
