/*
 * Converts utterances and speaker turns to JSON and back through one field table per type. Each
 * table serves both directions, so the keys written and the keys read cannot drift apart.
 */
#include "VeltoCore/Models/DiarizedUtterance.h"

#include "runtime/JsonFields.h"

namespace velto::core {
namespace {

// A tuple and not an array, because the member pointers differ in type. A member added to the
// struct is neither written nor read until it is listed here.
constexpr std::tuple diarizedUtteranceFields{
    rt::json::Field{"id", &DiarizedUtterance::id},
    rt::json::Field{"speakerId", &DiarizedUtterance::speakerId},
    rt::json::Field{"startTime", &DiarizedUtterance::startTime},
    rt::json::Field{"endTime", &DiarizedUtterance::endTime},
    rt::json::Field{"text", &DiarizedUtterance::text},
    rt::json::Field{"confidence", &DiarizedUtterance::confidence}};

// Turns have their own table, since they carry neither an id nor a text.
constexpr std::tuple speakerTurnFields{rt::json::Field{"speakerId", &SpeakerTurn::speakerId},
                                       rt::json::Field{"startTime", &SpeakerTurn::startTime},
                                       rt::json::Field{"endTime", &SpeakerTurn::endTime},
                                       rt::json::Field{"confidence", &SpeakerTurn::confidence}};

}  // namespace

rt::Json DiarizedUtterance::toJson() const {
    return rt::json::encodeFields(*this, diarizedUtteranceFields);
}

DiarizedUtterance DiarizedUtterance::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, diarizedUtteranceFields);
}

rt::Json SpeakerTurn::toJson() const {
    return rt::json::encodeFields(*this, speakerTurnFields);
}

SpeakerTurn SpeakerTurn::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, speakerTurnFields);
}

}  // namespace velto::core
