/*
 * Checks how the state of the desktop is turned into a dictation context, a focus answer and a
 * paste. Fake workspaces, accessibility elements and pasteboards are filled with attributes, and
 * the code under test walks from application to window or focused element and reads them. The
 * fakes are shared with the tests, which change them between calls and look at their counters.
 * Detection leaves out what it cannot read, whereas the focus check answers true when in doubt.
 * Delivery tests install the fakes as process-wide services and finish by installing inert ones.
 */
#include <gtest/gtest.h>

#include "Velto/System/AccessibilityHelper.h"
#include "Velto/System/ClipboardClient.h"
#include "Velto/System/ContextClient.h"
#include "Velto/System/ContextDetectionService.h"
#include "tests/Velto/System/FakeDesktop.h"

namespace velto {
namespace {

using core::ContextMode;
using platform::AccessibilityValue;
using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeWorkspace;

struct ClassificationCase {
    // Absent and empty are separate inputs here, and both are expected to give general.
    std::optional<std::string> bundleId;
    ContextMode mode;
};

TEST(ContextClassification, FirstMatchingListOnTheLowerCasedIdentifierDecides) {
    // The lists are searched for parts of the identifier, not whole names: "SLACKmacgap" is
    // recognised once in lower case. Where two lists match, their order decides, so adding a short
    // word to an early list can take identifiers away from a later one.
    const ClassificationCase cases[] = {
        {std::nullopt, ContextMode::general},
        {"com.tinyspeck.SLACKmacgap", ContextMode::communication},
        {"com.microsoft.VSCode", ContextMode::code},
        {"com.apple.iWork.Pages", ContextMode::productivity},
        {"com.apple.finder", ContextMode::general},
        {"com.apple.MobileSMS", ContextMode::general},
        {"org.example.mail-notes", ContextMode::communication},  // communication before the rest
        {"org.example.vim-notes", ContextMode::code},            // code before productivity
        {"com.example.password-keeper", ContextMode::productivity},  // "password" holds "word"
        {"org.gnome.Terminal", ContextMode::code},
        {"", ContextMode::general},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContextDetectionService::classifyContextMode(c.bundleId), c.mode)
            << c.bundleId.value_or("<none>");
}

class ContextDetection : public ::testing::Test {
protected:
    // The service holds the same fakes as the test, so a change made to them shows in the next
    // detectContext().
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeElement> app = std::make_shared<FakeElement>();
    std::shared_ptr<FakeElement> window = std::make_shared<FakeElement>();
    std::shared_ptr<FakeElement> focused = std::make_shared<FakeElement>();
    // Has to stay below workspace and accessibility: members are initialised in the order of
    // declaration, and this one is built from those two.
    ContextDetectionService service{workspace, accessibility};

