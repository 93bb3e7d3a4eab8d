/*
 * Draws the signed-in user's row and the popover it opens, and turns account fields into initials,
 * names and provider labels. A release inside the row builds a fresh popover from the button's
 * current account, actions and clock; the popover then keeps its own copies. Painting goes through
 * static functions that take the painter, rectangle and account, so each paint event only passes
 * its widget's state along. The popover's height is computed once, in its constructor, by the same
 * text wrapping that later draws it, so fonts and widths must agree in both places. Its click
 * areas repeat the row offsets used for painting and must change with them.
 */
#include "Velto/DesignSystem/AccountPreviewButton.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Graphemes.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/ScreenPlacement.h"
#include "Velto/DesignSystem/Theme.h"
#include "VeltoCore/DesignSystem/SocialIcons.h"
#include "runtime/Text.h"

namespace velto {

namespace {

constexpr double kPopoverWidth = 240;
// The header's texts start right of the 40-point avatar and its 12 points of spacing.
constexpr double kPopoverTextLeft = 12 + 52;
// 240 - 64 - 12 leaves 164 points for the texts, the last 12 being the right margin.
constexpr double kPopoverTextWidth = kPopoverWidth - kPopoverTextLeft - 12;

// The popover's texts have no line limit: a long name, address or provider wraps at word
// boundaries, and a word longer than the line (an address) anywhere. Text from the account
// server is laid out as plain text, never read as markup.
class WrappedText {
public:
    // QTextLayout does not break a line at a newline character, so each one becomes a line
    // separator first. The whole layout is done here, which lets height() be asked before anything
    // is drawn.
    WrappedText(QString text, const QFont& font, double width)
        : layout_(text.replace(QLatin1Char('\n'), QChar::LineSeparator), font) {
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout_.setTextOption(option);
        layout_.beginLayout();
        // Each line is placed at the sum of the heights before it, so height_ ends as the height
        // of the whole text. The width has to be set before the height is read, since it decides
        // which text the line holds.
        for (QTextLine line = layout_.createLine(); line.isValid(); line = layout_.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, height_));
            height_ += line.height();
        }
        layout_.endLayout();
    }
    double height() const { return height_; }
    // Uses the painter's current pen, so the caller sets the text colour first; the font is the
    // one given at construction.
    void draw(QPainter& p, QPointF at) const { layout_.draw(&p, at); }

private:
    QTextLayout layout_;
    double height_ = 0;
};

QFont popoverNameFont() {
    return Theme::Typography::body(QFont::DemiBold);
}

QFont popoverProviderFont() {
    QFont f = Theme::Typography::body();
    f.setPixelSize(12);
    return f;
}

QString providerLine(const std::string& provider) {
    return QStringLiteral("Signed in with %1").arg(QString::fromStdString(providerDisplayName(provider)));
}

// How much taller than one line each the popover's texts are at its width.
double popoverExtraHeight(const AccountSummary& a) {
    // The fixed base height of the popover already counts one line per text, so only the surplus
    // is returned. A text of three 15-point lines adds 30, and a single line adds nothing; the
    // lower bound keeps a rounding difference from shrinking the popover.
    const auto extra = [](const QString& text, const QFont& font, double width) {
        return std::max(0.0, WrappedText(text, font, width).height() - QFontMetricsF(font).height());
    };
    double h = extra(QString::fromStdString(accountDisplayName(a.userName)), popoverNameFont(),
                     kPopoverTextWidth);
    if (a.userEmail)
        h += extra(QString::fromStdString(*a.userEmail), Theme::Typography::caption(), kPopoverTextWidth);
    // The provider line is 20 points narrower because its text starts right of the logo.
    // paintContent wraps it at the same 144 points; a different width here would reserve the wrong
    // height.
    if (a.primaryProvider)
        h += extra(providerLine(*a.primaryProvider), popoverProviderFont(), kPopoverTextWidth - 20);
    return h;
}

}  // namespace

std::string accountInitials(const std::optional<std::string>& userName) {
    if (!userName) return "?";
    // Empty pieces are dropped, so repeated or leading spaces do not count as words, and a name of
    // spaces alone falls through to "?".
    const QStringList pieces =
        QString::fromStdString(*userName).split(QChar(u' '), Qt::SkipEmptyParts);
    QString initials;
    if (pieces.size() >= 2) {
        // The first two words count, not the first and last: "Ada Mary Lovelace" gives "AM".
        initials = firstGraphemes(pieces[0], 1) + firstGraphemes(pieces[1], 1);
    } else if (pieces.size() == 1) {
        initials = firstGraphemes(pieces[0], 2);
    } else {
        return "?";
    }
    return initials.toUpper().toStdString();
}

