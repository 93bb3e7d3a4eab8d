#pragma once

#include <QAbstractButton>

class QVBoxLayout;

namespace velto {

// The face the settings pages give a choice (a built-in mode, a model): ultra-thin material
// with a glare, tinted and ringed in the accent while selected, else a thin rim that brightens
// under the pointer. A click anywhere on it, padding included, chooses it.
class SelectableCard : public QAbstractButton {
public:
    explicit SelectableCard(QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    // Where the card's content goes, centred by default; padded 12 high and 8 wide.
    QVBoxLayout& content() { return *content_; }
    // Lets clicks on a content widget reach the card (labels and icons).
    static void passClicks(QWidget* child);

protected:
    void nextCheckState() override {}
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QVBoxLayout* content_ = nullptr;
    bool selected_ = false;
    bool hovered_ = false;
};

}  // namespace velto
