#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Sonaro/Vocabulary/BKTree.h"
#include "Sonaro/Vocabulary/CustomVocabularyContext.h"

namespace sonaro {

// A vocabulary term that a recognised word, alone or joined with following words, resembles.
struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;         // at least the lookup's minimum
    std::int64_t spanLength = 1;  // words covered, counted from the given word (1 to 4)
    friend bool operator==(const CandidateMatch&, const CandidateMatch&) = default;
};

// The word-centric pass's vocabulary lookup: a search of the BK-tree when one is in use, else
// a scan of every term. Reads the vocabulary it is given; keeps no state.
struct CandidateLookup {
    const std::vector<CustomVocabularyTerm>& terms;
    bool useBKTree = false;
    const BKTree* bkTree = nullptr;  // searched only with useBKTree
    std::int64_t bkTreeMaxDistance = 0;

    // `word` and `followingWords` are normalised words. Sorted by similarity, highest first,
    // then by longer span; ties keep the order of discovery. A minimum similarity that gives
    // no finite search bound finds nothing.
    std::vector<CandidateMatch> findCandidates(const std::string& word,
                                               const std::vector<std::string>& followingWords,
                                               float minSimilarity) const;
};

}  // namespace sonaro
