/*
 * Builds the pages of the onboarding flow, from the welcome to the closing summary, out of small
 * helpers for labels, buttons and stacks. makeStepView picks the page for a step; its buttons send
 * Feature actions, and render() turns the resulting State into texts, colours and visible parts.
 * Constructors leave greetings empty and alternative blocks undecided, so a page needs a render()
 * before it looks right. What State does not hold, such as whether the user has already pressed a
 * request button, lives in the page and goes with it. Delayed moves share the single timer of
 * OnboardingStepView, so a page has at most one pending.
 */
#include "Velto/Windows/Onboarding/OnboardingSteps.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <tuple>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/DesignSystem/VeltoButton.h"
#include "Velto/Windows/Onboarding/OnboardingText.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "runtime/MainExecutor.h"

namespace velto {

using Feature = OnboardingFeature;
using State = Feature::State;
using Step = Feature::OnboardingStep;
using VB = VeltoButton;
using Size = VeltoButtonSize;
using Variant = VeltoButtonVariant;

// Makes a label without a parent, so the caller has to put it in a layout, which then owns it.
// Plain text format keeps user names and error messages that contain markup characters from being
// read as rich text.
QLabel* onboardingLabel(const QString& text, const QFont& font, core::DynamicColor color,
                        bool centred) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    // The colour is worked out inside the function, not once beforehand, so running it again picks
    // up the token's colour at that time. HexArgb keeps the alpha, which a plain "#rrggbb" would
    // drop from translucent label colours.
    setTokenStyleSheet(label, [color] {
        return QString("QLabel { color: %1; }").arg(toQColor(color).name(QColor::HexArgb));
    });
    // Centred labels also wrap, and wrapping is what gives a label a height that depends on its
    // width. stack() relies on that to tell text apart from fixed-size children.
    if (centred) {
        label->setAlignment(Qt::AlignHCenter);
        label->setWordWrap(true);
    }
    return label;
}

// The order of the tests sets the priority: a running trial hides an earlier error or peak, and an
// error hides a peak. With no trial, error or peak the result is empty, which the microphone page
// takes as the sign to hide the caption.
QString microphoneTestCaption(const State& s) {
    if (s.isTestingMicrophone) return "Listening... say something.";
    if (s.microphoneTestError)
        return "The microphone could not be opened: " +
               QString::fromStdString(*s.microphoneTestError);
    if (!s.microphoneTestPeak) return {};
    // A peak exactly at microphoneSoundLevel counts as sound. A peak of 0 is still a finished
    // trial and gets the "No sound" text, unlike a missing peak, which gives no text.
    if (*s.microphoneTestPeak >= Feature::microphoneSoundLevel)
        return "Sound arrives from your microphone.";
    return "No sound arrived. Check that the microphone is on and not muted.";
}

// An empty name is treated like a missing one, so the greeting never reads "Welcome, !".
QString signedInGreeting(const std::optional<std::string>& userName) {
    if (userName && !userName->empty())
        return "Welcome, " + QString::fromStdString(*userName) + "!";
    return "You're signed in!";
}

namespace {

// Shows `fresh` where `current` stands in its parent's layout, and deletes `current`.
template <class W>
void replaceShown(W*& current, W* fresh) {
    // replaceWidget hands back the old layout item, which the caller must delete; that does not
    // delete the widget itself, so it goes separately on the next line. `current` must already sit
    // in a parent that has a layout. As `current` is a reference, the page's own pointer moves to
    // the new widget and does not dangle.
    delete current->parentWidget()->layout()->replaceWidget(current, fresh);
    delete current;
    current = fresh;
}

// Collects the options of a VeltoButton, which the caller then places in a layout. `action` is
// moved into the button, so whatever it captures has to live as long as the button can be pressed.
VB* button(const QString& title, Size size, Variant variant, std::function<void()> action,
           bool fullWidth = false, std::optional<core::NucleoIcon> icon = std::nullopt) {
    VB::Options o;
    o.size = size;
    o.variant = variant;
    o.icon = icon;
    o.fullWidth = fullWidth;
    auto* b = new VB(title, o, std::move(action));
    // The option alone does not change how a layout treats the button, so the size policy lets it
    // stretch sideways while its height stays at the size hint.
    if (fullWidth) b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return b;
}

// Installs the layout on `owner`, which must not have one yet, since Qt refuses a second. Margins
// are set to zero because the style's defaults would otherwise add up through nested columns;
// callers that want margins set them afterwards.
QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* c = new QVBoxLayout(owner);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(spacing);
    return c;
}

QHBoxLayout* line(QWidget* owner, int spacing) {
    auto* r = new QHBoxLayout(owner);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(spacing);
    return r;
}

// Children must be complete when passed in, as the choice between full width and centring is made
// once, here. The result has no parent until a layout takes it.
QWidget* stack(int spacing, std::initializer_list<QWidget*> children) {
    auto* w = new QWidget;
    auto* c = column(w, spacing);
    // Texts, and stacks holding texts, take the whole width and centre their lines: a wrapped
    // text gets the height of its lines at the width it is given.
    for (QWidget* child : children) {
        // On the welcome page the icon view fails both tests and is centred at its own size, while
        // the title, a QLabel, gets the full width. A nested stack of wrapping labels passes the
        // second test, because a widget reports the height-for-width of its layout.
        if (qobject_cast<QLabel*>(child) || child->hasHeightForWidth())
            c->addWidget(child);
        else
            c->addWidget(child, 0, Qt::AlignHCenter);
    }
    return w;
}

