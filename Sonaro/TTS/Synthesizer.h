#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonaro {

enum class TtsBackend { kokoro, pocketTts };

// What callers need of a speech synthesiser, whichever family runs it: text and a voice in, WAV
// bytes out. Calls block (run them in a task).
class Synthesizer {
public:
    virtual ~Synthesizer() = default;

    // Initialised, so a synthesis can run.
    virtual bool isAvailable() const = 0;
    virtual std::string defaultVoice() const = 0;
    // The WAV bytes of `text` spoken in `voice` (the default voice when empty), post-processed.
    // Throws the family's errors.
    virtual std::vector<std::uint8_t> synthesizeWav(const std::string& text,
                                                    const std::string& voice) = 0;
    // Releases the models; a later synthesis needs initialising again.
    virtual void cleanup() = 0;
};

}  // namespace sonaro
