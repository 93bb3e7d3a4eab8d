#pragma once

#include <QFrame>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/Clock.h"

namespace velto {

// The account fields the button reads from the settings state.
struct AccountSummary {
    std::optional<std::string> userName;
    std::optional<std::string> userEmail;
    std::optional<std::string> userImage;
    std::optional<std::string> primaryProvider;
};

// "?" without a name; two words give their first characters, one word its first two;
// characters are grapheme clusters, split only at U+0020, upper-cased.
std::string accountInitials(const std::optional<std::string>& userName);
std::string accountDisplayName(const std::optional<std::string>& userName);
// What a screen reader says of the painted row: the display name, and the e-mail after a comma.
std::string accountAccessibleName(const AccountSummary& account);
// "Google", "GitHub", "Apple", or the identifier capitalised.
std::string providerDisplayName(const std::string& provider);
enum class ProviderLogo { google, gitHub, apple, generic };
ProviderLogo providerLogo(const std::string& provider);

// What the button sends to the settings store.
struct AccountActions {
    std::function<void()> openDashboard;
    std::function<void()> signOut;
};

class AccountPopoverContent;

// A borderless row with the signed-in user's avatar, name and e-mail, opening a popover with
// the account's details, "Open Dashboard" and "Sign Out".
class AccountPreviewButton : public QWidget {
public:
    AccountPreviewButton(AccountSummary account, AccountActions actions,
                         std::shared_ptr<rt::Clock> clock, QWidget* parent = nullptr);
    void setAccount(AccountSummary account);
    bool isShowingPopover() const;
    AccountPopoverContent* popover() const { return popover_; }
    QSize sizeHint() const override;
    void openPopover();
    static void paintRow(QPainter& p, const QRectF& r, const AccountSummary& a, bool hovered);
    static void paintAvatar(QPainter& p, const QRectF& r, const AccountSummary& a, double fontSize);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    AccountSummary account_;
    AccountActions actions_;
    std::shared_ptr<rt::Clock> clock_;
    AccountPopoverContent* popover_ = nullptr;
    bool hovered_ = false;
};

class AccountPopoverContent : public QFrame {
public:
    AccountPopoverContent(const AccountSummary& account, AccountActions actions,
                          std::shared_ptr<rt::Clock> clock, QWidget* parent);
    bool isSigningOut() const { return signingOut_; }
    void clickOpenDashboard();
    void clickSignOut();
    static void paintContent(QPainter& p, const QRectF& r, const AccountSummary& a,
                             bool signingOut);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    AccountSummary account_;
    AccountActions actions_;
    std::shared_ptr<rt::Clock> clock_;
    std::shared_ptr<rt::TimerHandle> closeTimer_;
    bool signingOut_ = false;
};

}  // namespace velto