QLabel* title(const QString& text) {
    return onboardingLabel(text, Theme::Typography::largeTitle(), Theme::System::label(), true);
}
QLabel* explanation(const QString& text) {
    auto* l = onboardingLabel(text, Theme::Typography::body(), Theme::System::secondaryLabel(),
                              true);
    // The side margins make explanations wrap earlier than the title above them, which runs the
    // full width.
    l->setContentsMargins(16, 0, 16, 0);
    return l;
}
QLabel* caption(const QString& text, core::DynamicColor color = Theme::System::secondaryLabel()) {
    return onboardingLabel(text, Theme::Typography::caption(), color, true);
}

// The spinner row and the error line the two sign-in pages share.
struct SignInBlock {
    // Plain pointers into the page's widget tree: Qt's parents delete these widgets, and the block
    // itself deletes nothing. They are valid only while the page lives, which holds because the
    // page owns the block.
    SocialSignInButton* google;
    SocialSignInButton* gitHub;
    QWidget* loading;
    QLabel* error;
    QWidget* widget;

    // `send` is copied into both buttons, so the caller's function may go out of scope after
    // construction. `widget` starts as a child of the page, and the caller still has to add it to
    // a layout.
    SignInBlock(OnboardingStepView* page, std::function<void(Feature::Action)> send) {
        google = new SocialSignInButton(SocialSignInButton::Provider::google, "Sign in with Google",
                                        [send] { send(Feature::signInWithGoogle{}); });
        gitHub = new SocialSignInButton(SocialSignInButton::Provider::gitHub, "Sign in with GitHub",
                                        [send] { send(Feature::signInWithGitHub{}); });
        loading = new QWidget;
        auto* row = new QHBoxLayout(loading);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(new NucleoIconView(core::NucleoIcon::hourglass,
                                          Theme::System::secondaryLabel(), 12));
        row->addWidget(caption("Signing in..."));
        // Created empty; render() fills it and shows it only when there is an error. A long
        // message wraps, since caption() makes centred, wrapping labels.
        error = caption("", Theme::System::red());
        error->setContentsMargins(0, 8, 0, 0);
        widget = new QWidget(page);
        auto* c = column(widget, 8);
        c->addWidget(google);
        c->addWidget(gitHub);
        c->addWidget(loading, 0, Qt::AlignHCenter);
        c->addWidget(error);
    }
    // Safe to repeat with the same state, as it only sets values. While sign-in is loading both
    // buttons get the disabled look, whichever of them was pressed.
    void render(const State& s) {
        google->setDisabledLook(s.isAuthLoading);
        gitHub->setDisabledLook(s.isAuthLoading);
        loading->setVisible(s.isAuthLoading);
        error->setVisible(s.error.has_value());
        // Without an error the text is cleared as well as hidden, so an old message cannot flash
        // up before the next one is set.
        error->setText(QString::fromStdString(s.error.value_or("")));
    }
};

// ---- welcome ----

class WelcomeStep final : public OnboardingStepView {
public:
    // The two stretches share the spare height, so the choices float between the header at the top
    // and the note at the bottom.
    explicit WelcomeStep(OnboardingPageContext c) : OnboardingStepView(std::move(c)) {
        auto* col = column(this, 24);
        auto* header = stack(12, {new NucleoIconView(core::NucleoIcon::waveformLines,
                                                     Theme::Colors::accent(), 64),
                                  title("Welcome to Velto"),
                                  explanation("Professional transcription for Linux")});
        header->setContentsMargins(0, 16, 0, 0);
        col->addWidget(header);
        col->addStretch();
        // The local name hides the member function, hence the explicit this->. The lambda holds
        // only the page pointer; the widgets that keep copies of it are children of the page and
        // go with it.
        auto send = [this](Feature::Action a) { this->send(std::move(a)); };
        col->addWidget(new OnboardingOptionButton(
            core::NucleoIcon::bolt, Theme::Colors::accent(), "Get Started",
            "Free unlimited local transcription", [send] { send(Feature::nextStep{}); }));
        col->addWidget(caption("Or sign in for cloud features"));
        signIn_ = std::make_unique<SignInBlock>(this, send);
        col->addWidget(signIn_->widget);
        col->addStretch();
        col->addWidget(caption("You can change this later in Settings",
                               Theme::System::tertiaryLabel()));
    }
    // The sign-in block is the only part of this page that depends on the state.
    void render(const State& s) override { signIn_->render(s); }

private:
    std::unique_ptr<SignInBlock> signIn_;
};

// ---- sign-in success ----

class SuccessStep final : public OnboardingStepView {
public:
    explicit SuccessStep(OnboardingPageContext c) : OnboardingStepView(std::move(c)) {
        auto* col = column(this, 24);
        col->addStretch();
        badge_ = new IconBadge("checkmark.circle.fill", Theme::System::green(), 100, 64);
        // The badge starts as a bare circle, and appeared() brings the symbol in. Leaving out this
        // line would show the check mark before the page is on screen, with nothing left to spring
        // in.
        badge_->setSymbolShown(false);
        col->addWidget(badge_, 0, Qt::AlignHCenter);
        greeting_ = title("");
        col->addWidget(stack(8, {greeting_,
                                 explanation("Your transcriptions will sync across devices")}));
        col->addStretch();
        col->addWidget(button("Continue", Size::lg, Variant::primary,
                              [this] { send(Feature::nextStep{}); }, true));
    }
    void appeared() override { badge_->setSymbolShown(true); }
    // The greeting is built empty and gets its text here, falling back to the neutral sentence
    // when the account has no name.
    void render(const State& s) override { greeting_->setText(signedInGreeting(s.userName)); }

private:
    IconBadge* badge_;
    QLabel* greeting_;
};

