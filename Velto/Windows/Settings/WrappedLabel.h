#pragma once

#include <QLabel>
#include <QSizePolicy>

namespace velto {

// A label whose text comes from outside (a server's message, a listed file name) and may be of
// any length: it wraps within the width its layout gives it, and a word longer than that is cut,
// so that the text never widens the page past the window.
inline void wrapWithinGivenWidth(QLabel* label) {
    label->setWordWrap(true);
    auto policy = label->sizePolicy();  // keeps the height for the width that wrapping set
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    label->setSizePolicy(policy);
}

}  // namespace velto
