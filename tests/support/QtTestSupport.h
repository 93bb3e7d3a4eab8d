#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include <errno.h>

namespace velto::testing {

// Runs the Qt event loop until the condition holds (real time only as a safety net).
inline bool processUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < limit.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// A QApplication on the private X display (xcb) with a text field of its own that holds the
// keyboard focus; skips without a display.
class FocusedFieldOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
        app_ = std::make_unique<QApplication>(argc_, argv_);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        field_ = std::make_unique<QLineEdit>();
        field_->resize(300, 40);
        field_->show();
        field_->activateWindow();
        field_->setFocus();
        ASSERT_TRUE(processUntil([&] { return field_->isActiveWindow() && field_->hasFocus(); }));
    }
    void TearDown() override {
        field_.reset();
        // What the test's widgets left for deletion (a replaced card) goes before the
        // application: no event loop of the test's returned to delete it, and the application's
        // end discards it undeleted.
        if (app_) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_.reset();
    }

    QLineEdit& field() { return *field_; }

private:
    int argc_ = 1;
    char* argv_[2] = {program_invocation_short_name, nullptr};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<QLineEdit> field_;
};

}  // namespace velto::testing