// ---- microphone ----

class MicrophoneStep final : public OnboardingStepView {
public:
    // The page holds its three phases at once: asking for access, warning after a refusal, and
    // trying the microphone. Widgets are created a single time here and render() only shows or
    // hides them, so the click handlers stay valid throughout.
    explicit MicrophoneStep(OnboardingPageContext c) : OnboardingStepView(std::move(c)) {
        auto* col = column(this, 24);
        col->addWidget(backRow());
        col->addStretch();
        badge_ = new IconBadge("mic.fill", Theme::Colors::accent(), 80, 36);
        col->addWidget(badge_, 0, Qt::AlignHCenter);
        title_ = title("Capture your voice instantly");
        col->addWidget(stack(12, {title_, explanation("Speak naturally and watch your words "
                                                      "appear as text. Perfect for notes, "
                                                      "messages, and documents.")}));
        // The trial capture, once there is a microphone to try.
        trial_ = new QWidget;
        auto* t = column(trial_, 8);
        auto* trialRow = new QWidget;
        auto* tr = line(trialRow, 12);
        test_ = button("Test Microphone", Size::sm, Variant::secondary,
                       [this] { send(Feature::testMicrophone{}); });
        tr->addWidget(test_);
        meter_ = new MicrophoneLevelMeter;
        tr->addWidget(meter_, 0, Qt::AlignVCenter);
        t->addWidget(trialRow, 0, Qt::AlignHCenter);
        trialCaption_ = caption("");
        t->addWidget(trialCaption_);
        col->addWidget(trial_);
        col->addStretch();
        warning_ = new QWidget;
        auto* w = column(warning_, 8);
        auto* notice = new QWidget;
        auto* row = line(notice, 8);
        row->addWidget(new NucleoIconView(core::NucleoIcon::alertWarning,
                                          Theme::System::orange(), 14));
        // One line beside its mark: wrapped in the row it was cut to its first line.
        auto* required = caption("Voice recording is required for transcription");
        // caption() turns wrapping on for centred text, so it has to be switched off again here.
        required->setWordWrap(false);
        row->addWidget(required);
        w->addWidget(notice, 0, Qt::AlignHCenter);
        w->addWidget(button("Open System Settings", Size::sm, Variant::ghost,
                            [this] { send(Feature::openMicrophoneSettings{}); }),
                     0, Qt::AlignHCenter);
        col->addWidget(warning_);
        // The flag is set before the action is sent, so a render caused by the request already
        // knows that the user asked. The closing render is needed too: if permission was there
        // beforehand, the state may not change, yet the page must still react to the flag.
        enable_ = button("Enable Voice Recording", Size::lg, Variant::primary, [this] {
            hasRequested_ = true;
            send(Feature::requestMicrophonePermission{});
            render(state());
        }, true);
        col->addWidget(enable_);
        continue_ = new QWidget;
        auto* cc = column(continue_, 0);
        cc->setContentsMargins(0, 8, 0, 0);
        continueButton_ = button("Continue anyway", Size::sm, Variant::ghost,
                                 [this] { send(Feature::nextStep{}); });
        cc->addWidget(continueButton_, 0, Qt::AlignHCenter);
        col->addWidget(continue_);
    }
    // Asks for the current permission when the page comes up, since it may have been changed
    // outside the app.
    void appeared() override { send(Feature::checkMicrophonePermission{}); }
    void render(const State& s) override {
        const bool granted = s.hasMicrophonePermission;
        // A grant seen after the request, or one that was already there when the user asked:
        // either way the request succeeded, and the page says so rather than losing its button.
        if (granted && hasRequested_ && !showSuccess_) {
            showSuccess_ = true;
            // Leaves the success text up for one second before moving on. The Continue button is
            // hidden for that time, so it cannot send a second nextStep.
            after(rt::seconds(1.0), [this] { send(Feature::nextStep{}); });
        }
        badge_->set(showSuccess_ ? "checkmark.circle.fill" : "mic.fill",
                    showSuccess_ ? Theme::System::green() : Theme::Colors::accent());
        title_->setText(showSuccess_ ? "Voice recording enabled!" : "Capture your voice instantly");
        // A refusal is shown only after the user has asked; on arrival without permission the page
        // stays free of warnings.
        warning_->setVisible(hasRequested_ && !granted);
        // Three cases keep the button: not yet asked with or without a grant, and asked but
        // refused, where it serves to try again. Only asked and granted hides it.
        enable_->setVisible(!(hasRequested_ && granted));
        continue_->setVisible(!showSuccess_);
        // With permission already there on arrival the link reads plain "Continue"; without it,
        // "Continue anyway" tells the user something is being left out.
        continueButton_->setText(granted ? "Continue" : "Continue anyway");
        trial_->setVisible(granted && !showSuccess_);
        test_->setEnabled(!s.isTestingMicrophone);
        // During a trial the meter follows the live level; afterwards it rests on the peak, so the
        // bar agrees with the caption, which judges the same peak. With no trial so far it is 0
        // and the bar is empty.
        meter_->setLevel(s.isTestingMicrophone ? s.microphoneTestLevel
                                               : s.microphoneTestPeak.value_or(0.0));
        const QString said = microphoneTestCaption(s);
        trialCaption_->setText(said);
        // A hidden label takes no room in the layout, while an empty visible one would still cost
        // a line and the spacing.
        trialCaption_->setVisible(!said.isEmpty());
    }

private:
    QWidget* trial_;
    VB* test_;
    MicrophoneLevelMeter* meter_;
    QLabel* trialCaption_;
    // Both flags belong to this page object, not to State: leaving the step and building the page
    // anew starts with them cleared.
    bool hasRequested_ = false;
    bool showSuccess_ = false;
    IconBadge* badge_;
    QLabel* title_;
    QWidget* warning_;
    VB* enable_;
    QWidget* continue_;
    VB* continueButton_;
};

