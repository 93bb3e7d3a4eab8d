/*
 * Supplies the display name and one-line description of each built-in mode as views of string
 * literals, which stay valid for the life of the program. The texts are separate from the raw
 * values that serve as ids, so rewording them changes no id.
 */
#include "VeltoCore/Models/TranscriptionMode.h"

namespace velto::core {

std::string_view displayName(TranscriptionMode mode) {
    switch (mode) {
        case TranscriptionMode::off: return "Off";
        case TranscriptionMode::auto_: return "Auto";
        case TranscriptionMode::notes: return "Notes";
        case TranscriptionMode::email: return "Email";
        case TranscriptionMode::chat: return "Chat";
        case TranscriptionMode::code: return "Code";
    }
    // The switch has no default, so a mode added without a case here would get an empty name.
    return {};
}

std::string_view description(TranscriptionMode mode) {
    switch (mode) {
        case TranscriptionMode::off: return "Raw transcription, no AI processing";
        case TranscriptionMode::auto_: return "Automatically detects app and adjusts formatting";
        case TranscriptionMode::notes: return "Optimized for document writing and note-taking";
        case TranscriptionMode::email: return "Professional tone for email composition";
        case TranscriptionMode::chat: return "Casual tone for messaging apps";
        case TranscriptionMode::code: return "Preserves technical terms and syntax";
    }
    return {};
}

}  // namespace velto::core
