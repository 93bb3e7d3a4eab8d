#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

namespace velto {

enum class PillSyncStatus { synced, pending, error };

// What the pill reads of a vocabulary entry.
struct VocabularyPillEntry {
    std::string input;
    std::optional<std::string> replacement;
    std::string syncStatusRaw = "pending";
};

// "input → replacement", or the input alone when there is no replacement or it is empty.
std::string vocabularyPillLabel(const VocabularyPillEntry& entry);
// A stored text other than "synced", "pending" or "error" counts as pending.
PillSyncStatus pillSyncStatus(const std::string& raw);
double pillLeadingPadding(PillSyncStatus status);

// One vocabulary entry as a capsule: sync indicator, label and delete button. Tab reaches the
// pill (its name for a screen reader is its label), and Delete or Backspace then deletes it.
class VocabularyPillView : public QWidget {
public:
    VocabularyPillView(VocabularyPillEntry entry, std::function<void()> onDelete,
                       std::function<void()> onRetrySync = {}, QWidget* parent = nullptr);
    void setEntry(VocabularyPillEntry entry);
    const VocabularyPillEntry& entry() const { return entry_; }
    QSize sizeHint() const override;
    bool isPressed() const { return pressed_; }
    // Where the retry indicator and the delete button sit.
    QRectF indicatorRect() const;
    QRectF deleteRect() const;
    // The label as drawn at the pill's current width: elided when the pill is narrower than it.
    QString shownLabel() const;
    static void paint(QPainter& p, const QRectF& r, const VocabularyPillEntry& entry, bool pressed,
                      double spinnerTurn = 0);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    VocabularyPillEntry entry_;
    std::function<void()> onDelete_;
    std::function<void()> onRetrySync_;
    bool pressed_ = false;
};

}  // namespace velto
