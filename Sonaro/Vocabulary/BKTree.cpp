/*
 * Builds a tree of terms in which each child hangs under the edit distance between its characters
 * and its parent's, then uses those distances to skip whole branches during a search. Construction
 * and search split text with the same character function, so both measure distance in the same
 * units. Building, searching and releasing run on explicit lists in place of recursion, so a deep
 * tree costs heap and not stack.
 */
#include "Sonaro/Vocabulary/BKTree.h"

#include <algorithm>
#include <limits>

#include "Sonaro/Shared/StringUtils.h"
#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro {

BKTree::Node::~Node() {
    std::vector<std::shared_ptr<const Node>> pending;
    for (auto& [distance, child] : children) pending.push_back(std::move(child));
    children.clear();
    while (!pending.empty()) {
        auto node = std::move(pending.back());
        pending.pop_back();
        if (node.use_count() != 1) continue;  // still shared with another tree copy
        // Nodes are created mutable and only exposed as const.
        auto& grandchildren = const_cast<Node&>(*node).children;
        // The children move to the list before their parent dies at the end of this pass, so the
        // parent's own destructor finds nothing left to descend into.
        for (auto& [distance, child] : grandchildren) pending.push_back(std::move(child));
        grandchildren.clear();
    }
}

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms)
    : termCount_(static_cast<std::int64_t>(terms.size())) {
    if (terms.empty()) return;

    struct Item {
        const CustomVocabularyTerm* term;
        std::vector<std::string> characters;
    };
    std::vector<Item> items;
    items.reserve(terms.size());
    for (const auto& term : terms)
        items.push_back({&term, StringUtils::characters(term.textLowercased)});

    // Built with an explicit work list: a long chain of equal texts must not exhaust the stack.
    struct Work {
        std::vector<std::size_t> members;  // indices into items; the first becomes the node
        std::shared_ptr<Node> node;
    };
    auto makeNode = [&](std::size_t index) {
        auto node = std::make_shared<Node>();
        node->term = *items[index].term;
        node->normalizedText = items[index].term->textLowercased;
        node->characters = items[index].characters;
        return node;
    };
    std::vector<std::size_t> all(items.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto root = makeNode(0);
    std::vector<Work> work;
    work.push_back({std::move(all), root});
    while (!work.empty()) {
        Work current = std::move(work.back());
        work.pop_back();
        // Groups the remaining members by distance to this node; each group becomes one subtree.
        // For cat, cat, cut the root is the first cat, the second lands under 0 and cut under 1,
        // so duplicates are kept.
        std::map<std::int64_t, std::vector<std::size_t>> buckets;
        for (std::size_t k = 1; k < current.members.size(); ++k) {
            const auto index = current.members[k];
            // Characters are already in composed form: compare them as they stand.
            const auto distance = StringUtils::levenshteinDistanceOfElements(
                items[index].characters, current.node->characters);
            buckets[distance].push_back(index);
        }
        for (auto& [distance, members] : buckets) {
            // The first member is read and the child pointer copied into the map before both are
            // moved into the work list.
            auto child = makeNode(members.front());
            current.node->children.emplace(distance, child);
            work.push_back({std::move(members), std::move(child)});
        }
    }
    root_ = std::move(root);
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query,
                                                 std::int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_ || maxDistance < 0) return results;
    const auto queryCharacters = StringUtils::characters(vocabularytext::lowercased(query));
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const std::int64_t d =
            StringUtils::levenshteinDistanceOfElements(queryCharacters, node->characters);
        if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
        // By the triangle inequality, a term within maxDistance of the query can only sit under an
        // edge from d - maxDistance to d + maxDistance. With d = 3 and maxDistance = 1, edges 2 to
        // 4 are followed.
        const std::int64_t low = std::max<std::int64_t>(0, d - maxDistance);
        // The upper edge saturates because d + maxDistance could overflow for a very large
        // maxDistance.
        const std::int64_t high = maxDistance > std::numeric_limits<std::int64_t>::max() - d
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : d + maxDistance;
        for (auto it = node->children.lower_bound(low);
             it != node->children.end() && it->first <= high; ++it)
            stack.push_back(it->second.get());
    }
    return results;
}

}  // namespace sonaro