    void SetUp() override {
        workspace->frontmost =
            platform::RunningApplication{"org.gnome.Evolution.mail", "Evolution", 42};
        // The number 42 ties the fakes together: it is the last field of the frontmost application
        // and the key under which that application's element is found.
        accessibility->applications[42] = app;
        app->set("AXFocusedWindow", AccessibilityValue::of(window))
            .set("AXFocusedUIElement", AccessibilityValue::of(focused));
        window->set("AXTitle", "Inbox");
        focused->set("AXRole", "AXTextArea").set("AXSelectedText", "hello");
    }
};

TEST_F(ContextDetection, ReadsEveryItemAndPublishesTheLatestResult) {
    // Description and title are both set, so the label below shows that the description is
    // preferred.
    focused->set("AXDescription", "Message body").set("AXTitle", "Body");
    auto first = service.detectContext();
    EXPECT_EQ(first.bundleId, "org.gnome.Evolution.mail");
    EXPECT_EQ(first.appName, "Evolution");
    EXPECT_EQ(first.windowTitle, "Inbox");
    EXPECT_EQ(first.selectedText, "hello");
    EXPECT_EQ(first.focusedElementRole, "AXTextArea");
    EXPECT_EQ(first.focusedElementLabel, "Message body");
    EXPECT_EQ(first.mode, ContextMode::communication);

    // Changing the title makes the second result differ from the first, so currentContext() cannot
    // pass by still holding the old one.
    window->set("AXTitle", "Drafts");
    auto second = service.detectContext();
    // Stops the test if nothing was published, because the next line dereferences the result.
    ASSERT_TRUE(service.currentContext());
    EXPECT_EQ(*service.currentContext(), second);
    EXPECT_EQ(second.windowTitle, "Drafts");
}

TEST_F(ContextDetection, UntrustedGivesOnlyTheApplicationAndMode) {
    // The elements still hold a title, a role and a selection, so their absence from the result
    // comes from the missing trust alone.
    accessibility->trusted = false;
    auto c = service.detectContext();
    EXPECT_EQ(c.bundleId, "org.gnome.Evolution.mail");
    EXPECT_EQ(c.appName, "Evolution");
    EXPECT_EQ(c.mode, ContextMode::communication);
    EXPECT_FALSE(c.windowTitle || c.selectedText || c.focusedElementRole || c.focusedElementLabel);
}

TEST_F(ContextDetection, NoFrontmostApplicationGivesOnlyGeneral) {
    workspace->frontmost.reset();
    // Compared as a whole with a default context, so a leftover in any compared field would fail
    // as well.
    EXPECT_EQ(service.detectContext(), ContextDetectionService::DeepContext{});
}

TEST_F(ContextDetection, UnreadableFocusedElementKeepsTheWindowTitle) {
    // Only the way to the focused element is broken. The window is reached by its own attribute,
    // so its title must survive.
    app->set("AXFocusedUIElement", AccessibilityValue::failure());
    auto c = service.detectContext();
    EXPECT_EQ(c.windowTitle, "Inbox");
    EXPECT_FALSE(c.selectedText || c.focusedElementRole || c.focusedElementLabel);
}

TEST_F(ContextDetection, SelectionIsCutToFiveHundredCharactersAndEmptyIsAbsent) {
    // "é" as e + combining accent is one character of two code points.
    std::string accented = "e\xCC\x81";
    // 500 characters of 3 bytes and two code points each, so 1500 bytes and 1000 code points. A
    // limit counted in code points would keep only 250 of them, and one counted in bytes could
    // also split a character.
    std::string five;
    for (int i = 0; i < 500; ++i) five += accented;
    focused->set("AXSelectedText", five + "x");
    EXPECT_EQ(service.detectContext().selectedText, five);
    // Exactly at the limit, nothing is cut.
    focused->set("AXSelectedText", five);
    EXPECT_EQ(service.detectContext().selectedText, five);
    focused->set("AXSelectedText", "");
    EXPECT_FALSE(service.detectContext().selectedText);
}

TEST_F(ContextDetection, LabelPrefersAnEmptyDescriptionAndIgnoresNonStrings) {
    // An empty description is still an answer, unlike an empty selection, so the title is not used
    // and, as the read counter shows, not even asked for.
    focused->set("AXDescription", "").set("AXTitle", "Title");
    EXPECT_EQ(service.detectContext().focusedElementLabel, "");
    EXPECT_EQ(focused->reads["AXTitle"], 0);

    // A value that is not a string counts as missing: the label falls back to the title, while the
    // role, which has no substitute, stays absent.
    focused->set("AXDescription", AccessibilityValue::otherValue());
    EXPECT_EQ(service.detectContext().focusedElementLabel, "Title");
    focused->set("AXRole", AccessibilityValue::otherValue());
    EXPECT_FALSE(service.detectContext().focusedElementRole);
}

TEST(DeepContextJson, OmitsAbsentFieldsAndRoundTrips) {
    ContextDetectionService::DeepContext c;
    c.bundleId = "org.gnome.gedit";
    // An empty text is written out and read back as such; only fields without a value are left out
    // of the JSON.
    c.selectedText = "";
    c.mode = ContextMode::productivity;
    auto j = c.toJson();
    EXPECT_EQ(j, rt::json::parse(
                     R"({"bundleId":"org.gnome.gedit","selectedText":"","mode":"productivity"})"));
    EXPECT_EQ(ContextDetectionService::DeepContext::fromJson(j), c);
    // The mode is required. Leaving it out or giving an unknown name is a decoding error and does
    // not quietly become general.
    EXPECT_THROW(ContextDetectionService::DeepContext::fromJson(rt::Json{{"appName", "x"}}),
                 rt::DecodingError);
    EXPECT_THROW(ContextDetectionService::DeepContext::fromJson(rt::Json{{"mode", "other"}}),
                 rt::DecodingError);
}

// ---- focus check ----

class FocusCheck : public ::testing::Test {
protected:
    FakeAccessibility accessibility;
    std::shared_ptr<FakeElement> app = std::make_shared<FakeElement>();
    std::shared_ptr<FakeElement> focused = std::make_shared<FakeElement>();
    void SetUp() override {
        // The focus check follows this chain from the system-wide element to the application and
        // on to the focused element. Tests break a link to see what happens then.
        accessibility.systemWide->set("AXFocusedApplication", AccessibilityValue::of(app));
        app->set("AXFocusedUIElement", AccessibilityValue::of(focused));
    }
};

TEST_F(FocusCheck, DecidesByRoleThenValue) {
    struct Case {
        std::optional<std::string> role;  // absent: unreadable
        std::optional<AccessibilityValue> value;
        bool expected;
    };
    // The role is judged first: AXTextArea passes without a value. AXStaticText, AXButton and
    // AXSlider depend on whether a value can be read, and AXGroup or an unreadable role leaves
    // doubt, which counts as true.
    const Case cases[] = {
        {"AXStaticText", std::nullopt, false},
        {"AXStaticText", AccessibilityValue::string("7"), true},
        {"AXButton", AccessibilityValue::failure(), false},
        {"AXSlider", AccessibilityValue::otherValue(), true},  // a number counts as a value
        {"AXTextArea", std::nullopt, true},
        {"AXGroup", std::nullopt, true},
        {std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // One element serves all rows. Without clearing, the row without a role would still find
        // the role of the row before it, and old reads would spoil the counter.
        focused->attributes.clear();
        focused->reads.clear();
        if (c.role) focused->set("AXRole", *c.role);
        if (c.value) focused->set("AXValue", *c.value);
        EXPECT_EQ(AccessibilityHelper::isTextFieldFocused(accessibility), c.expected)
            << c.role.value_or("<none>");
        if (c.role == "AXTextArea") {
            // Zero reads show that the role settled the answer before the value was asked for.
            EXPECT_EQ(focused->reads["AXValue"], 0);
        }
    }
}

TEST_F(FocusCheck, UncertainCasesAnswerTrue) {
    app->set("AXFocusedUIElement", AccessibilityValue::failure());
    EXPECT_TRUE(AccessibilityHelper::isTextFieldFocused(accessibility));
    // Breaks the chain one link earlier than before, and the loss of trust below comes earlier
    // still, so each step reaches a different way out although the previous fault remains in
    // place.
    accessibility.systemWide->set("AXFocusedApplication", AccessibilityValue::none());
    EXPECT_TRUE(AccessibilityHelper::isTextFieldFocused(accessibility));

    accessibility.trusted = false;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(AccessibilityHelper::isTextFieldFocused(accessibility));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[AccessibilityHelper] Not trusted for accessibility - assuming text field focused "
              "(to enable auto-paste)\n");
}

TEST(ClientValues, TestValuesAreThePreviewSamples) {
    auto clipboard = ClipboardClient::testValue();
    EXPECT_TRUE(clipboard.isTextFieldFocused());
    ::testing::internal::CaptureStdout();
    clipboard.copyToClipboard("0123456789");
    clipboard.simulatePaste();
    // The dots follow the copied text even when all ten characters of it are shown.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "📋 [Preview] Copy to clipboard: 0123456789...\n📋 [Preview] Simulating paste\n");

    auto context = ContextClient::testValue().captureContext();
    EXPECT_EQ(context.appName, "Mail");
    EXPECT_EQ(context.windowTitle, "New Message");
    EXPECT_EQ(context.focusedElementRole, "AXTextArea");
    EXPECT_EQ(context.focusedElementLabel, "Message body");
    EXPECT_FALSE(context.selectedText);
    EXPECT_EQ(context.contextMode, ContextMode::communication);
}

TEST(ClipboardDelivery, PasteGoesOnlyToTheWindowFocusedAtTheStart) {
    auto workspace = std::make_shared<FakeWorkspace>();
    auto accessibility = std::make_shared<FakeAccessibility>();
    auto pasteboard = std::make_shared<testing::FakePasteboard>();
    // Installed before the live client is built, so that its calls reach these fakes.
    platform::DesktopServices::install({workspace, accessibility, pasteboard});
    auto clipboard = ClipboardClient::liveValue();

    // Focus at the end: another window (the user switched meanwhile), or none (the window was
    // closed).
    for (auto later : {std::optional<std::uint64_t>(8), std::optional<std::uint64_t>()}) {
        SCOPED_TRACE(later ? "switched" : "closed");
        // The client is asked about the focus while window 7 is active, and the active window
        // changes only after the copy. The paste then has to notice the difference, send no keys
        // and leave the text where the user can still paste it.
        workspace->active = 7;
        EXPECT_TRUE(clipboard.isTextFieldFocused());
        clipboard.copyToClipboard("dictated");
        workspace->active = later;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(clipboard.simulatePaste(), PasteOutcome::leftOnClipboard);
        auto printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(pasteboard->pastes, 0);
        EXPECT_EQ(pasteboard->text, "dictated");
        EXPECT_NE(printed.find("stays on the clipboard"), std::string::npos) << printed;
    }
    // The same window is now active at the question and at the paste, so the keys are sent. No new
    // copy is made.
    workspace->active = 7;

    EXPECT_TRUE(clipboard.isTextFieldFocused());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(clipboard.simulatePaste(), PasteOutcome::pasted);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "✅ Simulated Ctrl+V paste\n");
    EXPECT_EQ(pasteboard->pastes, 1);

