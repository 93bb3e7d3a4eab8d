/*
 * Hand-set implementations of the desktop interfaces for tests: a test writes the answers it wants
 * into public fields, passes the object to the code it exercises, then reads back what was
 * recorded. Elements are handed out as shared pointers to the same objects the test holds, so an
 * attribute changed later shows up in the next read. Nothing here locks, so calls from several
 * threads need ordering by the test.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/Desktop.h"

namespace velto::testing {

// An accessibility element whose attributes are a table; a missing attribute is no value.
class FakeElement final : public platform::AccessibilityElement {
public:
    std::map<std::string, platform::AccessibilityValue, std::less<>> attributes;
    // Lookups by name, counting those that find nothing, so a test can tell a repeated read from a
    // remembered value.
    std::map<std::string, int, std::less<>> reads;

    FakeElement& set(const std::string& name, platform::AccessibilityValue value) {
        attributes[name] = std::move(value);
        return *this;
    }
    FakeElement& set(const std::string& name, const std::string& text) {
        return set(name, platform::AccessibilityValue::string(text));
    }
    platform::AccessibilityValue copyAttribute(std::string_view name) override {
        ++reads[std::string(name)];
        auto it = attributes.find(name);
        return it == attributes.end() ? platform::AccessibilityValue::none() : it->second;
    }
};

class FakeAccessibility final : public platform::Accessibility {
public:
    bool trusted = true;
    std::vector<bool> prompts;  // the prompt flag of every trust test
    std::shared_ptr<FakeElement> systemWide = std::make_shared<FakeElement>();
    std::map<int, std::shared_ptr<FakeElement>> applications;

    bool isProcessTrusted(bool prompt) override {
        prompts.push_back(prompt);
        return trusted;
    }
    std::shared_ptr<platform::AccessibilityElement> systemWideElement() override {
        return systemWide;
    }
    std::shared_ptr<platform::AccessibilityElement> applicationElement(int pid) override {
        auto it = applications.find(pid);
        // A pid the test has not registered gives a null pointer, not an empty element.
        return it == applications.end() ? nullptr : it->second;
    }
};

class FakeWorkspace final : public platform::Workspace {
public:
    std::optional<platform::RunningApplication> frontmost;
    std::vector<std::string> opened;
    std::optional<std::uint64_t> active;
    std::optional<platform::RunningApplication> frontmostApplication() override {
        return frontmost;
    }
    std::optional<std::uint64_t> activeWindowIdentifier() override { return active; }
    bool tracks = false;  // whether a window manager names the active window
    bool tracksActiveWindow() override { return tracks; }
    bool openURL(const std::string& url) override {
        // Opening succeeds whatever the text is; the list keeps call order and repeats.
        opened.push_back(url);
        return true;
    }
};

class FakePasteboard final : public platform::Pasteboard {
public:
    std::string text;
    int pastes = 0;
    bool keysFail = false;  // no paste keys can be made
    void setString(const std::string& s) override { text = s; }
    bool postPasteShortcut() override {
        // A failed paste is not counted, and the text set before it stays.
        if (keysFail) return false;
        ++pastes;
        return true;
    }
};

}  // namespace velto::testing
