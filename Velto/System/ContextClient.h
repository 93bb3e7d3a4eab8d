#pragma once

#include <functional>
#include <string_view>

#include "VeltoCore/Models/CapturedContext.h"

namespace velto {

// The frontmost application's context at the start of a dictation (`contextClient`).
struct ContextClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "contextClient";

    std::function<core::CapturedContext()> captureContext;

    static ContextClient liveValue();
    static ContextClient previewValue();
    // The preview's fixed sample.
    static ContextClient testValue() { return previewValue(); }
};

}  // namespace velto