std::string accountDisplayName(const std::optional<std::string>& userName) {
    return userName ? *userName : "Account";
}

// Compares without regard to ASCII case, so "GitHub" and "github" give the same label. The
// fallback capitalises the identifier as received, not its lowercased copy.
std::string providerDisplayName(const std::string& provider) {
    const std::string l = rt::text::asciiLowercased(provider);
    if (l == "google") return "Google";
    if (l == "github") return "GitHub";
    if (l == "apple") return "Apple";
    return rt::text::capitalized(provider);
}

std::string accountAccessibleName(const AccountSummary& account) {
    auto name = accountDisplayName(account.userName);
    if (account.userEmail) name += ", " + *account.userEmail;
    return name;
}

// Recognises the same identifiers as providerDisplayName; a provider added to one needs adding to
// the other, or its label and logo no longer match.
ProviderLogo providerLogo(const std::string& provider) {
    const std::string l = rt::text::asciiLowercased(provider);
    if (l == "google") return ProviderLogo::google;
    if (l == "github") return ProviderLogo::gitHub;
    if (l == "apple") return ProviderLogo::apple;
    return ProviderLogo::generic;
}

// Shared by the row and the popover header, which pass different sizes. The painter's state is
// saved and restored because both callers go on drawing with it. The font size is cut to whole
// pixels.
void AccountPreviewButton::paintAvatar(QPainter& p, const QRectF& r, const AccountSummary& a,
                                       double fontSize) {
    // The profile picture is loaded elsewhere; until then (and on failure) the initials show.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(Theme::Colors::accent().opacity(0.15)));
    p.drawEllipse(r);
    QFont f = Theme::Typography::body(QFont::DemiBold);
    f.setPixelSize(static_cast<int>(fontSize));
    p.setFont(f);
    p.setPen(toQColor(Theme::Colors::accent()));
    p.drawText(r, Qt::AlignCenter, QString::fromStdString(accountInitials(a.userName)));
    p.restore();
}

void AccountPreviewButton::paintRow(QPainter& p, const QRectF& r, const AccountSummary& a,
                                    bool hovered) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (hovered) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(Theme::Colors::subtleFill()));
        p.drawPath(painting::roundedRect(r, 8));
    }
    // In the preferred 220 by 40 row this leaves 204 by 32 points starting at (8, 4), just the
    // height of the avatar.
    const QRectF inner = r.adjusted(8, 4, -8, -4);
    paintAvatar(p, QRectF(inner.x(), inner.center().y() - 16, 32, 32), a, 12);
    QFont name = Theme::Typography::caption();
    name.setWeight(QFont::Medium);
    const double tx = inner.x() + 40;
    // The 18 points kept free on the right are the 10-point chevrons and a gap of 8. At the
    // preferred width the text runs from 48 to 194, so 146 points remain before a name or address
    // is elided.
    const double tw = inner.right() - 18 - tx;
    p.setFont(name);
    p.setPen(toQColor(Theme::Colors::textPrimary()));
    const QFontMetricsF nm(name);
    const QString nameText =
        nm.elidedText(QString::fromStdString(accountDisplayName(a.userName)), Qt::ElideRight, tw);
    if (a.userEmail) {
        QFont mail = Theme::Typography::body();
        mail.setPixelSize(11);
        const QFontMetricsF mm(mail);
        // Centres name and e-mail as one block, with 2 points between them: half the combined
        // height goes above the middle of the row.
        const double top = inner.center().y() - (nm.height() + 2 + mm.height()) / 2;
        p.drawText(QRectF(tx, top, tw, nm.height()), Qt::AlignLeft | Qt::AlignVCenter, nameText);
        p.setFont(mail);
        p.setPen(toQColor(Theme::Colors::textSecondary()));
        p.drawText(QRectF(tx, top + nm.height() + 2, tw, mm.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   mm.elidedText(QString::fromStdString(*a.userEmail), Qt::ElideRight, tw));
    } else {
        p.drawText(QRectF(tx, inner.y(), tw, inner.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   nameText);
    }
    // The up-and-down chevron.
    const QColor chevron = toQColor(Theme::Colors::textTertiary());
    // The two chevrons share one 10-point column and meet at the row's vertical centre, each in a
    // box 8 points high.
    paintNucleoIcon(p, core::NucleoIcon::chevronUp, chevron,
                    QRectF(inner.right() - 10, inner.center().y() - 8, 10, 8), 7);
    paintNucleoIcon(p, core::NucleoIcon::chevronDown, chevron,
                    QRectF(inner.right() - 10, inner.center().y(), 10, 8), 7);
    p.restore();
}

AccountPreviewButton::AccountPreviewButton(AccountSummary account, AccountActions actions,
                                           std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent),
      account_(std::move(account)),
      actions_(std::move(actions)),
      clock_(std::move(clock)) {
    setAttribute(Qt::WA_Hover);
    setAccessibleName(QString::fromStdString(accountAccessibleName(account_)));
}

// The accessible name is derived from the account and has to be set again with it. A popover that
// is already open keeps the account it was built with; the next opening shows the new one.
void AccountPreviewButton::setAccount(AccountSummary account) {
    account_ = std::move(account);
    setAccessibleName(QString::fromStdString(accountAccessibleName(account_)));
    update();
}

// A popover hides itself without clearing popover_, so a non-null pointer alone does not mean that
// it is on screen.
bool AccountPreviewButton::isShowingPopover() const {
    return popover_ != nullptr && popover_->isVisible();
}

QSize AccountPreviewButton::sizeHint() const {
    return {220, 40};
}

void AccountPreviewButton::openPopover() {
    // The previous popover may still exist hidden, so it is deleted before being replaced;
    // deleting null on the first opening does nothing. Building a new one picks up the latest
    // account and the height its texts need.
    delete popover_;
    popover_ = new AccountPopoverContent(account_, actions_, clock_, this);
    // Above the row, or below it where only there the whole menu is on the display.
    const QRect row(mapToGlobal(QPoint(0, 0)), size());
    // The size is already final here because the popover's constructor fixes it, so it can be
    // placed before it is shown and does not jump.
    popover_->move(screen_placement::besideAnchor(popover_->size(), row,
                                                  screen_placement::availableAreaAt(row.center()),
                                                  4)
                       .topLeft());
    popover_->show();
}

void AccountPreviewButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintRow(p, QRectF(rect()), account_, hovered_);
}

