// The BK-tree and the word-centric candidate lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "Sonaro/Shared/StringUtils.h"
#include "Sonaro/Vocabulary/BKTree.h"
#include "Sonaro/Vocabulary/CandidateLookup.h"

using namespace sonaro;

namespace {

// Wraps each text as a term, leaving the term's other fields at their defaults. List order is
// kept, and the tie test below relies on it.
std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

// Gathers a search into a multiset of original spelling and distance. Result order is thereby
// ignored, while a term returned twice still counts twice and fails the comparison.
std::multiset<std::pair<std::string, std::int64_t>> found(const BKTree& tree,
                                                          const std::string& query, int max) {
    std::multiset<std::pair<std::string, std::int64_t>> out;
    for (const auto& r : tree.search(query, max)) {
        EXPECT_EQ(r.normalizedText, r.term.textLowercased);
        out.insert({r.term.text, r.distance});
    }
    return out;
}

// One expected candidate. The span counts the words used, starting with the word looked up: 1 is
// that word alone, 2 adds the next one.
struct Expected {
    std::string text;
    float similarity;
    std::int64_t span;
};

void expectCandidates(const std::vector<CandidateMatch>& actual,
                      const std::vector<Expected>& expected) {
    // The size must match before the loop indexes both vectors. A failed ASSERT returns from this
    // helper only, so the calling test goes on to its next check.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].term.text, expected[i].text) << i;
        EXPECT_NEAR(actual[i].similarity, expected[i].similarity, 1e-5) << i;
        EXPECT_EQ(actual[i].spanLength, expected[i].span) << i;
    }
}

}  // namespace

TEST(BKTree, EmptyTreeFindsNothing) {
    // The braces matter: with parentheses in their place this line would declare a function
    // instead of a tree.
    BKTree tree(std::vector<CustomVocabularyTerm>{});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.termCount(), 0);
    EXPECT_TRUE(tree.search("anything", 10).empty());
    EXPECT_TRUE(BKTree().search("", 0).empty());
}

TEST(BKTree, EqualTextsChainAndAllMatch) {
    BKTree tree(termsOf({"API", "api", "Api"}));
    EXPECT_FALSE(tree.isEmpty());
    // All three texts lower-case to "api" and lie at distance 0 from one another, yet none is
    // merged away: the count stays 3 and a search returns each spelling.
    EXPECT_EQ(tree.termCount(), 3);
    EXPECT_EQ(found(tree, "api", 0), (std::multiset<std::pair<std::string, std::int64_t>>{
                                         {"API", 0}, {"api", 0}, {"Api", 0}}));
}

TEST(BKTree, QueryIsLowerCasedAndComparedWithLowerCasedText) {
    BKTree tree(termsOf({"Kubernetes", "Rock'n'Roll!"}));
    EXPECT_EQ(found(tree, "KUBERNETES", 0),
              (std::multiset<std::pair<std::string, std::int64_t>>{{"Kubernetes", 0}}));
    EXPECT_EQ(found(tree, "rock'n'roll!", 0),
              (std::multiset<std::pair<std::string, std::int64_t>>{{"Rock'n'Roll!", 0}}));
    // Punctuation counts: the tree does not normalise for matching.
    EXPECT_EQ(found(tree, "rocknroll", 3),
              (std::multiset<std::pair<std::string, std::int64_t>>{{"Rock'n'Roll!", 3}}));
    // A negative limit excludes even the exact match, whose distance is 0.
    EXPECT_TRUE(tree.search("kubernetes", -1).empty());
}

