#pragma once

#include <QString>

namespace velto {

// The first `count` characters of `s` as a person sees them (grapheme clusters): a cut never
// splits a letter from its accent, a surrogate pair, a flag or an emoji with its modifiers. The
// whole text when it has no more than `count`.
QString firstGraphemes(const QString& s, int count);

}  // namespace velto
