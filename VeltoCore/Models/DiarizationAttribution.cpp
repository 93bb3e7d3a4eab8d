/*
 * Builds utterances by folding time-sorted input. attributeWords gives each word a speaker by
 * overlap, collects runs of words in a Group, and closes the Group into an utterance when the
 * speaker changes or the pause grows too long. mergeConsecutiveUtterances folds finished
 * utterances in the same way but looks at the speaker alone. Both sort their own pointers or
 * copies, and both must close the last run after the loop ends.
 */
#include "VeltoCore/Models/DiarizationAttribution.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime/Text.h"

namespace velto::core {
namespace {

// Ascending, with NaN after every number so that sorting stays a strict weak ordering even
// for malformed times.
int compareTimes(double a, double b) {
    bool an = std::isnan(a), bn = std::isnan(b);
    // Two NaNs count as equal, which lets the caller's next sort key decide.
    if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The first key that differs decides: start, then end, then speaker id. Turns 0–2 of "B" and 0–2
// of "A" therefore sort with "A" first, whatever their input order.
template <class T>
bool startEndSpeakerLess(const T& a, const T& b) {
    if (int c = compareTimes(a.startTime, b.startTime)) return c < 0;
    if (int c = compareTimes(a.endTime, b.endTime)) return c < 0;
    return a.speakerId < b.speakerId;
}

// The pointer refers to an element of the caller's word list, so it is good only while that list
// is alive and unchanged.
struct AttributedWord {
    std::string speakerId;
    const TranscriptionSegment* word;
};

// A run of words being collected for one speaker. The texts are views into the caller's words and
// are joined only in close, so a Group must not outlive them.
struct Group {
    std::string speakerId;
    double start = 0;
    double end = 0;
    std::vector<std::string_view> texts;
    double confidenceSum = 0;
    int confidenceCount = 0;

    explicit Group(const AttributedWord& w)
        : speakerId(w.speakerId), start(w.word->startTime), end(w.word->endTime) {
        texts.push_back(w.word->text);
        if (w.word->confidence) {
            confidenceSum = *w.word->confidence;
            confidenceCount = 1;
        }
    }

    void add(const AttributedWord& w) {
        texts.push_back(w.word->text);
        // A word that started earlier may end later: after 0–2, adding 0.5–1 must leave the end at
        // 2.
        end = std::max(end, w.word->endTime);
        if (w.word->confidence) {
            confidenceSum += *w.word->confidence;
            ++confidenceCount;
        }
    }

    void close(std::vector<DiarizedUtterance>& out) const {
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) joined.push_back(' ');
            joined.append(texts[i]);
        }
        // Words made only of whitespace give no utterance at all, so a group can vanish here.
        auto text = rt::text::trimmed(joined);
        if (text.empty()) return;
        DiarizedUtterance u;
        u.id = rt::Uuid::random();
        u.speakerId = speakerId;
        u.startTime = start;
        u.endTime = end;
        u.text = std::move(text);
        // Averages only the words that carry a confidence: 0.8, none and 0.6 give 0.7. The count
        // check also avoids dividing by zero.
        if (confidenceCount > 0) u.confidence = confidenceSum / confidenceCount;
        out.push_back(std::move(u));
    }
};

}  // namespace

