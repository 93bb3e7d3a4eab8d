#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

#include "platform/defaults/UserDefaults.h"
#include "runtime/Dependencies.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"

namespace velto::keyboard::testing {

using velto::testing::TempDir;

// Runs `fn` with "now" fixed at `nowMs` milliseconds since 1970.
template <class F>
decltype(auto) atTime(std::int64_t nowMs, F&& fn) {
    rt::DependencyValues values;
    values.set<rt::DateKey>([nowMs] {
        return rt::Date::fromTimeIntervalSince1970(static_cast<double>(nowMs) / 1000.0);
    });
    return rt::DependencyValues::withValues(values, std::forward<F>(fn));
}

// Log lines of one subsystem written during the life of the capture.
class LogCapture {
public:
    explicit LogCapture(std::string category)
        : sink_([this, category = std::move(category)](const rt::Logger::Record& r) {
              if (r.category == category) records_.push_back(r);
          }) {}
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records_) out.push_back(r.message);
        return out;
    }
    const std::vector<rt::Logger::Record>& records() const { return records_; }

private:
    std::vector<rt::Logger::Record> records_;
    rt::ScopedLogSink sink_;
};

// The two suites a store is tested on: memory, and a real defaults file in a temporary folder.
enum class Backing { memory, suiteFile };

inline std::string backingName(const ::testing::TestParamInfo<Backing>& info) {
    return info.param == Backing::memory ? "Memory" : "SuiteFile";
}

class SuiteFixture : public ::testing::TestWithParam<Backing> {
protected:
    void SetUp() override {
        if (GetParam() == Backing::memory)
            suite = std::make_shared<rt::InMemoryPreferenceStore>();
        else
            suite = platform::UserDefaults::open(folder.path() / "suite.sqlite3");
    }
    void TearDown() override { suite.reset(); }

    TempDir folder;
    std::shared_ptr<rt::PreferenceStore> suite;
};

}  // namespace velto::keyboard::testing
