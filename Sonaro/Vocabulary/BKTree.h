#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaro/Vocabulary/CustomVocabularyContext.h"

namespace sonaro {

// A Burkhard-Keller tree over the terms' lower-cased texts, keyed by edit distance: finds every
// term within a distance of a query without comparing the query with every term. Immutable;
// copies share the nodes.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::int64_t distance = 0;
        friend bool operator==(const SearchResult&, const SearchResult&) = default;
    };

    BKTree() = default;
    // The first term is the root; the tree depends only on the order of the terms.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term whose lower-cased text lies within maxDistance of the lower-cased query, in
    // traversal order.
    std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance) const;

    bool isEmpty() const { return root_ == nullptr; }
    std::int64_t termCount() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::vector<std::string> characters;  // of normalizedText
        std::map<std::int64_t, std::shared_ptr<const Node>> children;
        Node() = default;
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
        // Releases the subtree without recursion, so a long chain cannot exhaust the stack.
        ~Node();
    };

    std::shared_ptr<const Node> root_;
    std::int64_t termCount_ = 0;
};

}  // namespace sonaro
