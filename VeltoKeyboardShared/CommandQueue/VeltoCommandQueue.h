#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "VeltoKeyboardShared/CommandQueue/VeltoKeyboardCommand.h"

namespace velto::keyboard {

// The queue's limit and its metric line.
struct VeltoCommandQueue {
    static constexpr std::int64_t maxQueuedCommands = 20;

    // Logs one "queue_metric" line (category "command-queue", info).
    static void recordMetric(std::string_view event, const std::optional<VeltoKeyboardCommand>& command,
                             std::string_view reason, const std::optional<VeltoKeyboardCommand>& replaced,
                             std::optional<std::int64_t> droppedCount, std::int64_t queueCount);
};

}  // namespace velto::keyboard
