/*
 * Builds the account settings as two stacked cards, one for signing in and one for cloud sync. The
 * constructor makes the widgets once and keeps pointers to those that change later. Button clicks
 * just send actions to the settings feature; what the user sees changes when render receives the
 * next state. Widgets made without a parent get one when a layout takes them.
 */
#include "Velto/Windows/Settings/AccountPage.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/Settings/WrappedLabel.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Support/CalendarEnvironment.h"

namespace velto {

// The kind decides which field is read: progress, itemCount or message. Progress is a fraction and
// the cast cuts it rather than rounds, so 0.427 reads 42% and 0.999 reads 99%; 100% appears once
// progress reaches 1.
std::string syncStatusLine(const HistorySyncState& state) {
    using Kind = HistorySyncState::Kind;
    switch (state.kind) {
        case Kind::syncing:
            return "Syncing... " + std::to_string(static_cast<long long>(state.progress * 100)) + "%";
        case Kind::success:
            return "Synced " + std::to_string(state.itemCount) + " items";
        case Kind::error:
            return "Error: " + state.message;
        case Kind::idle:
            break;
    }
    return "Auto-syncs every 15 minutes";
}

namespace {

QFrame* card(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    return frame;
}

// Returns the subtitle label, not the heading, so that a caller can rewrite it: the sync card
// starts it empty and render fills it.
QLabel* titled(QVBoxLayout* into, const QString& title, const QString& subtitle) {
    auto* heading = new QLabel(title);
    heading->setFont(Theme::Typography::title3());
    into->addWidget(heading);
    auto* line = new QLabel(subtitle);
    line->setTextFormat(Qt::PlainText);  // the sync status can carry the server's error
    wrapWithinGivenWidth(line);
    line->setFont(Theme::Typography::callout());
    into->addWidget(line);
    return line;
}

// The returned value label starts empty for render to fill. Its object name is the visible label,
// so rewording a label also changes the name the widget is found by.
QLabel* valueRow(QVBoxLayout* into, const QString& label) {
    auto* row = new QHBoxLayout;
    auto* name = new QLabel(label);
    name->setFont(Theme::Typography::callout());
    row->addWidget(name);
    row->addStretch();
    auto* value = new QLabel;
    value->setObjectName(label);
    value->setFont(Theme::Typography::callout());
    row->addWidget(value);
    into->addLayout(row);
    return value;
}

}  // namespace

AccountPage::AccountPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                         QWidget* parent)
    : SettingsPage(router, environment, parent) {
    cards_ = new QStackedWidget;
    // As tall as its content: the page's spare height stays below the card, not inside it.
    cards_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    column().addWidget(cards_);

    signIn_ = card(cards_);
    auto* in = new QVBoxLayout(signIn_);
    in->setSpacing(12);
    titled(in, QStringLiteral("Sign In"), QStringLiteral("Sign in to access cloud features and sync"));
    google_ = new QPushButton(QStringLiteral("Sign in with Google"));
    google_->setObjectName(google_->text());
    google_->setMinimumHeight(38);
    connect(google_, &QPushButton::clicked, this, [this] { send(SettingsFeature::signInWithGoogle{}); });
    in->addWidget(google_);
    gitHub_ = new QPushButton(QStringLiteral("Sign in with GitHub"));
    gitHub_->setObjectName(gitHub_->text());
    gitHub_->setMinimumHeight(38);
    connect(gitHub_, &QPushButton::clicked, this, [this] { send(SettingsFeature::signInWithGitHub{}); });
    in->addWidget(gitHub_);
    // A sign-in left in the browser can be given up here, or replaced by clicking a provider
    // again: the buttons stay enabled while it waits.
    waiting_ = new QWidget;
    // The label and Cancel share one container so that render shows or hides them with a single
    // call.
    auto* waitingRow = new QHBoxLayout(waiting_);
    waitingRow->setContentsMargins(0, 0, 0, 0);
    waitingRow->addStretch();
    authenticating_ = caption(QStringLiteral("Authenticating..."));
    authenticating_->setObjectName(QStringLiteral("authenticating"));
    waitingRow->addWidget(authenticating_);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelSignIn"));
    connect(cancel, &QPushButton::clicked, this, [this] { send(SettingsFeature::cancelSignIn{}); });
    waitingRow->addWidget(cancel);
    waitingRow->addStretch();
    in->addWidget(waiting_);
    error_ = errorLabel();
    in->addWidget(error_);
    // Added to the stack first, so this card is in front until render picks one.
    cards_->addWidget(signIn_);

    sync_ = card(cards_);
    auto* out = new QVBoxLayout(sync_);
    out->setSpacing(12);
    status_ = titled(out, QStringLiteral("Cloud Sync"), QString());
    status_->setObjectName(QStringLiteral("status"));
    lastSynced_ = valueRow(out, QStringLiteral("Last synced"));
    pending_ = valueRow(out, QStringLiteral("Pending items"));
    syncNow_ = new QPushButton(QStringLiteral("Sync Now"));
    syncNow_->setObjectName(QStringLiteral("sync"));
    connect(syncNow_, &QPushButton::clicked, this, [this] { send(SettingsFeature::triggerSync{}); });
    out->addWidget(syncNow_, 0, Qt::AlignLeft);
    out->addWidget(caption(
        QStringLiteral("Only metadata syncs to cloud. Your transcription text stays on device.")));
    cards_->addWidget(sync_);
}

// Writes both cards on each call, the hidden one too, so the sync card is already up to date when
// a sign-in brings it forward.
void AccountPage::render(const SettingsFeature::State& s) {
    cards_->setCurrentWidget(s.isAuthenticated ? sync_ : signIn_);
    waiting_->setVisible(s.isAuthLoading);
    showError(error_, errorFor(SettingsErrorOrigin::account));

    status_->setText(QString::fromStdString(syncStatusLine(s.syncState)));
    lastSynced_->setText(
        s.lastSyncDate
            ? QString::fromStdString(core::abbreviatedDateTimeString(
                  *s.lastSyncDate, core::currentCalendarEnvironment()))
            : QStringLiteral("Never"));
    pending_->setText(QString::number(s.pendingCount));
    // Changes the text colour in a copy of the palette and sets it back: a count of 0 gets the
    // normal colour, 1 or more gets orange.
    QPalette palette = pending_->palette();
    palette.setColor(QPalette::WindowText, s.pendingCount < 1 ? toQColor(Theme::Colors::textPrimary())
                                                              : toQColor(Theme::System::orange()));
    pending_->setPalette(palette);
    // While a sync runs the button is disabled, so a click cannot send a second triggerSync.
    // Success, error and idle enable it again, which lets the user retry after a failure.
    const bool syncing = s.syncState.kind == HistorySyncState::Kind::syncing;
    syncNow_->setText(syncing ? QStringLiteral("Syncing...") : QStringLiteral("Sync Now"));
    syncNow_->setEnabled(!syncing);
}

}  // namespace velto