// ---- accessibility ----

class AccessibilityStep final : public OnboardingStepView {
public:
    // Unlike the microphone page, this one can be left freely: Continue is visible in all states,
    // and Skip goes away once access is granted.
    explicit AccessibilityStep(OnboardingPageContext c) : OnboardingStepView(std::move(c)) {
        auto* col = column(this, 24);
        col->addWidget(backRow());
        col->addStretch();
        badge_ = new IconBadge("sparkles", purple(), 80, 36);
        col->addWidget(badge_, 0, Qt::AlignHCenter);
        col->addWidget(stack(
            12, {title("Paste transcriptions automatically"),
                 explanation(u8text("When you finish recording, Velto can paste the text "
                                    "directly into whatever app you're using—emails, notes, "
                                    "messages, anywhere.")),
                 caption("This is optional. You can always copy manually.",
                         Theme::System::tertiaryLabel())}));
        col->addStretch();
        granted_ = new QWidget;
        auto* g = new QHBoxLayout(granted_);
        g->setContentsMargins(0, 8, 0, 8);
        g->setSpacing(8);
        g->addStretch();
        g->addWidget(new NucleoIconView(core::NucleoIcon::circleCheck, Theme::System::green(), 16));
        g->addWidget(onboardingLabel("Auto-paste enabled", Theme::Typography::body(),
                                     Theme::System::secondaryLabel()));
        g->addStretch();
        col->addWidget(granted_);
        restart_ = new QWidget;
        auto* r = column(restart_, 8);
        r->setContentsMargins(0, 8, 0, 8);
        r->addWidget(caption("After enabling Velto in System Settings, restart the app for "
                             "changes to take effect."));
        r->addWidget(button("Restart Velto", Size::md, Variant::primary, [this] { restart(); },
                            false, core::NucleoIcon::arrowRotateClockwise),
                     0, Qt::AlignHCenter);
        restartError_ = caption("", Theme::System::red());
        // Hidden until a restart fails; render() does not touch it, so a message once shown stays
        // through later renders.
        restartError_->hide();
        r->addWidget(restartError_);
        col->addWidget(restart_);
        enable_ = button("Enable Auto-Paste", Size::lg, Variant::primary, [this] { enable(); },
                         true);
        col->addWidget(enable_);
        auto* buttons = new QWidget;
        auto* b = new QHBoxLayout(buttons);
        b->setContentsMargins(0, 8, 0, 0);
        b->setSpacing(16);
        b->addStretch();
        skip_ = button("Skip for now", Size::sm, Variant::ghost,
                       [this] { send(Feature::skipAccessibility{}); });
        b->addWidget(skip_);
        b->addWidget(button("Continue", Size::sm, Variant::ghost,
                            [this] { send(Feature::nextStep{}); }));
        b->addStretch();
        col->addWidget(buttons);
        // The user grants access in another window, so coming back to Velto is the moment to check
        // again. Passing `this` as the context ends the connection with the page. The cast gives
        // null when the application object is not a QGuiApplication, and the page then simply has
        // no automatic check.
        if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            QObject::connect(app, &QGuiApplication::applicationStateChanged, this,
                             [this](Qt::ApplicationState s) {
                                 if (s == Qt::ApplicationActive)
                                     send(Feature::checkAccessibilityPermission{});
                             });
        }
    }

    void appeared() override {
        // The check goes out before state() is read, so a grant it reports straight away already
        // counts in the test below.
        send(Feature::checkAccessibilityPermission{});
        // Only an earlier attempt that is still without permission moves on by itself after half a
        // second. A first visit waits for the user, and a granted one stays to show "Auto-paste
        // enabled".
        if (!state().settings.accessibilityAttempted || state().hasAccessibilityPermission) return;
        after(rt::seconds(0.5), [this] { send(Feature::nextStep{}); });
    }

    void render(const State& s) override {
        const bool trusted = s.hasAccessibilityPermission;
        badge_->set(trusted ? "checkmark.circle.fill" : "sparkles",
                    trusted ? Theme::System::green() : purple());
        granted_->setVisible(trusted);
        // The restart row needs both a trip to the settings from this page and access still
        // missing. Once access arrives the row goes, whatever was pressed before.
        const bool restartShown = !trusted && hasOpenedSettings_;
        restart_->setVisible(restartShown);
        // The restart row and its error take room the fixed window does not have at the page's
        // usual spacing: the page closes up rather than squeezing its title and text.
        if (auto* col = qobject_cast<QVBoxLayout*>(layout())) col->setSpacing(restartShown ? 8 : 24);
        enable_->setVisible(!trusted);
        // After the first trip to the settings the same button repeats the request under the name
        // "Try Again".
        enable_->setText(hasOpenedSettings_ ? "Try Again" : "Enable Auto-Paste");
        skip_->setVisible(!trusted);
    }

