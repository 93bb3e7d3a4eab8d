/*
 * Checks that numbers are written and read with a point whatever locale the process runs in. Both
 * tests run once for each locale from personLocales() and pass it to the locale macro before they
 * touch any text.
 */
#include <gtest/gtest.h>

#include "runtime/PreferenceStore.h"
#include "runtime/Text.h"
#include "tests/support/ProcessLocale.h"

#include <string>

using namespace velto::rt;

// Qt sets the person's locale when the application starts; numbers written and read for
// programs (settings, logs read by tools) keep the C locale's "." in all of them.
class ProcessLocaleTests : public ::testing::TestWithParam<std::string> {};

TEST_P(ProcessLocaleTests, NumbersForProgramsKeepThePoint) {
    VELTO_USE_PROCESS_LOCALE(locale, GetParam());
    EXPECT_EQ(text::fixedText(0.5, 3), "0.500");
    EXPECT_EQ(text::fixedText(-2, 2), "-2.00");
    const struct {
        double seconds;
        const char* expected;
    } durations[] = {{1, "1 s"}, {1.5, "1.5 s"}, {59.99, "59.99 s"}, {2.5e15, "2.5e+15 s"}};
    for (const auto& c : durations)
        EXPECT_EQ(text::durationText(c.seconds), c.expected) << c.seconds;

    // The end pointer must stop right after the number, leaving the unit for the caller.
    char* end = nullptr;
    const char* spelled = "0.25 s";
    EXPECT_EQ(text::parseCNumber(spelled, &end), 0.25);
    EXPECT_STREQ(end, " s");
}

TEST_P(ProcessLocaleTests, SettingsStoredAsTextReadAsTheNumberTheySpell) {
    VELTO_USE_PROCESS_LOCALE(locale, GetParam());
    // Surrounding spaces are ignored. "3,5" reads as 3 because parsing stops at the comma; a
    // locale with a decimal comma would make it 3.5.
    const struct {
        const char* stored;
        double expected;
    } cases[] = {{"0.25", 0.25}, {" 1.5 ", 1.5}, {"2.5e-1", 0.25}, {"3,5", 3}};
    for (const auto& c : cases)
        EXPECT_EQ(coerceDouble(PreferenceValue(std::string(c.stored))), c.expected) << c.stored;
}

INSTANTIATE_TEST_SUITE_P(PersonLocales, ProcessLocaleTests,
                         ::testing::ValuesIn(velto::testing::personLocales()),
                         velto::testing::localeTestName);