// Checks the tree against a plain scan of all texts. A BK-tree skips branches by the triangle
// inequality, so pruning too much would lose terms that the scan still finds. Both sides use edit
// distance on lower-cased text, and limits 0 to 4 run from exact matches to wide searches.
TEST(BKTree, SearchFindsExactlyTheTermsWithinDistance) {
    const std::vector<std::string> texts = {
        "kubernetes", "kubectl",     "docker", "dockerfile", "podman",    "helm",  "helium",
        "hello",      "yellow",      "fellow", "mellow",     "k8s",       "ks",    "a",
        "",           "Caf\xC3\xA9", "cafe",   "coffee",     "terraform", "terra", "zephyr",
        "zephyrnet",  "zefir",       "quinoa", "keenwa",     "kinwa"};
    BKTree tree(termsOf(texts));
    const std::vector<std::string> queries = {"kubernets", "hellow", "cafe", "",     "zefyr",
                                              "TERRA",     "dockr",  "x",    "kinoa"};
    for (const auto& q : queries)
        for (int max = 0; max <= 4; ++max) {
            std::multiset<std::pair<std::string, std::int64_t>> expected;
            for (const auto& t : texts) {
                // The query goes through a term as well, so that "TERRA" is lower-cased just as
                // the tree does it.
                const auto d = StringUtils::levenshteinDistance(
                    CustomVocabularyTerm(t).textLowercased, CustomVocabularyTerm(q).textLowercased);
                if (d <= max) expected.insert({t, d});
            }
            EXPECT_EQ(found(tree, q, max), expected) << q << " within " << max;
        }
}

TEST(BKTree, CopiesShareAndOutliveTheOriginal) {
    BKTree copy;
    {
        // The inner scope destroys the original before the search, so the copy must not depend on
        // its lifetime. "alpah" is two edits from "alpha" and is found; "beta" is further away.
        BKTree original(termsOf({"alpha", "alpah", "beta"}));
        copy = original;
    }
    EXPECT_EQ(copy.search("alpha", 2).size(), 2u);
}

// ---- candidate lookup ----

TEST(CandidateLookup, EmptyWordFindsNothing) {
    auto terms = termsOf({"a"});
    BKTree tree(terms);
    // The following word "a" equals the term and the minimum is 0, yet an empty first word ends
    // the lookup before any join.
    EXPECT_TRUE(CandidateLookup{terms}.findCandidates("", {"a"}, 0).empty());
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_TRUE((CandidateLookup{terms, true, &tree, 3}.findCandidates("", {}, 0).empty()));
}

TEST(CandidateLookup, LinearJoinsSingleWordTermsWithoutSpaces) {
    auto terms = termsOf({"Kubernetes", "abc"});
    CandidateLookup lookup{terms};
    // "kuber" alone scores 5/10 = 0.5 and misses the 0.52 minimum; joined with "netes" it equals
    // the term, so one candidate with span 2 remains.
    expectCandidates(lookup.findCandidates("kuber", {"netes"}, 0.52f), {{"Kubernetes", 1.0f, 2}});
    // "a" + "b" is compared (0.667 x sqrt(2/3)); "abc" is under 6 characters, so the three-word
    // join is not tried.
    expectCandidates(lookup.findCandidates("a", {"b", "c"}, 0.5f),
                     {{"abc", (1.0f - 1.0f / 3.0f) * std::sqrt(2.0f / 3.0f), 2}});
}

TEST(CandidateLookup, LinearComparesMultiWordTermsOnlyWithSpacedSpans) {
    auto terms = termsOf({"New York", "New York City"});
    CandidateLookup lookup{terms};
    // "new york city" has 13 characters and "new york" 8, so each crossed pair is 5 edits apart
    // and scores 1 - 5/13 = 0.615, just over the minimum. At equal scores the three-word span
    // comes first.
    expectCandidates(lookup.findCandidates("new", {"york", "city"}, 0.6f),
                     {{"New York City", 1.0f, 3},
                      {"New York", 1.0f, 2},
                      {"New York", 1.0f - 5.0f / 13.0f, 3},
                      {"New York City", 1.0f - 5.0f / 13.0f, 2}});
    // "new" against "new york" would score 3/8, well above 0.1. Nothing is found because a single
    // word is not compared with a multi-word term on this path.
    EXPECT_TRUE(lookup.findCandidates("new", {}, 0.1f).empty());
}