private:
    static core::DynamicColor purple() {
        return core::DynamicColor({0.69, 0.32, 0.87, 1}, {0.75, 0.35, 0.95, 1});
    }
    // Requests first and opens the settings only if the state still shows no access afterwards, so
    // an immediate grant spares the user that trip. The final render is for hasOpenedSettings_,
    // which is the page's own and therefore changes nothing in State.
    void enable() {
        send(Feature::requestAccessibilityPermission{});
        if (!state().hasAccessibilityPermission) {
            hasOpenedSettings_ = true;
            send(Feature::openAccessibilitySettings{});
        }
        render(state());
    }
    // The new instance must be running (it takes the single-instance lock this one hands over)
    // before this one quits; otherwise Velto stays and says so. The answer may come after the
    // page went.
    void restart() {
        // Uses the page's single timer, so a restart pressed while the automatic move from
        // appeared() is pending replaces that move.
        after(rt::seconds(0.5), [this] {
            if (!context_.relaunch) return restartFailed();
            // The callback must not keep a bare `this`. QPointer turns null when the page is
            // deleted, and `quit` is copied out of the context so that a late success can still
            // end this instance without the page.
            context_.relaunch([page = QPointer(this), quit = context_.quit](bool running) {
                if (running) {
                    if (quit) quit();
                } else if (page) {
                    page->restartFailed();
                }
            });
        });
    }
    // The message lives inside the restart row, so it can be seen only while render() keeps that
    // row visible.
    void restartFailed() {
        restartError_->setText("Velto could not be restarted. Quit and open it again.");
        restartError_->show();
    }

    bool hasOpenedSettings_ = false;
    IconBadge* badge_;
    QWidget* granted_;
    QWidget* restart_;
    QLabel* restartError_;
    VB* enable_;
    VB* skip_;
};

// ---- shortcut ----

class ShortcutsStep final : public OnboardingStepView {
public:
    explicit ShortcutsStep(OnboardingPageContext c) : OnboardingStepView(std::move(c)) {
        // Tighter than the other pages: the keycaps and three rows need the height.
        auto* col = column(this, 12);
        col->addWidget(backRow());
        col->addStretch();
        col->addWidget(new IconBadge("keyboard", Theme::Colors::info(), 80, 36), 0,
                       Qt::AlignHCenter);
        col->addWidget(title("Start recording in a snap"));
        // The key display takes its keys at construction and offers no setter, which is why a
        // changed shortcut calls for a new widget in shortcutChanged().
        keys_ = new ShortcutKeyDisplay(shortcutKeys());
        col->addWidget(keys_, 0, Qt::AlignHCenter);
        auto* rows = new QWidget;
        auto* r = column(rows, 8);
        r->setContentsMargins(24, 0, 24, 0);
        r->addWidget(new ShortcutInstructionRow("1", "mic.fill",
                                                "Press the shortcut to start recording"));
        r->addWidget(new ShortcutInstructionRow("2", "stop.fill",
                                                "Press again to stop and transcribe"));
        r->addWidget(new ShortcutInstructionRow("3", "escape", "Press ESC to cancel anytime"));
        col->addWidget(rows);
        auto* footer = caption(u8text("Customize shortcuts anytime in Settings → General"),
                               Theme::System::tertiaryLabel());
        footer->setContentsMargins(0, 0, 0, 12);
        col->addWidget(footer);
        col->addWidget(button("Got it", Size::lg, Variant::primary,
                              [this] { send(Feature::nextStep{}); }, true));
    }
    // Nothing here depends on State; the shortcut reaches the page through shortcutChanged()
    // instead.
    void render(const State&) override {}
    void shortcutChanged() override { replaceShown(keys_, new ShortcutKeyDisplay(shortcutKeys())); }

private:
    ShortcutKeyDisplay* keys_;
};

// ---- model ----