void AccountPreviewButton::mouseReleaseEvent(QMouseEvent* e) {
    // A press that is dragged off the row and released outside it does not open the popover.
    if (rect().contains(e->position().toPoint())) openPopover();
}

void AccountPreviewButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void AccountPreviewButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

// Qt::Popup makes this a window of its own that closes on a click outside, while the parent still
// owns it and deletes it with itself.
AccountPopoverContent::AccountPopoverContent(const AccountSummary& account, AccountActions actions,
                                             std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QFrame(parent, Qt::Popup),
      account_(account),
      actions_(std::move(actions)),
      clock_(std::move(clock)) {
    // The base height holds one line per text, with 20 points more when there is a provider line.
    // The surplus of wrapped texts is rounded up so that a fraction of a point is not lost.
    setFixedSize(int(kPopoverWidth),
                 (account_.primaryProvider ? 150 : 130) + int(std::ceil(popoverExtraHeight(account_))));
    setAccessibleName(QString::fromStdString(accountAccessibleName(account_)));
}

// The popover is only hidden, not deleted; the button deletes it at the next opening.
void AccountPopoverContent::clickOpenDashboard() {
    if (actions_.openDashboard) actions_.openDashboard();
    hide();
}

void AccountPopoverContent::clickSignOut() {
    if (signingOut_) return;  // the row is disabled while signing out
    // Set before the action runs, so a second click finds the flag and returns without signing out
    // twice. The repaint swaps the row's icon for the progress arc.
    signingOut_ = true;
    update();
    if (actions_.signOut) actions_.signOut();
    QPointer<AccountPopoverContent> self(this);
    // The popover stays for 0.3 seconds so the arc can be seen. It closes after that time whether
    // or not the sign-out has finished, as nothing here waits for a result.
    closeTimer_ = clock_->schedule(clock_->now() + rt::seconds(0.3), [self] {
        // Queued to the popover's own thread, because widgets may only be touched there and the
        // clock's callback need not run on it. The pointer is checked again inside, since the
        // button may have deleted the popover in the meantime.
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (!self) return;
                self->signingOut_ = false;
                self->hide();
            },
            Qt::QueuedConnection);
    });
}

