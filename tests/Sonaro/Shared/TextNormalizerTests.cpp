#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/utypes.h>

#include "Sonaro/Shared/TextNormalizer.h"

using namespace sonaro;

namespace {

// Loads a fake native library into the process's global symbol scope, so the normaliser's
// lookup finds it. (Once a lookup has bound one of its symbols the loader keeps it loaded.)
class NativeLibrary {
public:
    explicit NativeLibrary(const char* path) {
        handle_ = ::dlopen(path, RTLD_NOW | RTLD_GLOBAL);
        if (!handle_) ADD_FAILURE() << ::dlerror();
    }
    ~NativeLibrary() {
        if (handle_) ::dlclose(handle_);
    }
    std::string lastInput() const {
        auto fn = reinterpret_cast<const char* (*)()>(::dlsym(handle_, "fake_nemo_last_input"));
        return fn();
    }
    int freeCount() const { return reinterpret_cast<int (*)()>(::dlsym(handle_, "fake_nemo_free_count"))(); }

private:
    void* handle_ = nullptr;
};

// Runs `body` in a fresh process (re-executed, so nothing loaded by other tests is there) and
// expects it to finish cleanly: a library that was looked up stays loaded for good.
#define IN_FRESH_PROCESS(body)                                                     \
    do {                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                            \
        EXPECT_EXIT(                                                               \
            {                                                                      \
                body();                                                            \
                std::exit(::testing::Test::HasFailure() ? 1 : 0);                  \
            },                                                                     \
            ::testing::ExitedWithCode(0), "");                                     \
    } while (0)

// ICU's default locale set for a scope (nothing: left as it is), and restored after it.
class DefaultLocale {
public:
    explicit DefaultLocale(const char* name) {
        if (!name) return;
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    }
    ~DefaultLocale() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }

private:
    icu::Locale saved_ = icu::Locale::getDefault();
};

ASRResult result(std::string text) {
    return ASRResult{std::move(text), 0.8f, 2.0, 0.1, std::vector<TokenTiming>{{"a", 1, 0, 0.08, 0.9f}},
                     ASRPerformanceMetrics{0.1, 0.1, 0.1, 0.3, 6, 100, std::nullopt}, std::nullopt,
                     std::vector<std::string>{"Velto"}};
}

}  // namespace

TEST(TextNormalizer, WithoutTheLibraryEverythingPassesThrough) {
    IN_FRESH_PROCESS([] {
    ASSERT_EQ(::dlsym(RTLD_DEFAULT, "nemo_normalize"), nullptr);
    const TextNormalizer n;
    EXPECT_FALSE(n.isNativeAvailable());
    EXPECT_EQ(n.normalizeSentence("  twenty  five period "), "  twenty  five period ");
    EXPECT_EQ(n.normalizeSentence("x", 4), "x");
    EXPECT_EQ(n.normalize("twenty five"), "twenty five");
    EXPECT_EQ(n.version(), std::nullopt);
    EXPECT_FALSE(n.removeRule("a"));
    EXPECT_EQ(n.ruleCount(), 0);
    n.addRule("a", "b");
    n.clearRules();
    const auto r = result("hello");
    EXPECT_EQ(n.normalize(r), r);
    EXPECT_EQ(&TextNormalizer::shared(), &TextNormalizer::shared());
    });
}

TEST(TextNormalizer, SentencesGoThroughWordProtectionToTheBestFunction) {
    NativeLibrary lib(FAKE_NEMO_FULL);
    const TextNormalizer n;
    ASSERT_TRUE(n.isNativeAvailable());
    EXPECT_EQ(n.version(), "fake-nemo 1.0");

    struct Case {
        const char* text;
        const char* reachesNative;
        const char* defaultLocale = nullptr;  // ICU's default locale while the row runs
    };
    const Case cases[] = {
        {"meet at noon  period  ok", "meet at noon period ok"},  // a protected word: blanks collapse
        {" ends with PERIOD ", "ends with PERIOD"},             // case-insensitive
        {"two  blanks  here", "two  blanks  here"},             // no protected word: unchanged
        {"a period. here", "a period. here"},                    // split at blanks only
        {"   ", "   "},
        {"a/b slash c", "a/b slash c"},
        // Case is folded the same way whatever the user's locale: Turkish maps "I" to dotless "ı".
        {" ends  with PIPE ", "ends with PIPE", "tr_TR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DefaultLocale locale(c.defaultLocale);
        EXPECT_EQ(n.normalizeSentence(c.text), std::string("S(") + c.reachesNative + ")");
        EXPECT_EQ(lib.lastInput(), c.reachesNative);
    }
    EXPECT_EQ(n.normalizeSentence("one  dash two", 3), "M3(one dash two)");
    // normalize() takes the text as given, without protection.
    EXPECT_EQ(n.normalize("one  dash two"), "N(one  dash two)");
    // A null answer gives back the text that was passed.
    const int freedBefore = lib.freeCount();
    EXPECT_EQ(n.normalizeSentence("null"), "null");
    EXPECT_EQ(n.normalize("null"), "null");
    EXPECT_EQ(lib.freeCount(), freedBefore);
    n.normalize("x");
    EXPECT_EQ(lib.freeCount(), freedBefore + 1);  // every returned text is freed by the library
}

TEST(TextNormalizer, RecognitionResultsKeepOrLoseTheirMetrics) {
    NativeLibrary lib(FAKE_NEMO_FULL);
    const TextNormalizer n;
    const auto same = result("null");  // normalises to itself
    EXPECT_EQ(n.normalize(same), same);
    const auto changed = n.normalize(result("twenty five"));
    EXPECT_EQ(changed.text, "S(twenty five)");
    EXPECT_FALSE(changed.performanceMetrics);
    EXPECT_EQ(changed.confidence, 0.8f);
    EXPECT_EQ(changed.tokenTimings, result("x").tokenTimings);
    EXPECT_EQ(changed.ctcAppliedTerms, result("x").ctcAppliedTerms);
}

TEST(TextNormalizer, RulesGoToTheLibrary) {
    NativeLibrary lib(FAKE_NEMO_FULL);
    const TextNormalizer n;
    n.clearRules();
    n.addRule("velto", "Velto");
    n.addRule("ai", "AI");
    EXPECT_EQ(n.ruleCount(), 2);
    EXPECT_TRUE(n.removeRule("velto"));
    EXPECT_FALSE(n.removeRule("velto"));
    EXPECT_EQ(n.ruleCount(), 1);
    n.clearRules();
    EXPECT_EQ(n.ruleCount(), 0);
}

TEST(TextNormalizer, FallsBackWhenOnlyTheRequiredFunctionsExist) {
    IN_FRESH_PROCESS([] {
    NativeLibrary lib(FAKE_NEMO_MIN);
    const TextNormalizer n;
    ASSERT_TRUE(n.isNativeAvailable());
    EXPECT_EQ(n.normalizeSentence("x  colon y"), "N(x colon y)");
    EXPECT_EQ(n.normalizeSentence("x  colon y", 8), "N(x colon y)");
    n.addRule("a", "b");
    EXPECT_EQ(n.ruleCount(), 0);
    EXPECT_FALSE(n.removeRule("a"));
    });
}