class ModelSelectionButton final : public QAbstractButton {
public:
    ModelSelectionButton(QString title, QString subtitle, std::string_view icon,
                         core::DynamicColor iconColor, std::optional<QString> badge,
                         std::function<void()> action)
        : title_(std::move(title)),
          subtitle_(std::move(subtitle)),
          icon_(icon),
          iconColor_(iconColor),
          badge_(std::move(badge)) {
        // paintEvent() draws title_ itself; the button's own text is what assistive technology
        // reads as its name.
        setText(title_);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMinimumHeight(64);
        setCursor(Qt::PointingHandCursor);
        // Checked while chosen, so a screen reader says which one is; only the owner changes it.
        setCheckable(true);
        // A click only reports the choice. The card does not mark itself, and the mark moves when
        // ModelStep::render() sees the new model id.
        QObject::connect(this, &QAbstractButton::clicked, this,
                         [action = std::move(action)] { action(); });
    }
    // Keeps the painted selection and the button's checked state equal; changing only one would
    // make the screen and the screen reader disagree.
    void setSelected(bool selected) {
        selected_ = selected;
        setChecked(selected);
        update();
    }
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override { return {380, 68}; }

protected:
    // By default a click on a checkable button flips its checked state. Doing nothing here leaves
    // setSelected() as the one place that changes it, so clicking the chosen card does not uncheck
    // it.
    void nextCheckState() override {}
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Hovered cards grow by 2 %: drawn as the rest inset by 1 % on each side.
        const double inset = hovered_ ? 0.0 : 0.01;
        // At 380 by 68 the resting card is inset by 3.8 at the sides and 0.68 above and below,
        // which gives 372.4 by 66.64; hovered it fills the whole widget. Painting inside a fixed
        // size means hovering never moves the layout.
        QRectF r = QRectF(rect()).adjusted(width() * inset, height() * inset, -width() * inset,
                                           -height() * inset);
        const auto shape = painting::roundedRect(r, 12);
        p.fillPath(shape, toQColor(Theme::Materials::ultraThin()));
        if (selected_) p.fillPath(shape, toQColor(Theme::Colors::accent().opacity(0.1)));
        painting::strokeInside(p, r, 12,
                               selected_ ? toQColor(Theme::Colors::accent())
                                         : toQColor(onboardingHairline(0.1)),
                               selected_ ? 1.5 : 0.5);
        // The rest is placed from this content box. For a hovered 380 by 68 card it spans 12 to
        // 368 across and 12 to 56 down, so the 44-wide circle fills its height exactly and the
        // text starts at 56 + 12 = 68.
        const QRectF c = r.adjusted(12, 12, -12, -12);
        const QRectF circle(c.left(), c.center().y() - 22, 44, 44);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(iconColor_.opacity(0.15)));
        p.drawEllipse(circle);
        paintNucleoIcon(p, symbolIcon(icon_), toQColor(iconColor_), circle, 20);
        const QFont titleFont = Theme::Typography::system(16, QFont::DemiBold);
        p.setFont(titleFont);
        p.setPen(toQColor(Theme::System::label()));
        const double x = circle.right() + 12;
        // Title and subtitle meet at the middle line: the title sits on the bottom of the upper
        // half, the subtitle hangs from 2 below the centre. Changing the card height keeps the
        // pair together.
        const QRectF titleRect(x, c.top(), c.width(), c.height() / 2);
        p.drawText(titleRect, Qt::AlignLeft | Qt::AlignBottom, title_);
        if (badge_) {
            // The pill follows the measured title with a gap of 4, and its width is the badge text
            // plus 6 on each side. Both measurements must use the fonts the texts are drawn with,
            // or the pill would overlap the title.
            const double bx = x + QFontMetrics(titleFont).horizontalAdvance(title_) + 4;
            const QFont badgeFont = Theme::Typography::system(10, QFont::DemiBold);
            const double bw = QFontMetrics(badgeFont).horizontalAdvance(*badge_) + 12;
            const QRectF pill(bx, titleRect.bottom() - 16, bw, 15);
            p.fillPath(painting::capsule(pill), toQColor(Theme::System::green()));
            p.setFont(badgeFont);
            p.setPen(Qt::white);
            p.drawText(pill, Qt::AlignCenter, *badge_);
        }
        p.setFont(Theme::Typography::caption());
        p.setPen(toQColor(Theme::System::secondaryLabel()));
        // The width leaves room for the mark at the right edge. In the 356-wide content box the
        // subtitle may run from 68 to 324, while the mark begins at 346.
        p.drawText(QRectF(x, c.center().y() + 2, c.width() - 100, c.height() / 2),
                   Qt::AlignLeft | Qt::AlignTop, subtitle_);
        const QRectF mark(c.right() - 22, c.center().y() - 11, 22, 22);
        painting::strokeInside(p, mark, 11,
                               selected_ ? toQColor(Theme::Colors::accent())
                                         : toQColor(Theme::System::secondaryLabel().opacity(0.3)),
                               2);
        if (selected_) {
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(Theme::Colors::accent()));
            // The two sevens are radii, so the dot is 14 across, centred in the 22-wide ring with
            // 4 left on each side.
            p.drawEllipse(mark.center(), 7, 7);
        }
    }
    void enterEvent(QEnterEvent*) override {
        hovered_ = true;
        update();
    }
    void leaveEvent(QEvent*) override {
        hovered_ = false;
        update();
    }

private:
    QString title_, subtitle_;
    // A view that does not own its characters, so callers have to pass text that outlives the
    // button; the string literals used by ModelStep do.
    std::string_view icon_;
    core::DynamicColor iconColor_;
    std::optional<QString> badge_;
    bool selected_ = false;
    bool hovered_ = false;
};

class ModelStep final : public OnboardingStepView {
public:
    // One constant serves both the action the card sends and the comparison in render(), so the
    // card that was clicked is the one that gets marked.
    static inline const std::string cloudID = core::TranscriptionModelID::cloud("q7-ultra");

    explicit ModelStep(OnboardingPageContext c) : OnboardingStepView(std::move(c)) {
        auto* col = column(this, 16);
        col->addWidget(backRow());
        col->addStretch();
        col->addWidget(new IconBadge("waveform", Theme::System::orange(), 80, 36), 0,
                       Qt::AlignHCenter);
        col->addWidget(stack(12, {title("Choose your transcription model"),
                                  explanation("Start with our fast, private local model. You "
                                              "can switch to cloud models later for better "
                                              "accuracy.")}));
        local_ = new ModelSelectionButton("Parakeet V2", "Free, private, works offline", "cpu",
                                          Theme::System::green(), QString("Recommended"), [this] {
                                              send(Feature::selectModel{std::string(
                                                  core::TranscriptionModelID::defaultLocalID)});
                                          });
        cloud_ = new ModelSelectionButton("V7 Erozi", "Fast and accurate, in the cloud", "cloud",
                                          Theme::Colors::accent(), std::nullopt,
                                          [this] { send(Feature::selectModel{cloudID}); });
        auto* cards = new QWidget;
        auto* k = column(cards, 12);
        k->setContentsMargins(16, 0, 16, 0);
        k->addWidget(local_);
        k->addWidget(cloud_);
        col->addWidget(cards);
        col->addStretch();
        col->addWidget(caption(u8text("You can change this anytime in Settings → Models"),
                               Theme::System::tertiaryLabel()));
        col->addWidget(button("Continue", Size::lg, Variant::primary,
                              [this] { send(Feature::nextStep{}); }, true));
    }
    // The marks come from the settings alone. If the selected id is neither of these two models,
    // both cards stay unmarked and Continue still works.
    void render(const State& s) override {
        const std::string id = s.settings.selectedModelId;
        local_->setSelected(id == core::TranscriptionModelID::defaultLocalID);
        cloud_->setSelected(id == cloudID);
    }

private:
    ModelSelectionButton* local_;
    ModelSelectionButton* cloud_;
};