void AccountPopoverContent::paintContent(QPainter& p, const QRectF& r, const AccountSummary& a,
                                         bool signingOut) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(toQColor(Theme::Materials::regular()));
    p.drawPath(painting::roundedRect(r, 10));
    const QRectF header = r.adjusted(12, 12, -12, 0);
    AccountPreviewButton::paintAvatar(p, QRectF(header.x(), header.y(), 40, 40), a, 14);
    // y runs down the header: each text is drawn at it and then moves it by its wrapped height and
    // 4 points. Longer texts push the later ones down by the amount popoverExtraHeight added to
    // the window.
    double y = header.y();
    const double tx = r.x() + kPopoverTextLeft, tw = kPopoverTextWidth;
    p.setPen(toQColor(Theme::Colors::textPrimary()));
    const WrappedText name(QString::fromStdString(accountDisplayName(a.userName)), popoverNameFont(), tw);
    name.draw(p, QPointF(tx, y));
    y += name.height() + 4;
    if (a.userEmail) {
        p.setPen(toQColor(Theme::Colors::textSecondary()));
        const WrappedText email(QString::fromStdString(*a.userEmail), Theme::Typography::caption(), tw);
        email.draw(p, QPointF(tx, y));
        y += email.height() + 4;
    }
    if (a.primaryProvider) {
        y += 2;
        const QRectF logo(tx, y, 14, 14);
        // Google's mark is four shapes with a colour each, while the GitHub and Apple marks are
        // one shape in the text colour, which follows the appearance.
        switch (providerLogo(*a.primaryProvider)) {
            case ProviderLogo::google:
                for (int k = 0; k < 4; ++k) {
                    p.setBrush(toQColor(core::SocialIcons::googleColor(k)));
                    p.drawPath(toPainterPath(core::SocialIcons::googlePathShape(k, 14, 14),
                                             logo.topLeft()));
                }
                break;
            case ProviderLogo::gitHub:
                p.setBrush(toQColor(Theme::Colors::textPrimary()));
                p.drawPath(toPainterPath(core::SocialIcons::gitHubLogo(14, 14), logo.topLeft()));
                break;
            case ProviderLogo::apple:
                p.setBrush(toQColor(Theme::Colors::textPrimary()));
                // The shape is 11 points wide in a 14-point box, so 1.5 on the left centres it.
                p.drawPath(toPainterPath(core::SocialIcons::appleShape(11, 14),
                                         logo.topLeft() + QPointF(1.5, 0)));
                break;
            case ProviderLogo::generic:
                paintNucleoIcon(p, core::NucleoIcon::circleUser,
                                toQColor(Theme::Colors::textSecondary()), logo, 14);
                break;
        }
        p.setPen(toQColor(Theme::Colors::textSecondary()));
        const QFont font = popoverProviderFont();
        const WrappedText provider(providerLine(*a.primaryProvider), font, tw - 20);
        // The first line centred on the logo, as the one line was.
        provider.draw(p, QPointF(tx + 20, y + 7 - QFontMetricsF(font).height() / 2));
    }
    // The lower part is measured from the bottom, so it stays put however far the texts wrap. It
    // takes 72 points: in a popover 150 high the divider is at 78 and the rows start at 86 and
    // 116.
    const double dividerY = r.bottom() - 8 - 2 * 28 - 8;
    p.fillRect(QRectF(r.x(), dividerY, r.width(), 1), toQColor(Theme::Colors::separator()));
    // Draws one 28-point row. A loading row keeps its title and colour, and only the icon gives
    // way to the arc.
    auto row = [&](double top, core::NucleoIcon icon, const QString& title, bool destructive,
                   bool loading) {
        const QRectF rr(r.x() + 8, top, r.width() - 16, 28);
        const QColor fg =
            destructive ? toQColor(Theme::System::red()) : toQColor(Theme::Colors::textPrimary());
        if (loading) {
            p.setPen(
                QPen(toQColor(Theme::Colors::textSecondary()), 1.3, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            // drawArc counts in sixteenths of a degree, so this is three quarters of a circle. The
            // start angle is fixed, so the arc stands still.
            p.drawArc(QRectF(rr.x() + 10, rr.center().y() - 5, 10, 10), 0, 270 * 16);
        } else {
            paintNucleoIcon(p, icon, destructive ? fg : toQColor(Theme::Colors::textSecondary()),
                            QRectF(rr.x() + 8, rr.center().y() - 8, 16, 16), 13);
        }
        p.setFont(Theme::Typography::caption());
        p.setPen(fg);
        p.drawText(rr.adjusted(32, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
    };
    row(dividerY + 8, core::NucleoIcon::externalLink, QStringLiteral("Open Dashboard"), false,
        false);
    // The step of 30 is the row height of 28 and a gap of 2.
    row(dividerY + 8 + 30, core::NucleoIcon::arrowRight, QStringLiteral("Sign Out"), true,
        signingOut);
    p.restore();
}

void AccountPopoverContent::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintContent(p, QRectF(rect()), account_, signingOut_);
}

// Repeats the geometry of paintContent from the widget's height. With a height of 150, "Open
// Dashboard" takes y from 86 up to 114 and "Sign Out" from 116 up to 144; the gap between them and
// the header react to nothing.
void AccountPopoverContent::mouseReleaseEvent(QMouseEvent* e) {
    const double dividerY = height() - 8 - 2 * 28 - 8;
    const double y = e->position().y();
    if (y >= dividerY + 8 && y < dividerY + 36) {
        clickOpenDashboard();
    } else if (y >= dividerY + 38 && y < dividerY + 66) {
        clickSignOut();
    }
}

}  // namespace velto
