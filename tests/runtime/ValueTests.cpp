#include <gtest/gtest.h>

#include "runtime/AppStorage.h"
#include "runtime/Json.h"
#include "runtime/Uuid.h"

using namespace velto::rt;

TEST(UuidTests, TextIsUpperCaseAndParsesEitherCase) {
    auto u = Uuid::random();
    auto text = u.uuidString();
    ASSERT_EQ(text.size(), 36u);
    for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
    EXPECT_EQ(text[14], '4');  // version 4
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(Uuid::parse(lower), u);
    EXPECT_EQ(Uuid::parse(text), u);
}

TEST(UuidTests, RejectsMalformedText) {
    for (const char* bad : {"", "not-a-uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8C36C-495A-93FC-0C247A3E6E5F0",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}
