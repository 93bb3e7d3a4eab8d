#pragma once

#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// Kokoro speech synthesis. So far only what the text front end needs of it: the shared logger
// and the lexicon cache it owns (Sonaro/TTS/Text/LexiconCache.h).
class KokoroSynthesizer {
public:
    class LexiconCache;

    // Category "KokoroSynthesizer" under the package's log subsystem, made on first use.
    static const AppLogger& logger();
};

}  // namespace sonaro