// ---- account ----

class AccountStep final : public OnboardingStepView {
public:
    // Builds the signed-in and the signed-out view side by side, and render() shows one of them.
    // Signing in while the page is open therefore only swaps visibility.
    explicit AccountStep(OnboardingPageContext c) : OnboardingStepView(std::move(c)) {
        auto* col = column(this, 24);
        col->addWidget(backRow());
        col->addStretch();
        greeting_ = title("");
        signedIn_ = stack(16, {new IconBadge("checkmark.circle.fill", Theme::System::green(), 80,
                                             44),
                               stack(8, {greeting_, explanation("Your transcriptions will sync "
                                                                "across devices")})});
        col->addWidget(signedIn_);
        auto send = [this](Feature::Action a) { this->send(std::move(a)); };
        signInBlock_ = std::make_unique<SignInBlock>(this, send);
        signIn_ = stack(24, {new IconBadge("person.crop.circle", Theme::Colors::accent(), 80, 36),
                             stack(12, {title("Sign in for cloud features"),
                                        explanation("Sync transcriptions across devices, access "
                                                    "cloud models, and backup your history.")})});
        // The block is added after stack() has run, without an alignment, so its buttons stretch
        // to the full width instead of being centred. Adding it to this layout also moves it from
        // the page into signIn_, so it hides together with that view.
        signIn_->layout()->addWidget(signInBlock_->widget);
        col->addWidget(signIn_);
        col->addStretch();
        continue_ = button("Continue", Size::lg, Variant::primary,
                           [this] { this->send(Feature::nextStep{}); }, true);
        col->addWidget(continue_);
        skip_ = stack(8, {button("Skip for now", Size::sm, Variant::ghost,
                                 [this] { this->send(Feature::skipSignIn{}); }),
                          caption("You can sign in anytime in Settings",
                                  Theme::System::tertiaryLabel())});
        col->addWidget(skip_);
    }
    void render(const State& s) override {
        // One flag drives four widgets in opposite pairs: Continue appears only when signed in,
        // Skip only when not, so there is exactly one way forward.
        const bool in = s.settings.didSignIn;
        signedIn_->setVisible(in);
        signIn_->setVisible(!in);
        continue_->setVisible(in);
        skip_->setVisible(!in);
        greeting_->setText(signedInGreeting(s.userName));
        // Rendered even while hidden, so the block is up to date if the page switches back to it.
        signInBlock_->render(s);
    }

private:
    QLabel* greeting_;
    QWidget* signedIn_;
    QWidget* signIn_;
    std::unique_ptr<SignInBlock> signInBlock_;
    VB* continue_;
    QWidget* skip_;
};

// ---- ready ----

