#include <gtest/gtest.h>

#include "platform/persistence/TextComparison.h"

using namespace velto::platform::persistence;

TEST(TextComparisonTests, LocalizedStandardCompareOrdersLikeAFileBrowser) {
    struct Case {
        const char* a;
        const char* b;
    } lessThan[] = {
        {"a", "b"},          {"apple", "Banana"},  // case does not decide before the letters do
        {"file2", "file10"},                       // digit runs by value
        {"File2", "file10"}, {"Äpfel", "apple"},   // accents are not letters of their own
        {"e", "é"},                                // but do order otherwise equal texts
        {"a", "A"},                                // case orders otherwise equal texts
        {"", "a"},           {"b", "cherry"},
    };
    for (auto& c : lessThan) {
        EXPECT_EQ(localizedStandardCompare(c.a, c.b), std::strong_ordering::less)
            << c.a << " < " << c.b;
        EXPECT_EQ(localizedStandardCompare(c.b, c.a), std::strong_ordering::greater)
            << c.b << " > " << c.a;
    }
    EXPECT_EQ(localizedStandardCompare("same", "same"), std::strong_ordering::equal);
    // Texts the collation cannot tell apart still get a fixed order.
    EXPECT_NE(localizedStandardCompare("e\u0301", "\u00e9"), std::strong_ordering::equal);
}

TEST(TextComparisonTests, ContainsWithAndWithoutCase) {
    struct Case {
        const char* haystack;
        const char* needle;
        TextMatch match;
        bool expected;
    } cases[] = {
        {"Hello World", "WORLD", TextMatch::caseInsensitive, true},
        {"Hello World", "WORLD", TextMatch::caseSensitive, false},
        {"Straße", "STRASSE", TextMatch::caseInsensitive, true},
        {"ΣΊΣΥΦΟΣ", "σίσυφος", TextMatch::caseInsensitive, true},
        {"abc", "", TextMatch::caseSensitive, true},
        {"", "a", TextMatch::caseInsensitive, false},
        {"broken \xff utf-8", "UTF", TextMatch::caseInsensitive, true},
        {"mixed Case ascii", "cASE A", TextMatch::caseInsensitive, true},
        {"ascii", "ASCIIS", TextMatch::caseInsensitive, false},
        {"\u212A", "k", TextMatch::caseInsensitive, true},  // the Kelvin sign folds to ASCII
    };
    for (auto& c : cases)
        EXPECT_EQ(textContains(c.haystack, c.needle, c.match), c.expected)
            << c.haystack << " / " << c.needle;
}
