#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QPushButton>
#include <memory>

#include "Velto/Windows/Settings/SelectableCard.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

class QPainter;
class QPlainTextEdit;
class QLabel;
class QRectF;
class QString;

namespace velto {

// A note under a field or section: plain text in the caption type and the secondary colour,
// wrapped.
QLabel* captionNote(const QString& text);

// A rim inside the rounded rectangle's edge, white from `first` at the top-leading corner to
// `second` at the bottom-trailing one.
void paintRim(QPainter& p, const QRectF& r, double radius, double first, double second, double width);

// The finish the mode editor gives its cards (examples, the language settings, the vocabulary
// list): ultra-thin material with a faint glare and a white rim fading to the bottom-trailing
// corner, corners of 8.
class EditorCard : public QFrame {
public:
    explicit EditorCard(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The line between the sheet's header, its sections and its footer.
class SheetDivider final : public QWidget {
public:
    explicit SheetDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A button that grows to 1.02 under the pointer while enabled and shrinks to 0.97 while the
// mouse button is held on it, until it is let go wherever the pointer is; the hover moves with
// the press spring, the press with the hover spring. Subclasses draw the face.
class SpringButton : public QPushButton {
public:
    SpringButton(const QString& title, std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    ~SpringButton() override;
    bool isHovered() const { return hovered_; }
    bool isPressed() const { return pressed_; }
    double scale() const { return scale_->value(); }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The scale the flags ask for, reached along `animation`.
    void rescale(const core::Animation& animation);

    bool hovered_ = false;
    bool pressed_ = false;
    std::unique_ptr<PaintScale> scale_;
};

// The editor's footer button: primary (accent, white text, a raised edge until pressed) or
// secondary (ultra-thin material); disabled, it is drawn faded and ignores clicks.
class SkeuomorphicButton final : public SpringButton {
public:
    enum class Style { primary, secondary };
    SkeuomorphicButton(const QString& title, Style style, std::shared_ptr<rt::Clock> clock,
                       QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Whether the raised edge is drawn now: a primary button not being pressed.
    bool showsBevel() const { return style_ == Style::primary && !isPressed(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Style style_;
};

// The modes page's "Create Custom Mode": the plus and the title in the accent on a tinted
// material that deepens under the pointer, as wide as its content.
class CreateModeButton final : public SpringButton {
public:
    explicit CreateModeButton(std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
};

// A plain button that is only an icon (the sheet's close button): no chrome, a pointing hand.
class IconOnlyButton final : public QAbstractButton {
public:
    IconOnlyButton(core::NucleoIcon icon, double size, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    core::NucleoIcon icon_;
    double size_;
};

// The instructions' multi-line field on its panel: the panel material, an inner shadow and a
// rim lit from the bottom-trailing corner; the field's own background is not drawn.
class InstructionsPanel final : public QWidget {
public:
    explicit InstructionsPanel(QPlainTextEdit& field, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// "Examples" under the instructions: a disclosure the user opens and closes, collapsed at first,
// holding three example instructions to read (they change nothing).
class ExamplesDisclosure final : public QWidget {
public:
    explicit ExamplesDisclosure(QWidget* parent = nullptr);
    QAbstractButton* toggle() const { return toggle_; }
    bool isExpanded() const;

private:
    QAbstractButton* toggle_ = nullptr;
    QWidget* content_ = nullptr;
};

}  // namespace velto
