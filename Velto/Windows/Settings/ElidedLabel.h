#pragma once

#include <QLabel>
#include <QResizeEvent>

namespace velto {

// A name from outside (a catalogue's model, a server's custom mode, a chosen file) can be of any
// length: it is kept to one line, cut with an ellipsis at the width it is given (at its end, or
// in its middle where its end matters too), so that it never widens its card, and the page, past
// the window. Shown as written, never read as markup; a screen reader reads it whole.
class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QString text = {}, Qt::TextElideMode mode = Qt::ElideRight) : mode_(mode) {
        setTextFormat(Qt::PlainText);
        setFullText(std::move(text));
    }
    void setFullText(QString text) {
        if (text == full_ && !text.isEmpty()) return;
        full_ = std::move(text);
        setAccessibleName(full_);
        // Whole until a layout gives it its width.
        if (testAttribute(Qt::WA_Resized))
            showText();
        else
            setText(full_);
        updateGeometry();
    }
    const QString& fullText() const { return full_; }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        showText();
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange) showText();
    }

private:
    void showText() {
        // elidedText cuts a text that fits its width exactly.
        const int room = contentsRect().width();
        setText(fontMetrics().horizontalAdvance(full_) <= room
                    ? full_
                    : fontMetrics().elidedText(full_, mode_, room));
    }
    Qt::TextElideMode mode_;
    QString full_;
};

}  // namespace velto