std::vector<DiarizedUtterance> DiarizationAttribution::attributeWords(
    const std::vector<SpeakerTurn>& turns, const std::vector<TranscriptionSegment>& words,
    double maxGap) {
    if (turns.empty() || words.empty()) return {};

    std::vector<const SpeakerTurn*> sortedTurns;
    sortedTurns.reserve(turns.size());
    for (const auto& t : turns) sortedTurns.push_back(&t);
    // The order matters for ties below, where the first turn to reach the best overlap keeps the
    // word.
    std::stable_sort(sortedTurns.begin(), sortedTurns.end(),
                     [](const SpeakerTurn* a, const SpeakerTurn* b) { return startEndSpeakerLess(*a, *b); });

    std::vector<const TranscriptionSegment*> sortedWords;
    sortedWords.reserve(words.size());
    for (const auto& w : words) sortedWords.push_back(&w);
    // Stable, so words with the same start keep the order in which they were passed in.
    std::stable_sort(sortedWords.begin(), sortedWords.end(),
                     [](const TranscriptionSegment* a, const TranscriptionSegment* b) {
                         return compareTimes(a->startTime, b->startTime) < 0;
                     });

    std::vector<AttributedWord> attributed;
    attributed.reserve(sortedWords.size());
    for (const auto* word : sortedWords) {
        double best = 0;
        const SpeakerTurn* bestTurn = nullptr;
        for (const auto* turn : sortedTurns) {
            // A word at 1.0–1.6 and a turn at 1.4–3.0 overlap by 1.6 - 1.4 = 0.2 seconds; for
            // separate spans the result is negative.
            double overlap = std::min(word->endTime, turn->endTime) - std::max(word->startTime, turn->startTime);
            if (!(overlap > 0)) overlap = 0;  // negative and NaN count as no overlap
            // Strictly greater, so a tie stays with the earlier turn. As best starts at 0, a word
            // of zero length finds no turn and is dropped.
            if (overlap > best) {
                best = overlap;
                bestTurn = turn;
            }
        }
        if (bestTurn) attributed.push_back({bestTurn->speakerId, word});
    }
    if (attributed.empty()) return {};

    std::vector<DiarizedUtterance> out;
    out.reserve(std::max<std::size_t>(1, attributed.size() / 6));
    Group group(attributed.front());
    // With maxGap 1.0 and a group ending at 2.0, a word of the same speaker at 2.8 joins and one
    // at 3.5 opens a new group. Dropped words are not in this list, so they do not break a run by
    // themselves.
    for (std::size_t i = 1; i < attributed.size(); ++i) {
        const auto& w = attributed[i];
        // The pause is measured from the group's end so far; overlapping words join.
        if (w.speakerId == group.speakerId && w.word->startTime - group.end <= maxGap) {
            group.add(w);
        } else {
            group.close(out);
            group = Group(w);
        }
    }
    group.close(out);
    return out;
}

std::vector<DiarizedUtterance> DiarizationAttribution::mergeConsecutiveUtterances(
    const std::vector<DiarizedUtterance>& utterances) {
    if (utterances.empty()) return {};
    std::vector<DiarizedUtterance> sorted(utterances);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DiarizedUtterance& a, const DiarizedUtterance& b) { return startEndSpeakerLess(a, b); });

    std::vector<DiarizedUtterance> out;
    out.reserve(sorted.size());
    // The merged utterance keeps the id and start of its first member; only end, text and
    // confidence change.
    DiarizedUtterance current = sorted.front();
    // Each utterance weighs the same in the mean, however many words it holds: 0.9 and 0.5 give
    // 0.7.
    double sum = current.confidence.value_or(0);
    int count = current.confidence ? 1 : 0;

    // Moves current away, so it must be assigned again before its next use, as the loop does.
    // Unlike Group::close, this keeps an utterance whose text is empty.
    auto close = [&] {
        current.text = rt::text::trimmed(current.text);
        current.confidence = count > 0 ? std::optional<double>(sum / count) : std::nullopt;
        out.push_back(std::move(current));
    };

    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& next = sorted[i];
        if (next.speakerId == current.speakerId) {
            current.endTime = std::max(current.endTime, next.endTime);
            // Trimming after each join removes the space left over when either side is empty.
            current.text = rt::text::trimmed(current.text + " " + next.text);
            if (next.confidence) {
                sum += *next.confidence;
                ++count;
            }
        } else {
            close();
            current = next;
            sum = current.confidence.value_or(0);
            count = current.confidence ? 1 : 0;
        }
    }
    close();
    return out;
}

}  // namespace velto::core
