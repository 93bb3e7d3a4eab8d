#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"

namespace sonaro {

const AppLogger& KokoroSynthesizer::logger() {
    static const AppLogger logger("KokoroSynthesizer");
    return logger;
}

}  // namespace sonaro
