#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "Velto/Windows/History/HistoryAnimations.h"
#include "Velto/Windows/History/HistoryViewModel.h"

class QLineEdit;
class QToolButton;

namespace velto {
class RepaintTicker;
}

namespace velto::history_view {

// The search field's clear button: the cross icon, no chrome. It enters and leaves with the
// scale-and-fade along the spring and takes no clicks while it leaves.
class SearchClearButton : public QAbstractButton {
public:
    SearchClearButton(std::shared_ptr<rt::Clock> clock, QWidget* parent);
    void setPresent(bool present);
    bool isPresent() const { return presence_.isPresent(); }
    MotionFrame current() const { return presence_.frame(clock_->now()); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::shared_ptr<rt::Clock> clock_;
    ScaleFadePresence presence_;
    RepaintTicker* ticker_;
};

// The search field: icon, a plain text field and a clear button while there is text. It
// reports edits and its focus to its owner and never moves the keyboard focus itself.
class AnimatedSearchField : public QWidget {
public:
    AnimatedSearchField(const QString& placeholder, std::function<void(std::string)> onEdit,
                        std::function<void(bool)> onFocus, std::shared_ptr<rt::Clock> clock,
                        QWidget* parent = nullptr);
    // Shows the owner's query; the caret stays where it is when the text is the same.
    void setQuery(const std::string& query);
    QLineEdit* field() const { return field_; }
    SearchClearButton* clearButton() const { return clear_; }
    bool isFocused() const { return focused_; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusChanged(bool focused);

    QLineEdit* field_;
    SearchClearButton* clear_;
    class SearchIcon;
    SearchIcon* icon_;
    std::function<void(std::string)> onEdit_;
    std::function<void(bool)> onFocus_;
    bool focused_ = false;
};

// The keys of a history control that Tab reached: Return or Enter activates it; Space is the
// window's playback key (the search field aside), so it goes on to the window. Returns whether
// the key was taken; the control's own handling does the rest.
bool historyControlKey(QAbstractButton& control, QKeyEvent* event);

// A capsule chip of the chip bar: a filter option, or the statistics chip ("Stats").
class FilterChip : public QAbstractButton {
public:
    // `option` none: the statistics chip, which has no selected state.
    FilterChip(std::optional<FilterOption> option, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    std::optional<FilterOption> option() const { return option_; }
    QSize sizeHint() const override;

protected:
    void nextCheckState() override {}
    void keyPressEvent(QKeyEvent*) override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    std::optional<FilterOption> option_;
    bool selected_ = false;
    bool hovered_ = false;
};

// The sync status: indicator, status word and the number waiting for upload.
class SyncStatusButton : public QAbstractButton {
public:
    explicit SyncStatusButton(QWidget* parent = nullptr);
    void setModel(SyncButton model);
    const SyncButton& model() const { return model_; }
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    SyncButton model_;
};

// A plain text-and-icon button of the toolbar and the selection bar.
class IconLabelButton : public QAbstractButton {
public:
    IconLabelButton(core::NucleoIcon icon, const QString& title, double iconSize, double spacing,
                    QWidget* parent = nullptr);
    void setDestructive(bool destructive) { destructive_ = destructive; }
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    core::NucleoIcon icon_;
    double iconSize_, spacing_;
    bool destructive_ = false;
};

// A plain text button (no chrome) in the primary colour, resolved when drawn, so it reads in
// either appearance.
class PlainTextButton : public QAbstractButton {
public:
    PlainTextButton(const QString& title, QFont font, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent*) override;
    void paintEvent(QPaintEvent*) override;
};

}  // namespace velto::history_view