TEST(CandidateLookup, SortedBySimilarityThenLongerSpanThenDiscovery) {
    // "ab" alone and "a" + "b" both match "ab" exactly; "abd" ties with "abe".
    auto terms = termsOf({"abd", "ab", "abe"});
    CandidateLookup lookup{terms};
    auto candidates = lookup.findCandidates("ab", {}, 0.6f);
    // "ab" is second in the list but leads on score. "abd" and "abe" tie on score and span, so
    // they keep their list order.
    expectCandidates(candidates,
                     {{"ab", 1.0f, 1}, {"abd", 2.0f / 3.0f, 1}, {"abe", 2.0f / 3.0f, 1}});
    expectCandidates(lookup.findCandidates("a", {"b"}, 0.9f), {{"ab", 1.0f, 2}});
}

TEST(CandidateLookup, TreeSearchIsBoundedByMinimumSimilarity) {
    auto terms = termsOf({"abcdef"});
    BKTree tree(terms);
    // Similarity of "abc" and "abcdef" is 0.5, but the bound ⌊3 × 0.5⌋ = 1 keeps the tree from
    // reaching distance 3; the linear scan compares every term.
    EXPECT_TRUE((CandidateLookup{terms, true, &tree, 3}.findCandidates("abc", {}, 0.5f).empty()));
    expectCandidates(CandidateLookup{terms}.findCandidates("abc", {}, 0.5f), {{"abcdef", 0.5f, 1}});
    // With 0.52 the bound of a 4-character and of a 1-character word is 1.
    auto near = termsOf({"abcd", "abce", "abef", "x", "y", "yz"});
    BKTree nearTree(near);
    CandidateLookup lookup{near, true, &nearTree, 3};
    // (1 - 0.52) × 4 = 1.92, rounded down to 1, so "abce" is reached and "abef", two edits away,
    // is not.
    expectCandidates(lookup.findCandidates("abcd", {}, 0.52f),
                     {{"abcd", 1.0f, 1}, {"abce", 0.75f, 1}});
    // Here 0.48 would round down to 0, but the bound does not drop below 1. "y" is therefore
    // within reach, and its similarity of 0 rules it out.
    expectCandidates(lookup.findCandidates("x", {}, 0.52f), {{"x", 1.0f, 1}});
}

TEST(CandidateLookup, TreePathJoinsWithAndWithoutSpaces) {
    auto terms = termsOf({"zephyrnet", "new york"});
    BKTree tree(terms);
    CandidateLookup lookup{terms, true, &tree, 3};
    // Joined without a space, then with one (one edit more allowed): both find the term.
    expectCandidates(lookup.findCandidates("zephyr", {"net"}, 0.6f),
                     {{"zephyrnet", 1.0f, 2}, {"zephyrnet", 0.9f, 2}});
    // Unlike the linear scan, the tree path also matches "newyork" with the spaced term: one edit
    // over 8 characters gives 0.875, then the root of the length ratio 7/8 lowers it to about
    // 0.818.
    expectCandidates(lookup.findCandidates("new", {"york"}, 0.6f),
                     {{"new york", 1.0f, 2}, {"new york", 0.875f * std::sqrt(7.0f / 8.0f), 2}});
}

TEST(CandidateLookup, OutOfRangeMinimumFindsNothing) {
    auto terms = termsOf({"abc"});
    BKTree tree(terms);
    CandidateLookup lookup{terms, true, &tree, 3};
    // The word equals the term, so only the minimum can empty these results. A bound computed from
    // -1e30 would not fit an integer, and converting such a float, or NaN, is undefined in C++. A
    // minimum of 2 lies above any similarity.
    EXPECT_TRUE(lookup.findCandidates("abc", {"d"}, -1e30f).empty());
    EXPECT_TRUE(lookup.findCandidates("abc", {}, std::nanf("")).empty());
    EXPECT_TRUE(lookup.findCandidates("abc", {}, 2.0f).empty());
}