class ReadyStep final : public OnboardingStepView {
public:
    ReadyStep(OnboardingPageContext c, std::function<void()> onComplete)
        : OnboardingStepView(std::move(c)), onComplete_(std::move(onComplete)) {
        col_ = column(this, 24);
        col_->addStretch();
        seal_ = new IconBadge("checkmark.seal.fill", Theme::System::green(), 100, 56);
        seal_->setSymbolShown(false);
        col_->addWidget(seal_, 0, Qt::AlignHCenter);
        col_->addWidget(title("You're all set!"));
        // Remembers where the summary belongs before the widgets after it are added. The stretch,
        // the seal and the title are items 0, 1 and 2, so this is 3 and the summary later lands
        // between the title and the reminder. Adding anything above the title needs no change
        // here.
        summaryAt_ = col_->count();
        auto* reminder = new QWidget;
        auto* r = new QHBoxLayout(reminder);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(4);
        r->addWidget(onboardingLabel("Press", Theme::Typography::body(),
                                     Theme::System::secondaryLabel()));
        badge_ = new ShortcutBadge(badgeKeys());
        r->addWidget(badge_);
        r->addWidget(onboardingLabel("to start your first recording", Theme::Typography::body(),
                                     Theme::System::secondaryLabel()));
        col_->addWidget(reminder, 0, Qt::AlignHCenter);
        col_->addStretch();
        col_->addWidget(button("Start Using Velto", Size::lg, Variant::primary, [this] {
            // The callback is copied to a local because completing the onboarding may take this
            // page down; after send() the handler no longer touches any member.
            auto complete = onComplete_;
            send(Feature::completeOnboarding{});
            if (complete) complete();
        }, true));
    }
    void appeared() override { seal_->setSymbolShown(true); }
    void shortcutChanged() override { replaceShown(badge_, new ShortcutBadge(badgeKeys())); }
    void render(const State& s) override {
        const std::tuple<bool, bool, bool> flags{s.settings.didSignIn, s.hasMicrophonePermission,
                                                 s.hasAccessibilityPermission};
        // The rows take their texts at construction, so a change means building them anew, and
        // equal flags skip that work. The test for summary_ matters on the first render: shown_
        // starts as three falses, which would match a user with nothing set up and leave the page
        // without a summary.
        if (summary_ && flags == shown_) return;
        shown_ = flags;
        // Deleting the widget also takes it out of the layout, so summaryAt_ is right again for
        // the insert below. On the first render the pointer is null and the delete does nothing.
        delete summary_;
        summary_ = new QWidget;
        auto* c = column(summary_, 8);
        c->setContentsMargins(16, 16, 16, 16);
        c->addWidget(new SetupSummaryRow(std::get<0>(flags), "Account connected",
                                         "Using local mode", "person.crop.circle.fill",
                                         "desktopcomputer", false));
        c->addWidget(new SetupSummaryRow(std::get<1>(flags), "Voice recording enabled",
                                         "Microphone access needed", "mic.fill", "mic.slash",
                                         false));
        c->addWidget(new SetupSummaryRow(std::get<2>(flags), "Auto-paste enabled",
                                         "Manual copy mode", "doc.on.clipboard.fill",
                                         "doc.on.clipboard", true));
        // The id selector confines the border and background to the plate; a bare QWidget rule
        // would reach the rows inside it as well. It matches only through the object name set
        // below.
        setTokenStyleSheet(summary_, [] {
            return QString("QWidget#summary { background: %1; border: 1px solid %2; "
                           "border-radius: 12px; }")
                .arg(toQColor(Theme::Materials::ultraThin()).name(QColor::HexArgb),
                     toQColor(onboardingHairline(0.1)).name(QColor::HexArgb));
        });
        summary_->setObjectName("summary");
        // Makes a plain QWidget paint the background its style sheet describes.
        summary_->setAttribute(Qt::WA_StyledBackground);
        col_->insertWidget(summaryAt_, summary_);
    }

private:
    // The modifiers by their glyphs, the key by its name ("⌃", "⌥", "Space").
    std::vector<QString> badgeKeys() const {
        const auto caps = shortcutKeys();
        std::vector<QString> keys;
        // With three caps, i = 0 and 1 are not the last and give their symbols, while i = 2 gives
        // its label. A last key without a label falls back to its symbol, so no pill is empty, and
        // without a shortcut the list is empty.
        for (std::size_t i = 0; i < caps.size(); ++i)
            keys.push_back(i + 1 < caps.size() || caps[i].label.isEmpty() ? caps[i].symbol
                                                                          : caps[i].label);
        return keys;
    }

    std::function<void()> onComplete_;
    QVBoxLayout* col_;
    IconBadge* seal_;
    ShortcutBadge* badge_;
    int summaryAt_ = 0;
    QWidget* summary_ = nullptr;
    // The flags the current summary was built from, in the order account, microphone,
    // accessibility; render() reads them by position, so the order has to match there.
    std::tuple<bool, bool, bool> shown_;
};

}  // namespace

OnboardingStepView::OnboardingStepView(OnboardingPageContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {}

// The pending function holds a bare `this`, so it must be cancelled before the page is gone.
OnboardingStepView::~OnboardingStepView() {
    if (timer_) timer_->cancel();
}

// Runs `fn` once after `delay`. A new call replaces one still waiting, so two delayed actions
// cannot be pending on the same page. The executor from the context comes first, and the shared
// main one is used when none is given.
void OnboardingStepView::after(rt::Duration delay, std::function<void()> fn) {
    if (timer_) timer_->cancel();
    rt::MainExecutor* executor = context_.executor ? context_.executor : rt::MainExecutor::shared();
    timer_ = executor->postAfter(delay, [this, fn = std::move(fn)] {
        // Cleared before `fn` runs, because `fn` may call after() again or cause the page to be
        // deleted. Clearing it afterwards would throw away the new timer or touch a page that no
        // longer exists.
        timer_.reset();
        fn();
    });
}

// Returns a row without a parent for the page to place at its top; the stretch keeps the button at
// the left.
QWidget* OnboardingStepView::backRow() {
    auto* row = new QWidget;
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->addWidget(button("Back", Size::sm, Variant::ghost, [this] { send(Feature::previousStep{}); },
                        false, core::NucleoIcon::chevronLeft));
    r->addStretch();
    return row;
}

// The caller owns the returned page. `onComplete` is used by the final step alone and is dropped
// for the others.
std::unique_ptr<OnboardingStepView> makeStepView(Step step, OnboardingPageContext context,
                                                 std::function<void()> onComplete) {
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added step.
    switch (step) {
        case Step::welcome: return std::make_unique<WelcomeStep>(std::move(context));
        case Step::signInSuccess: return std::make_unique<SuccessStep>(std::move(context));
        case Step::permissions: return std::make_unique<MicrophoneStep>(std::move(context));
        case Step::accessibility: return std::make_unique<AccessibilityStep>(std::move(context));
        case Step::shortcut: return std::make_unique<ShortcutsStep>(std::move(context));
        case Step::model: return std::make_unique<ModelStep>(std::move(context));
        case Step::account: return std::make_unique<AccountStep>(std::move(context));
        case Step::complete:
            return std::make_unique<ReadyStep>(std::move(context), std::move(onComplete));
    }
    // Reached only by a value outside the listed steps; the welcome page stands in so that the
    // caller never gets null. No case has moved `context` by then, so it is still whole.
    return std::make_unique<WelcomeStep>(std::move(context));
}

}  // namespace velto
