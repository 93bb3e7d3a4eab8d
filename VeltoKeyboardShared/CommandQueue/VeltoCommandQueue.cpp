/*
 * Formats one queue event as a single log line of name=value fields.
 */
#include "VeltoKeyboardShared/CommandQueue/VeltoCommandQueue.h"

#include <string>

#include "VeltoKeyboardShared/AppGroup/VeltoAppGroup.h"
#include "runtime/Logger.h"

namespace velto::keyboard {

void VeltoCommandQueue::recordMetric(std::string_view event, const std::optional<VeltoKeyboardCommand>& command,
                                     std::string_view reason, const std::optional<VeltoKeyboardCommand>& replaced,
                                     std::optional<std::int64_t> droppedCount, std::int64_t queueCount) {
    // Made on the first call and kept, so later metrics reuse the same logger.
    static const rt::Logger logger(std::string(VeltoAppGroup::logSubsystem), "command-queue");
    const std::string none = "none";
    // Every field is written each time, in the same order, with "none" for an absent command,
    // replaced command or handoff id and 0 for an absent dropped count. A duplicate refused from a
    // queue of 3 thus ends in "replacedType=none, replacedId=none, droppedCount=0, queueCount=3".
    std::string line =
        "queue_metric event=" + std::string(event) + ", reason=" + std::string(reason) +
        ", type=" + (command ? std::string(rt::rawValue(command->type)) : none) +
        ", commandId=" + (command ? command->id.uuidString() : none) +
        ", origin=" + (command ? std::string(rt::rawValue(command->origin)) : none) +
        ", handoffId=" + (command && command->handoffId ? *command->handoffId : none) +
        ", replacedType=" + (replaced ? std::string(rt::rawValue(replaced->type)) : none) +
        ", replacedId=" + (replaced ? replaced->id.uuidString() : none) +
        ", droppedCount=" + (droppedCount ? std::to_string(*droppedCount) : "0") +
        ", queueCount=" + std::to_string(queueCount);
    logger.info(line);
}

}  // namespace velto::keyboard
