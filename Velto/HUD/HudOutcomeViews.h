#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "Velto/HUD/HudMotion.h"
#include "VeltoCore/Models/LanguageWarning.h"
#include "runtime/Clock.h"

namespace velto {

class HudRoundButton;

// "Restart?" with a cancel cross and a confirming check.
class RestartConfirmationView : public QWidget {
public:
    RestartConfirmationView(std::function<void()> onConfirm, std::function<void()> onCancel,
                            std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
};

// The language warning with its three choices.
class LanguageWarningView : public QWidget {
public:
    LanguageWarningView(const core::LanguageWarning& warning, std::function<void()> onSwitchModel,
                        std::function<void()> onContinueWithEnglish,
                        std::function<void()> onDismiss, std::shared_ptr<rt::Clock> clock,
                        QWidget* parent = nullptr);
    // The warning icon springs from half size to full size once it is shown.
    double iconScale() const { return bounce_.scale(clock_->now()); }

protected:
    void showEvent(QShowEvent*) override;

private:
    std::shared_ptr<rt::Clock> clock_;
    BounceOnAppear bounce_;
    RepaintTicker* ticker_;
};

// The "Pasted" indicator with a retry button at its right end.
class CompletedView : public QWidget {
public:
    CompletedView(std::function<void()> onRetry, std::shared_ptr<rt::Clock> clock,
                  QWidget* parent = nullptr);
};

// A failure: its message (up to four lines) with "Dismiss" and "Try Again".
class ErrorView : public QWidget {
public:
    ErrorView(const std::string& message, std::function<void()> onRetry,
              std::function<void()> onDismiss, std::shared_ptr<rt::Clock> clock,
              QWidget* parent = nullptr);
    double iconScale() const { return bounce_.scale(clock_->now()); }

protected:
    void showEvent(QShowEvent*) override;

private:
    std::shared_ptr<rt::Clock> clock_;
    BounceOnAppear bounce_;
    RepaintTicker* ticker_;
};

}  // namespace velto