    // No keys could be sent: the text is only on the clipboard.
    pasteboard->keysFail = true;
    // The focus is unchanged this time, so the outcome comes from the failing keys, and the count
    // stays at the 1 of the earlier paste.
    EXPECT_TRUE(clipboard.isTextFieldFocused());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(clipboard.simulatePaste(), PasteOutcome::leftOnClipboard);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(pasteboard->pastes, 1);
    // The services are shared by the whole process, so later tests would otherwise go on using
    // these fakes.
    platform::DesktopServices::install(platform::DesktopServices::inert());
}

// The focused window was closed before the text was ready (a hand-off approved after it went):
// where the desktop names the active window, none means the keys would reach no one. Without a
// window manager that names it, nothing is known and the paste is tried.
TEST(ClipboardDelivery, NoFocusedWindowAtAllLeavesTheTextOnTheClipboard) {
    auto workspace = std::make_shared<FakeWorkspace>();
    auto pasteboard = std::make_shared<testing::FakePasteboard>();
    platform::DesktopServices::install(
        {workspace, std::make_shared<FakeAccessibility>(), pasteboard});
    auto clipboard = ClipboardClient::liveValue();
    for (auto [tracks, outcome] : {std::pair{true, PasteOutcome::leftOnClipboard},
                                   std::pair{false, PasteOutcome::pasted}}) {
        SCOPED_TRACE(tracks ? "tracked" : "untracked");
        // In both rounds no window is active; only the desktop's ability to name one differs. That
        // separates "there is none" from "it is not known".
        workspace->tracks = tracks;
        workspace->active.reset();
        // Both rounds use one pasteboard, so the counter starts again from zero to make 0 or 1 the
        // result of this round.
        pasteboard->pastes = 0;
        EXPECT_TRUE(clipboard.isTextFieldFocused());
        clipboard.copyToClipboard("prompt");
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(clipboard.simulatePaste(), outcome);
        const auto printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(pasteboard->pastes, tracks ? 0 : 1);
        EXPECT_EQ(pasteboard->text, "prompt");
        // The notice has to appear exactly when the paste was held back, and must be missing when
        // it was tried.
        EXPECT_EQ(printed.find("stays on the clipboard") != std::string::npos, tracks) << printed;
    }
    platform::DesktopServices::install(platform::DesktopServices::inert());
}

}  // namespace
}  // namespace velto
