/*
 * Checks the value types around transcription against literal tables: error descriptions, word
 * counts, equality of results, content types by extension, file sizes, and the language list with
 * its compatibility rule. Table tests loop over a local array with non-fatal expectations, so a
 * failing row does not hide the rows after it. The texts that could change with the locale run
 * once for each locale the support code supplies. The compatibility test also walks the on-device
 * models, so its checks follow that list as it changes.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "Velto/Audio/AudioSupport.h"
#include "Velto/Features/Recording/RecordingHandlers.h"
#include "Velto/Services/Transcription/AudioContentType.h"
#include "Velto/Services/Transcription/SupportedLanguages.h"
#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "Velto/Services/Transcription/TranscriptionResult.h"
#include "tests/support/ProcessLocale.h"

namespace velto {
namespace {

// The table holds the full sentence for each error, so a change of wording must be made here too.
// networkError and systemError take an exception object and show its message after their prefix,
// while apiError takes the text itself. Empty text is kept as it is: an empty model name leaves
// the two quotes side by side.
TEST(TranscriptionErrorTests, DescriptionsInsertTheTextAsGiven) {
    using E = TranscriptionError;
    struct Case {
        E error;
        std::string expected;
    };
    const Case cases[] = {
        {E::modelNotAvailable("parakeet-tdt-0.6b-v3"),
         "Model 'parakeet-tdt-0.6b-v3' is not available. It may need to be downloaded."},
        {E::unsupportedModel(""), "Model '' is not supported by this service."},
        {E::networkError(std::runtime_error("The network connection was lost.")),
         "Network error: The network connection was lost."},
        {E::apiError("Not authenticated"), "API error: Not authenticated"},
        {E::systemError(rt::GenericError("disk full")), "System error: disk full"},
        {E(E::Kind::invalidAudioFile), "The audio file is invalid or cannot be read."},
        {E(E::Kind::invalidAudioFormat), "The audio format is not supported."},
        {E(E::Kind::timeout), "Transcription request timed out."},
        {E(E::Kind::invalidResponse), "Received invalid response from transcription service."},
        {E::cloudModelNotAvailable(),
         "Cloud models are not available right now. Sign in to use them, or choose a local "
         "model in Settings \u2192 Models."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.expected);
}

// Leading, doubled and trailing blanks add no empty words, so the first row counts 3 and a text of
// newlines alone counts 0. The accented row is separated by U+00A0 and U+2028, which take several
// bytes in UTF-8; a split that looks only at ASCII blanks would count it as 1.
TEST(TranscriptionResultTests, WordCountSplitsAtRunsOfBlanksAndNewlines) {
    struct Case {
        std::string text;
        std::size_t words;
    };
    const Case cases[] = {
        {"  one  two\nthree ", 3},
        {"", 0},
        {"\n\n", 0},
        {"caf\u00e9\u00a0cr\u00e8me\u2028br\u00fbl\u00e9e", 3},  // no-break space, line separator
        {"one", 1},
    };
    for (const auto& c : cases) {
        TranscriptionResult r;
        r.text = c.text;
        EXPECT_EQ(r.wordCount(), c.words) << c.text;
    }
}

TEST(TranscriptionResultTests, ResultsDifferingOnlyInTimestampAreNotEqual) {
    TranscriptionResult a;
    a.text = "same";
    // Copying gives b the same timestamp as a, so the first check holds whatever a new result's
    // timestamp is. Moving it by one second then leaves the text equal and the timestamp as the
    // only difference.
    auto b = a;
    EXPECT_EQ(a, b);
    b.timestamp = a.timestamp.addingTimeInterval(1);
    EXPECT_NE(a, b);
}

// An extension outside the known ones, such as .aac, and a name without one both give the generic
// type. In the last row the dot belongs to a directory, so only the final path component may be
// searched for an extension.
TEST(AudioContentTypeTests, MapsTheExtensionInAnyCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/a.wav", "audio/wav"},
        {"/tmp/A.WAV", "audio/wav"},
        {"/tmp/b.Mp3", "audio/mpeg"},
        {"/tmp/c.m4a", "audio/m4a"},
        {"/tmp/d.mp4", "audio/mp4"},
        {"/tmp/e.webm", "audio/webm"},
        {"/tmp/f.ogg", "audio/ogg"},
        {"/tmp/g.flac", "audio/flac"},
        {"/tmp/h.aac", "application/octet-stream"},
        {"/tmp/noextension", "application/octet-stream"},
        {"/tmp/dir.wav/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(audioContentType(path), type) << path;
}

// The unit is chosen from the exact byte count, before rounding to one decimal. 1'048'575 bytes is
// one short of a megabyte, so it stays in KB, and 1023.999 rounds up to read "1024.0 KB". Plain
// bytes carry no decimal, and 5'905'580'032 / 1'073'741'824 is exactly 5.5.
TEST(AudioContentTypeTests, FileSizesUseTheLargestUnitBelow1024) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1'048'575, "1024.0 KB"},
        {1'048'576, "1.0 MB"},
        {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.0 GB"},
        {5'905'580'032, "5.5 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatFileSize(bytes), text) << bytes;
}

// Qt sets the person's locale: a code without a name is shown in ASCII capitals (toupper left
// tr_TR's "i"), and the numbers of the crash report's breadcrumbs keep their ".".
class TranscriptionTextsInLocale : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscriptionTextsInLocale, CodesAndNumbersReadTheSame) {
    VELTO_USE_PROCESS_LOCALE(locale, GetParam());
    EXPECT_EQ(SupportedLanguages::displayName("qii"), "QII");
    EXPECT_EQ(velto::recording::fixed2(1.5), "1.50");
    // 151.25 is exact in binary, so one decimal is a true tie, and the expected text takes the
    // even digit: "151.2", not "151.3".
    EXPECT_EQ(velto::formatFixed(151.25, 1), "151.2");
}

// Without this instantiation the TEST_P above would have no parameters to run with. localeTestName
// turns each locale into the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(PersonLocales, TranscriptionTextsInLocale,
                         ::testing::ValuesIn(velto::testing::personLocales()),
                         velto::testing::localeTestName);

TEST(SupportedLanguagesTests, NamesAndPickerOrder) {
    using L = SupportedLanguages;
    // Pins the number of entries, "auto" included, so adding or removing a language means changing
    // this figure as well.
    EXPECT_EQ(L::all().size(), 57u);
    for (const auto& [code, name] : {std::pair{"auto", "Auto-detect"}, std::pair{"en", "English"},
                                     std::pair{"bho", "Bhojpuri"}, std::pair{"ur", "Urdu"}})
        EXPECT_EQ(L::displayName(code), name) << code;
    EXPECT_EQ(L::displayName("qqq"), "QQQ");
    std::vector<std::string> names;
    // The result follows the picker's own order: English, French, Bengali is neither the order
    // given here nor alphabetical by code or by name.
    for (const auto& l : L::orderedLanguages({"fr", "bn", "en"})) names.push_back(l.name);
    EXPECT_EQ(names, (std::vector<std::string>{"English", "French", "Bengali"}));
    // Asking for every code must give back the whole list in the order of all(), so a language
    // missing from the picker order would fail here.
    std::set<std::string> every;
    for (const auto& l : L::all()) every.insert(l.code);
    EXPECT_EQ(L::orderedLanguages(every), L::all());
}

TEST(SupportedLanguagesTests, CompatibilityOfModelsWithTheSpokenLanguage) {
    using L = SupportedLanguages;
    ModelInfo twoLanguages;
    twoLanguages.displayName = "Duo";
    twoLanguages.languages = {"en", "es"};
    // "de" is not among the model's two languages, so the result carries the language's display
    // name and a model to suggest in place of this one.
    const auto german = L::checkCompatibility("de", twoLanguages);
    EXPECT_FALSE(german.isCompatible);
    EXPECT_EQ(german.languageName, "German");
    EXPECT_EQ(german.suggestedModel,
              (L::CompatibilityResult::SuggestedModel{"cloud/q7-ultra", "V7 Erozi"}));
    EXPECT_TRUE(L::checkCompatibility("es", twoLanguages).isCompatible);
    // "auto" names no particular language, so a restricted model accepts it. "en-US" is refused
    // although "en" is listed, because codes are compared whole and the region is not stripped.
    EXPECT_TRUE(L::checkCompatibility("auto", twoLanguages).isCompatible);
    EXPECT_FALSE(L::checkCompatibility("en-US", twoLanguages).isCompatible);
    // A ModelInfo left at its defaults restricts nothing, so German passes.
    EXPECT_TRUE(L::checkCompatibility("de", ModelInfo{}).isCompatible);

    // An on-device model that knows only English is English-only; a multilingual one is not
    // restricted.
    for (const auto& local : ParakeetModel::availableModels()) {
        // One supported language is read as English-only. The check for "en" below backs that
        // reading, since each model has to accept English whatever the length of its list.
        const bool englishOnly = local.supportedLanguages.size() == 1;
        EXPECT_EQ(L::checkCompatibility("de", local).isCompatible, !englishOnly) << local.name;
        EXPECT_TRUE(L::checkCompatibility("en", local).isCompatible) << local.name;
    }
}

}  // namespace
}  // namespace velto
