// The recordings folder: storing, resolving inside the folder only, clean-up and sizes.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <utime.h>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Audio/AudioStorageService.h"

using namespace velto;
using namespace velto::test;
namespace fs = std::filesystem;

namespace {

// Each reading moves time forward by a fixed step, so every timed operation takes that long.
class SteppingClock final : public rt::Clock {
public:
    // Takes the time each reading adds, so a test sets how long an operation seems to last without
    // waiting for it.
    explicit SteppingClock(rt::Duration step) : step_(step) {}
    // Counts the reading first and then multiplies: with a 200 ms step the first call gives 200 ms
    // and the second 400 ms. An operation that reads the clock once before and once after its work
    // therefore lasts exactly one step.
    rt::Instant now() const override { return rt::Instant(step_ * ++readings_); }
    rt::Date wallNow() const override { return {}; }
    void sleepUntil(rt::Instant) override {}
    // Drops the callback and hands back no handle, so nothing scheduled on this clock ever runs.
    std::shared_ptr<rt::TimerHandle> schedule(rt::Instant, std::function<void()>) override {
        return nullptr;
    }

private:
    rt::Duration step_;
    // Mutable because now() is const in the interface and still has to count its own calls.
    mutable std::int64_t readings_ = 0;
};

// Both literals are dereferenced without a check while the program starts, so they must stay
// well-formed UUIDs. Their upper-case text is what the expected file names are built from.
const rt::Uuid id1 = *rt::Uuid::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const rt::Uuid id2 = *rt::Uuid::parse("6FA459EA-EE8A-3CA4-894E-DB77E160355E");

// Monday 2026-03-16 12:00 UTC.
const rt::Date now = rt::Date::fromTimeIntervalSince1970(1'773'662'400);

// The order of the members matters. The service is built last, from the path of data, and creating
// its folder is logged, so the log capture has to exist before it. Destruction runs the other way,
// so the service goes before the breadcrumb list its callback writes to.
struct Storage : ::testing::Test {
    TempDir data;
    TempDir outside;
    LogCapture logs;
    std::vector<StorageBreadcrumb> breadcrumbs;
    std::unique_ptr<AudioStorageService> service = make();

    // Builds a service over the same data folder each time, with the wall time fixed at now so
    // that file ages can be worked out exactly. The breadcrumb callback captures the fixture, so a
    // service made here must not outlive it.
    std::unique_ptr<AudioStorageService> make(std::shared_ptr<rt::Clock> clock = nullptr) {
        AudioStorageService::Options options;
        options.applicationSupportDirectory = data.path();
        options.clock = clock;
        options.now = [] { return now; };
        options.addBreadcrumb = [this](const StorageBreadcrumb& b) { breadcrumbs.push_back(b); };
        return std::make_unique<AudioStorageService>(options);
    }
    fs::path dir() const { return data.path() / "Velto" / "Audio"; }

    // Creates the parent folders too, so a test can write straight into a subfolder. The stream is
    // a temporary that is flushed and closed at the end of its statement, so the file is complete
    // on return, and binary mode keeps its size equal to the content's length.
    static fs::path write(const fs::path& p, const std::string& content = "RIFF....WAVE") {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Sets the access and modification times to the same whole second. lutimes changes a link
    // itself and not the file it points to. A failed ASSERT leaves this helper only, and the
    // calling test goes on.
    static void setModified(const fs::path& p, double secondsSince1970) {
        struct timeval times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secondsSince1970);
        times[0].tv_usec = times[1].tv_usec = 0;
        ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
    }
    // For example, daysAgo(31) is 1,773,662,400 - 31 x 86,400 = 1,770,984,000.
    static double daysAgo(double days) { return now.timeIntervalSince1970() - days * 86'400; }
};

}  // namespace

TEST_F(Storage, TheFolderIsCreatedOnce) {
    // The fixture's own service has already made the folder before the test body starts.
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_TRUE(logs.contains("Created audio storage directory", "AudioStorage"));
    logs.clear();
    // A second service over the same data finds the folder in place. Only its log matters here, so
    // the object is dropped at once.
    make();
    EXPECT_FALSE(logs.contains("Created audio storage directory"));
}

TEST_F(Storage, PersistMovesTheRecordingUnderItsUUIDAndExtension) {
    struct Case {
        std::string source;
        rt::Uuid id;
        std::string stored;
    };
    // A source without an extension is stored as .wav; otherwise its own extension is kept.
    for (const Case& c : {Case{"take.m4a", id1, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427.m4a"},
                          Case{"noextension", id2, "6FA459EA-EE8A-3CA4-894E-DB77E160355E.wav"}}) {
        auto source = write(outside / c.source);
        EXPECT_EQ(service->persistAudio(source, c.id), c.stored);
        EXPECT_FALSE(fs::exists(source));
        EXPECT_TRUE(fs::exists(dir() / c.stored));
        EXPECT_TRUE(logs.contains("Audio persisted: " + c.stored));
    }
    // The same UUID again replaces the first file.
    auto again = write(outside / "second.m4a", "second take");
    // The same id with the same .m4a extension gives the name already stored by the loop above, so
    // this move has to overwrite an existing file.
    service->persistAudio(again, id1);
    std::ifstream in(dir() / "1B4E28BA-2FA1-11D2-883F-0016D3CCA427.m4a");
    // Stream iterators read every byte, while >> would stop at the space in "second take".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second take");
}

TEST_F(Storage, PersistMovesAcrossFileSystems) {
    fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    // A rename cannot cross file systems, so a source on another device forces the service to get
    // the file over by other means. When both paths are on one device, or either cannot be read,
    // there is nothing to test and the case is skipped.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(data.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for the source";
    auto source = write(shm / ("velto-storage-test-" + id1.uuidString() + ".wav"));
    auto name = service->persistAudio(source, id1);
    ASSERT_TRUE(name.has_value());
    EXPECT_TRUE(fs::exists(dir() / *name));
    EXPECT_FALSE(fs::exists(source));  // moved, not left behind in the temporary folder
}

TEST_F(Storage, FailuresReturnNothing) {
    // With no source both the move and the copy tried after it fail. Each of them logs its own
    // line, and the copy also reports itself as a failed operation, which gives the three single
    // entries below.
    EXPECT_EQ(service->persistAudio(outside / "missing.wav", id1), std::nullopt);
    EXPECT_EQ(logs.startingWith("Failed to persist audio: ").size(), 1u);
    EXPECT_EQ(logs.startingWith("Failed to copy audio: ").size(), 1u);
    EXPECT_EQ(logs.startingWith(
                      "Audio storage operation failed operation=persistAudio.copyFallback target=")
                  .size(),
              1u);
    EXPECT_EQ(service->importAudio(outside / "missing.wav", id1), std::nullopt);
    EXPECT_EQ(logs.startingWith("Failed to import audio: ").size(), 1u);

    // Default options name no data folder. Every call then answers with nothing or zero instead of
    // failing.
    AudioStorageService noFolder({});
    EXPECT_EQ(noFolder.persistAudio(write(outside / "a.wav"), id1), std::nullopt);
    EXPECT_TRUE(logs.contains("Audio directory not available"));
    EXPECT_EQ(noFolder.resolveAudioURL("a.wav"), std::nullopt);
    EXPECT_EQ(noFolder.totalStorageSize(), 0);
    EXPECT_EQ(noFolder.audioFileCount(), 0);
}

TEST_F(Storage, ImportCopiesAndLeavesTheSource) {
    auto source = write(outside / "Interview.MP3");
    // The extension keeps the case it had in the source.
    EXPECT_EQ(service->importAudio(source, id1), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427.MP3");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(logs.contains("Audio imported: 1B4E28BA-2FA1-11D2-883F-0016D3CCA427.MP3"));
}

TEST_F(Storage, ReferencesResolveInsideTheFolderOnly) {
    // The files cover each kind of place a reference can lead to: directly in the folder, in a
    // subfolder, outside it, and outside it through a link that itself lies inside.
    auto stored = write(dir() / "A.wav");
    write(dir() / "sub" / "B.wav");
    auto secret = write(outside / "secret.wav");
    fs::create_symlink(secret, dir() / "link.wav");
    struct Case {
        std::string reference;
        std::optional<fs::path> resolved;
    };
    // Expected paths are canonical because the resolver returns them with links and dots worked
    // out. The folder itself, reached by "." or "sub/..", is no recording and resolves to nothing.
    const std::vector<Case> cases{
        {"A.wav", fs::weakly_canonical(stored)},
        {"sub/B.wav", fs::weakly_canonical(dir() / "sub" / "B.wav")},
        {stored.string(), fs::weakly_canonical(stored)},  // a full path inside the folder
        {"", std::nullopt},
        {"missing.wav", std::nullopt},
        {secret.string(), std::nullopt},  // a full path elsewhere, though the file exists
        {"../../../" + outside.path().filename().string() + "/secret.wav", std::nullopt},
        {fs::relative(secret, dir()).string(), std::nullopt},
        {"link.wav", std::nullopt},  // a link out of the folder
        {".", std::nullopt},
        {"sub/..", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service->resolveAudioURL(c.reference), c.resolved) << c.reference;
        EXPECT_EQ(service->audioFileExists(c.reference), c.resolved.has_value()) << c.reference;
    }
}

TEST_F(Storage, DeleteRemovesStoredFilesAndNeverOneOutside) {
    auto secret = write(outside / "secret.wav");
    write(dir() / "A.wav");
    service->deleteAudio("A.wav");
    EXPECT_FALSE(fs::exists(dir() / "A.wav"));
    EXPECT_TRUE(logs.contains("Audio deleted: A.wav"));

    for (const std::string& reference :
         {secret.string(), fs::relative(secret, dir()).string(), std::string("missing.wav")}) {
        // Cleared on each round so that a message from an earlier reference cannot satisfy the
        // check.
        logs.clear();
        service->deleteAudio(reference);
        EXPECT_TRUE(logs.contains("Audio file not found for deletion: " + reference)) << reference;
    }
    EXPECT_TRUE(fs::exists(secret));
}

TEST_F(Storage, CleanupRemovesEntriesOlderThanTheCutOff) {
    auto old = write(dir() / "old.wav");
    auto recent = write(dir() / "recent.wav");
    auto hidden = write(dir() / ".hidden.wav");
    auto oldFolder = dir() / "old-folder";
    write(oldFolder / "inner.wav");
    // The times are set after all the writing, because creating inner.wav updates the modification
    // time of its folder and would make old-folder look new again.
    setModified(old, daysAgo(31));
    setModified(recent, daysAgo(29));
    setModified(hidden, daysAgo(400));
    setModified(oldFolder, daysAgo(45));

    // Zero or a negative number of days turns the clean-up off: nothing is removed and nothing is
    // logged.
    for (int days : {0, -3}) {
        logs.clear();
        service->cleanupOldAudioFiles(days);
        EXPECT_TRUE(logs.messages("AudioStorage").empty()) << days;
    }
    EXPECT_TRUE(fs::exists(old));

    // With a cut-off of 30 days the entries aged 31 and 45 days go and the one aged 29 stays. The
    // folder counts as one entry whatever it holds, hence 2 in the log, and the hidden file stays
    // at 400 days.
    service->cleanupOldAudioFiles(30);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(oldFolder));  // entries of every kind count
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(hidden));
    EXPECT_TRUE(logs.contains("Cleaned up 2 old audio files"));

    // A run that finds nothing to remove writes no summary.
    logs.clear();
    service->cleanupOldAudioFiles(30);
    EXPECT_TRUE(logs.startingWith("Cleaned up").empty());
}

TEST_F(Storage, SizesAndCountsSkipHiddenEntries) {
    EXPECT_EQ(service->totalStorageSize(), 0);
    EXPECT_EQ(service->audioFileCount(), 0);
    write(dir() / "a.wav", std::string(1000, 'a'));
    write(dir() / "b.m4a", std::string(250, 'b'));
    write(dir() / ".DS_Store", std::string(99, 'x'));
    // 1000 + 250; the 99 bytes of the hidden file are left out of the size and of the count.
    EXPECT_EQ(service->totalStorageSize(), 1250);
    EXPECT_EQ(service->audioFileCount(), 2);
}

TEST_F(Storage, SlowOperationsAreReported) {
    // One step passes between the readings around the move, so it is reported as 200 ms exactly.
    auto slow = make(std::make_shared<SteppingClock>(std::chrono::milliseconds(200)));
    auto source = write(outside / "take.wav", std::string(4096, 'w'));
    auto name = slow->persistAudio(source, id1);
    ASSERT_TRUE(name.has_value());
    ASSERT_EQ(breadcrumbs.size(), 1u);
    EXPECT_EQ(breadcrumbs[0], (StorageBreadcrumb{"warning",
                                                 "audio_storage",
                                                 "slow_audio_storage_operation",
                                                 {{"operation", "persistAudio.move"},
                                                  {"target", *name},
                                                  {"elapsedMs", "200.0"},
                                                  {"byteCount", "4096"}}}));
    EXPECT_TRUE(logs.contains("Slow audio storage operation operation=persistAudio.move target=" +
                              *name + " elapsed=200 ms bytes=4096"));

    // A delete that takes 149 ms is still quick enough to leave no breadcrumb.
    auto quick = make(std::make_shared<SteppingClock>(std::chrono::milliseconds(149)));
    breadcrumbs.clear();
    quick->deleteAudio(*name);
    EXPECT_TRUE(breadcrumbs.empty());
}

TEST(AudioStorageClientValues, PreviewAndTestValues) {
    auto preview = AudioStorageClient::previewValue();
    EXPECT_EQ(preview.persistAudio("/tmp/x", id1), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427.wav");
    EXPECT_EQ(preview.resolveAudioURL("A.wav"), fs::path("/mock/audio/A.wav"));
    // 50 x 1024 x 1024 bytes.
    EXPECT_EQ(preview.totalStorageSize(), 52'428'800);
    EXPECT_EQ(preview.audioFileCount(), 25);

    // The test value answers with nothing throughout, so a test has to supply whatever behaviour
    // it relies on.
    auto test = AudioStorageClient::testValue();
    EXPECT_EQ(test.persistAudio("/tmp/x", id1), std::nullopt);
    EXPECT_FALSE(test.audioFileExists("A.wav"));
    EXPECT_EQ(test.audioURL("A.wav"), std::nullopt);
}

TEST(AudioStorageLocation, TheDataFolderFollowsXDG) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied because a later setenv may invalidate the pointer getenv returned.
    std::string restore = saved ? saved : "";
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(AudioStorageService::dataDirectory("app.velto.Velto.debug"),
              fs::path("/data/home/app.velto.Velto.debug"));
    // The XDG rules say a relative path is to be ignored, so the folder falls back to .local/share
    // under the home folder.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
    EXPECT_EQ(AudioStorageService::dataDirectory("app.velto.Velto"),
              fs::path(std::getenv("HOME")) / ".local/share/app.velto.Velto");
    // A variable that was not set is removed again rather than left empty, so later tests see the
    // environment as it was.
    if (saved)
        setenv("XDG_DATA_HOME", restore.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}
