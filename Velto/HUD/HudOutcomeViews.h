#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "Velto/HUD/HudMotion.h"
#include "VeltoCore/Models/LanguageWarning.h"
#include "runtime/Clock.h"

class QLabel;
class QVBoxLayout;

namespace velto {

class HudRoundButton;

// "Restart?" with a cancel cross and a confirming check.
class RestartConfirmationView : public QWidget {
public:
    RestartConfirmationView(std::function<void()> onConfirm, std::function<void()> onCancel,
                            std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
};

// A card opened by the warning icon, which springs from half size to full size once the card
// is first shown.
class BouncingIconCard : public QWidget {
public:
    double iconScale() const { return bounce_.scale(clock_->now()); }

protected:
    BouncingIconCard(std::shared_ptr<rt::Clock> clock, QWidget* parent);
    void showEvent(QShowEvent*) override;
    // The bouncing icon and the headline that open the card; returns the text column the card
    // goes on filling.
    QVBoxLayout* addWarningHeader(QVBoxLayout* column, const QString& headline);

private:
    std::shared_ptr<rt::Clock> clock_;
    BounceOnAppear bounce_;
    RepaintTicker* ticker_;
};

// The language warning with its three choices.
class LanguageWarningView : public BouncingIconCard {
public:
    LanguageWarningView(const core::LanguageWarning& warning, std::function<void()> onSwitchModel,
                        std::function<void()> onContinueWithEnglish,
                        std::function<void()> onDismiss, std::shared_ptr<rt::Clock> clock,
                        QWidget* parent = nullptr);
};

// The outcome of a completed dictation ("Pasted") with a retry button at its right end.
class CompletedView : public QWidget {
public:
    CompletedView(const std::string& text, std::function<void()> onRetry,
                  std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    // The outcome changes once the paste has run.
    void setText(const std::string& text);

private:
    QLabel* text_;
};

// A failure: its message (up to four lines) with "Dismiss" and "Try Again".
class ErrorView : public BouncingIconCard {
public:
    ErrorView(const std::string& message, std::function<void()> onRetry,
              std::function<void()> onDismiss, std::shared_ptr<rt::Clock> clock,
              QWidget* parent = nullptr);
};

}  // namespace velto
