#pragma once

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <string>
#include <vector>

#include "tests/support/HeldReads.h"
#include "tests/support/TempDir.h"

namespace velto::testing {

// Outside text (a server's, a file's, the user's) with markup in it, and a file an image tag
// names that notes whether it was read. A label that shows such text shows it as written.
class MarkupTexts {
public:
    // Tags a reader of markup would apply, then image tags: one naming the noting file, one
    // naming /dev/zero, which such a reader reads until memory runs out. Check the label's
    // text format before handing it the latter.
    std::vector<std::string> all() const {
        return {"<b>Bold</b> release <i>title</i>",
                "<img src='" + image_.path().string() + "'> Faster start",
                "<img src='/dev/zero'> Faster start"};
    }
    bool imageRead() const { return image_.opened(); }

private:
    TempDir folder_;
    FifoWithWriter image_{folder_ / "image.png"};
};

// The label's text as it is shown, as a screen reader is told it.
inline QString shownText(QLabel& label) {
    auto* face = QAccessible::queryAccessibleInterface(&label);
    return face ? face->text(QAccessible::Name) : QString();
}

// `label` shows `text` as written: plain text, shown as given, laid out and drawn without a
// file read. Wrap in ASSERT_NO_FATAL_FAILURE: a label that reads markup must not meet the next
// text.
inline void expectShownAsWritten(QLabel& label, const std::string& text,
                                 const MarkupTexts& texts) {
    ASSERT_EQ(label.textFormat(), Qt::PlainText) << text;
    EXPECT_EQ(shownText(label).toStdString(), text);
    label.adjustSize();
    (void)label.grab();
    EXPECT_FALSE(texts.imageRead()) << text;
}

}  // namespace velto::testing
