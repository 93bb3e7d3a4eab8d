/*
 * Compares the logging wrapper, the small text and number helpers and the host description with
 * fixed expected results. Most logging tests keep one capture for log records and one for standard
 * error alive at the same time, then check what a single call sent to each. The minimum level and
 * the default subsystem are static state, so a test that changes them also puts them back. The
 * host tests read either the real machine or a small tree of files handed in as Sources.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <regex>
#include <thread>

#include "Sonaro/Shared/ASRConstants.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/NumberText.h"
#include "Sonaro/Shared/StringUtils.h"
#include "Sonaro/Shared/SystemInfo.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::testing;
using velto::rt::LogLevel;

namespace {
// Scope guard for the static minimum level. The old value is stored before the constructor body
// replaces it, and the destructor restores it even when a failed ASSERT leaves the test early.
struct MinimumLevel {
    explicit MinimumLevel(LogLevel l) : saved(velto::rt::Logger::minimumLevel()) { velto::rt::Logger::setMinimumLevel(l); }
    ~MinimumLevel() { velto::rt::Logger::setMinimumLevel(saved); }
    LogLevel saved;
};

// Keeps just the lines that carry the mirror's tag, so other output on standard error does not
// disturb a count. The second line of a multi-line message has no tag and is dropped.
std::vector<std::string> mirroredLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find("] [Sonaro.") != std::string::npos) out.push_back(line);
    return out;
}
}  // namespace

TEST(AppLogger, LevelsMapToLogTypesAndWarningsAndAboveAreMirrored) {
    // The debug row of the table expects a record too, so the threshold has to be at its lowest
    // for this test.
    MinimumLevel debugLevel(LogLevel::debug);
    struct Case {
        AppLogger::Level level;
        LogLevel logType;
        const char* label;  // empty: not mirrored
    };
    // Warning, error and fault all arrive as LogLevel::error; the mirrored label is what still
    // tells them apart.
    const Case cases[] = {
        {AppLogger::Level::debug, LogLevel::debug, ""},     {AppLogger::Level::info, LogLevel::info, ""},
        {AppLogger::Level::notice, LogLevel::notice, ""},   {AppLogger::Level::warning, LogLevel::error, "WARN"},
        {AppLogger::Level::error, LogLevel::error, "ERROR"}, {AppLogger::Level::fault, LogLevel::error, "FAULT"},
    };
    const AppLogger logger("VadManager");
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        // Both captures are made anew for each case, so the expected count of one record holds per
        // level and not as a running total.
        LogCapture logs;
        StderrCapture err;
        logger.log(c.level, "message with\ntwo lines");
        const auto text = err.text();
        ASSERT_EQ(logs.records.size(), 1u);
        EXPECT_EQ(logs.records[0].level, c.logType);
        EXPECT_EQ(logs.records[0].category, "VadManager");
        EXPECT_EQ(logs.records[0].message, "message with\ntwo lines");
        // An empty label has the terminator as its first character.
        if (*c.label == 0) {
            EXPECT_EQ(text.find("[Sonaro."), std::string::npos);
        } else {
            // regex_match must cover the whole text, so extra output fails as well. A match looks
            // like "[12:34:56.789] [WARN] [Sonaro.VadManager] message with", a line break, "two
            // lines" and a final line break: the break inside the message passes through
            // unescaped.
            const std::regex line(std::string(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[)") + c.label +
                                  R"(\] \[Sonaro\.VadManager\] message with\ntwo lines\n$)");
            EXPECT_TRUE(std::regex_match(text, line)) << text;
        }
    }
}

TEST(AppLogger, AWarningReachesStandardErrorOnce) {
    // No sink: the log writes to the journal or, where there is none (as here), to standard
    // error itself, and the mirror must not repeat it there.
    StderrCapture err;
    AppLogger("DownloadUtils").warning("Model load failed: a unique reason");
    const auto text = err.text();
    std::size_t count = 0;
    // Each search resumes one character after the last hit, so every occurrence is counted. Output
    // from both the log and the mirror would give 2.
    for (auto at = text.find("a unique reason"); at != std::string::npos;
         at = text.find("a unique reason", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << text;
}

TEST(AppLogger, EmptyErrorMessageStillWritesAWholeLine) {
    LogCapture logs;
    StderrCapture err;
    AppLogger("ASR").error("");
    const auto text = err.text();
    // With no message, the space after the category tag and the closing line break are still
    // written.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[ERROR\] \[Sonaro\.ASR\] \n$)"))) << text;
}

TEST(AppLogger, SubsystemIsReadWhenALoggerIsMade) {
    EXPECT_EQ(AppLogger::subsystem(), "com.quorvi");
    // Built under the default subsystem. It must keep that value after the static one changes two
    // statements later.
    const AppLogger before("Segmentation");
    AppLogger::setSubsystem("app.velto.Velto");
    const AppLogger after("Segmentation");
    // The two-argument form carries its own subsystem and ignores the static one.
    const AppLogger explicitOne("velto.tts", "KokoroVocabulary");
    // Restored ahead of the checks, because the ASSERT further down can end the test and would
    // leave the changed value to later tests.
    AppLogger::setSubsystem("com.quorvi");
    EXPECT_EQ(before.loggerSubsystem(), "com.quorvi");
    EXPECT_EQ(after.loggerSubsystem(), "app.velto.Velto");
    EXPECT_EQ(explicitOne.loggerSubsystem(), "velto.tts");

    LogCapture logs;
    StderrCapture err;
    before.warning("a");
    after.warning("b");
    const auto lines = mirroredLines(err.text());
    ASSERT_EQ(lines.size(), 2u);
    // The mirrored line names the category but not the subsystem, so both loggers print the same
    // tag. The subsystem shows up in the log records alone.
    for (const auto& l : lines) EXPECT_NE(l.find("[WARN] [Sonaro.Segmentation] "), std::string::npos);
    EXPECT_EQ(logs.records[0].subsystem, "com.quorvi");
    EXPECT_EQ(logs.records[1].subsystem, "app.velto.Velto");
}

TEST(AppLogger, LevelsFromRawValues) {
    // Raw values 0 to 5 are the whole valid range; the two checks below take the nearest values
    // outside it and expect an empty optional.
    for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*AppLogger::levelFromRawValue(raw)), raw);
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));
}

TEST(ASRConstants, ValuesAndEncoderFrames) {
    EXPECT_EQ(ASRConstants::maxModelSamples, ASRConstants::sampleRate * ASRConstants::maxModelDuration);
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, 1280);
    // Division by 1280 rounds up, so a partly filled frame counts as a whole one: 1281 samples
    // give 2 frames, and 240000 / 1280 = 187.5 gives 188.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (auto [samples, frames] : cases) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
}

TEST(StringUtils, EditDistanceOverUserPerceivedCharacters) {
    struct Case {
        const char* a;
        const char* b;
        int distance;
    };
    // A swap of neighbours is not a single edit, so "ab" to "ba" costs 2. "flaw" to "lawn" also
    // costs 2: drop the f, append the n.
    const Case cases[] = {
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"saturday", "sunday", 3},
        {"flaw", "lawn", 2},
        {"ab", "ba", 2},
        {"caf\xC3\xA9", "cafe\xCC\x81", 0},                  // precomposed and combining accent
        {"cafe\xCC\x81", "cafe", 1},                         // the accented letter is one element
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D", 1},  // emoji with skin tone: one cluster
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // Six bytes and five code points, but four characters, since the combining accent joins the
    // letter before it.
    EXPECT_EQ(StringUtils::characters("cafe\xCC\x81").size(), 4u);
    // Input that is already split gets the same equivalence: the two accented forms match, and x
    // against y is the one edit.
    EXPECT_EQ(StringUtils::levenshteinDistanceOfCharacters({"e\xCC\x81", "x"}, {"\xC3\xA9", "y"}), 1);
    EXPECT_EQ(StringUtils::levenshteinDistanceOfElements(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(SystemInfo, SummaryDescribesTheHost) {
    const auto s = SystemInfo::summary();
    // rfind with start position 0 can match at the front only, which makes it a prefix test.
    EXPECT_EQ(s.rfind("Linux ", 0), 0u) << s;
    for (const char* field : {", arch=", ", chip=", ", cores=", ", mem=", ", rosetta=false"})
        EXPECT_NE(s.find(field), std::string::npos) << field << " in " << s;
    EXPECT_TRUE(std::regex_search(s, std::regex(R"(, cores=\d+/\d+, )"))) << s;
    EXPECT_TRUE(SystemInfo::residentMemoryBytes().value_or(0) > 0);
    // The current size first: the peak read after it can only be as large or larger.
    const auto resident = SystemInfo::residentMemoryBytes();
    EXPECT_GE(*SystemInfo::peakResidentMemoryBytes(), *resident);
    EXPECT_TRUE(SystemInfo::sysctlString("kernel.osrelease").has_value());
    // A name without a setting behind it gives an empty optional, not an exception or an empty
    // string.
    EXPECT_FALSE(SystemInfo::sysctlString("no.such.setting"));
    EXPECT_FALSE(SystemInfo::sysctlString("../../etc/passwd"));
}

TEST(SystemInfo, ChipFallsBackToTheMachineModelThenUnknown) {
    TempDir dir;
    // The three paths stand in for the real system locations, so the test decides which sources
    // exist. They are added from least to most preferred, and each new file must displace the
    // previous chip name.
    SystemInfo::Sources src{dir.path() / "proc", dir.path() / "sys", dir.path() / "os-release"};
    std::filesystem::create_directories(src.procRoot / "sys/kernel");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // summary reads it. The directory must exist first, or the open fails silently.
    std::ofstream(src.procRoot / "sys/kernel/osrelease") << "6.1.0-test\n";
    std::ofstream(src.osRelease) << "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    EXPECT_NE(SystemInfo::summary(src).find(", chip=UnknownChip,"), std::string::npos);
    // PRETTY_NAME is used without its quotes and wins over NAME; the kernel release loses its line
    // break.
    EXPECT_EQ(SystemInfo::summary(src).rfind("Linux Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-test), arch=", 0), 0u)
        << SystemInfo::summary(src);

    std::filesystem::create_directories(src.sysRoot / "devices/virtual/dmi/id");
    std::ofstream(src.sysRoot / "devices/virtual/dmi/id/product_name") << "ThinkPad X1\n";
    EXPECT_NE(SystemInfo::summary(src).find(", chip=ThinkPad X1,"), std::string::npos);

    // The processor's model name takes precedence over the product name, which is still present.
    std::ofstream(src.procRoot / "cpuinfo") << "processor\t: 0\nmodel name\t: Test CPU @ 3.0GHz\n";
    EXPECT_NE(SystemInfo::summary(src).find(", chip=Test CPU @ 3.0GHz,"), std::string::npos);
    // The dots of the name become path separators below procRoot/sys.
    EXPECT_EQ(SystemInfo::sysctlString("kernel.osrelease", src), "6.1.0-test");
}

TEST(SystemInfo, MemoryTextUsesBase1024Units) {
    EXPECT_EQ(SystemInfo::formatMemory(512), "512 bytes");
    EXPECT_EQ(SystemInfo::formatMemory(1024), "1 KB");
    EXPECT_EQ(SystemInfo::formatMemory(std::uint64_t{16} << 30), "16 GB");
    // 3 x 2^29 is 1.5 x 2^30. The fraction appears when there is one; whole amounts print without
    // ".0".
    EXPECT_EQ(SystemInfo::formatMemory(std::uint64_t{3} << 29), "1.5 GB");
}

TEST(SystemInfo, ConcurrentFirstReportsLogOnce) {
    // A fresh reporter: exactly one of eight concurrent first claims wins.
    SystemInfoReporter reporter;
    std::atomic<int> claims{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (reporter.claimFirstReport()) ++claims;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(claims.load(), 1);
    EXPECT_TRUE(reporter.didLog());
    EXPECT_FALSE(reporter.claimFirstReport());

    // The process-wide report: an earlier test of this process may already have made it, so
    // it is written once at most, and never again after that.
    LogCapture logs;
    const AppLogger logger("DownloadUtils");
    // Must be read before the threads start, since their calls set the flag.
    const bool reportedBefore = SystemInfoReporter::shared().didLog();
    // Destroying a thread that is still joinable ends the program; all of these were joined above.
    threads.clear();
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { SystemInfo::reportOnce(logger); });
    for (auto& t : threads) t.join();
    SystemInfo::reportOnce(logger);
    int lines = 0;
    for (const auto& r : logs.records)
        if (r.message.rfind("Host environment: ", 0) == 0) {
            ++lines;
            EXPECT_EQ(r.level, LogLevel::info);
            EXPECT_EQ(r.category, "DownloadUtils");
        }
    // Nine calls in total, eight concurrent and one after them, may add one line at most.
    EXPECT_EQ(lines, reportedBefore ? 0 : 1);
    EXPECT_TRUE(SystemInfoReporter::shared().didLog());
}

TEST(NumberTextTest, ShortestRoundTripTextInThePackageStyle) {
    EXPECT_EQ(numberText(0.0), "0.0");
    EXPECT_EQ(numberText(1.5), "1.5");
    EXPECT_EQ(numberText(1e-05), "1e-05");
    EXPECT_EQ(numberText(0.0001), "0.0001");
    EXPECT_EQ(numberText(100000.0), "100000.0");
    EXPECT_EQ(numberText(1e16), "1e+16");
    // Needs the float's own shortest digits; widened to double first, it would print as
    // 0.6000000238418579.
    EXPECT_EQ(numberText(0.6f), "0.6");
    EXPECT_EQ(numberText(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(fixedText(1.5, 2), "1.50");
}
