#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/DesignSystem/DesignColor.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

namespace velto {

struct KeyboardShortcut;

// The design system's icon standing in for a system symbol name the onboarding pages use.
core::NucleoIcon symbolIcon(std::string_view systemSymbol);

// One key of a shortcut as a keycap shows it: the glyph and the word under it.
struct KeyCapText {
    QString symbol;
    QString label;
    friend bool operator==(const KeyCapText&, const KeyCapText&) = default;
};
// The keycaps of a shortcut in the order the keyboard shows them (Control, Alt, Shift, Super,
// then the key); none without a shortcut.
std::vector<KeyCapText> keyCaps(const std::optional<KeyboardShortcut>& shortcut);

// How a summary row marks itself: success wins over optional.
struct SummaryMark {
    std::string_view symbol;
    core::DynamicColor color;
    bool secondaryText;
};
SummaryMark summaryMark(bool isSuccess, bool isOptional);

// A circle of `diameter` tinted with `color` at 0.15 with a symbol on it.
class IconBadge : public QWidget {
public:
    IconBadge(std::string_view symbol, core::DynamicColor color, double diameter, double iconSize,
              QWidget* parent = nullptr);
    void set(std::string_view symbol, core::DynamicColor color);
    std::string_view symbol() const { return symbol_; }
    // Draws only the circle while hidden (the ready and success pages spring the symbol in).
    void setSymbolShown(bool shown);
    bool symbolShown() const { return symbolShown_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string_view symbol_;
    core::DynamicColor color_;
    double diameter_, iconSize_;
    bool symbolShown_ = true;
};

// A key glyph on a glassy cap with its name under it.
class KeyCap : public QWidget {
public:
    KeyCap(KeyCapText text, QWidget* parent = nullptr);
};

// The recording shortcut as keycaps joined by "+" on a plate.
class ShortcutKeyDisplay : public QWidget {
public:
    explicit ShortcutKeyDisplay(const std::vector<KeyCapText>& keys, QWidget* parent = nullptr);
    const std::vector<KeyCapText>& keys() const { return keys_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<KeyCapText> keys_;
};

// A numbered badge, a symbol and a line of text.
class ShortcutInstructionRow : public QWidget {
public:
    ShortcutInstructionRow(const QString& number, std::string_view icon, const QString& text,
                           QWidget* parent = nullptr);
};

// One line of the ready page's summary.
class SetupSummaryRow : public QWidget {
public:
    SetupSummaryRow(bool isSuccess, const QString& successText, const QString& failureText,
                    std::string_view successIcon, std::string_view failureIcon, bool isOptional,
                    QWidget* parent = nullptr);
    QString text() const { return text_; }
    std::string_view markSymbol() const { return mark_; }

private:
    QString text_;
    std::string_view mark_;
};

// Small pills, one per key.
class ShortcutBadge : public QWidget {
public:
    explicit ShortcutBadge(const std::vector<QString>& keys, QWidget* parent = nullptr);
    const std::vector<QString>& keys() const { return keys_; }

private:
    std::vector<QString> keys_;
};

// One dot per step; dots up to the current one take the accent.
class OnboardingProgressIndicator : public QWidget {
public:
    OnboardingProgressIndicator(int currentStep, int totalSteps, QWidget* parent = nullptr);
    void setCurrentStep(int step);
    int currentStep() const { return current_; }
    int totalSteps() const { return total_; }
    bool isDotAccent(int index) const { return index <= current_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int current_, total_;
};

// The microphone trial's level: a bar filled in the accent from the meter's quiet floor (empty)
// to full scale.
class MicrophoneLevelMeter : public QWidget {
public:
    explicit MicrophoneLevelMeter(QWidget* parent = nullptr);
    void setLevel(double level);
    double level() const { return level_; }
    // The filled part of the bar, 0 to 1.
    double fraction() const;
    QSize sizeHint() const override { return {160, 6}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double level_ = 0;
};

// The large choice button of the welcome page: icon, title, subtitle and a chevron.
class OnboardingOptionButton : public QAbstractButton {
public:
    OnboardingOptionButton(core::NucleoIcon icon, core::DynamicColor iconColor,
                           const QString& title, const QString& subtitle,
                           std::function<void()> action, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    core::NucleoIcon icon_;
    core::DynamicColor iconColor_;
    QString subtitle_;
    bool hovered_ = false;
};

// A full-width sign-in button with a provider's mark.
class SocialSignInButton : public QAbstractButton {
public:
    enum class Provider { google, gitHub };
    SocialSignInButton(Provider provider, const QString& title, std::function<void()> action,
                       QWidget* parent = nullptr);
    void setDisabledLook(bool disabled);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    Provider provider_;
    bool hovered_ = false;
};

}  // namespace velto
