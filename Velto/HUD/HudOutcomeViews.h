#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "VeltoCore/Models/LanguageWarning.h"

namespace velto {

class HudRoundButton;

// "Restart?" with a cancel cross and a confirming check.
class RestartConfirmationView : public QWidget {
public:
    RestartConfirmationView(std::function<void()> onConfirm, std::function<void()> onCancel,
                            QWidget* parent = nullptr);
};

// The language warning with its three choices.
class LanguageWarningView : public QWidget {
public:
    LanguageWarningView(const core::LanguageWarning& warning, std::function<void()> onSwitchModel,
                        std::function<void()> onContinueWithEnglish,
                        std::function<void()> onDismiss, QWidget* parent = nullptr);
};

// The "Pasted" indicator with a retry button at its right end.
class CompletedView : public QWidget {
public:
    explicit CompletedView(std::function<void()> onRetry, QWidget* parent = nullptr);
};

// A failure: its message (up to four lines) with "Dismiss" and "Try Again".
class ErrorView : public QWidget {
public:
    ErrorView(const std::string& message, std::function<void()> onRetry,
              std::function<void()> onDismiss, QWidget* parent = nullptr);
};

}  // namespace velto
