#pragma once

#include <functional>
#include <string>

#include "Sonaro/Shared/Audio/AudioPCMBuffer.h"

namespace sonaro {

// What callers need of a live recogniser, whichever model family runs it: audio in as it
// arrives, the whole stream's text at the end.
class StreamingRecognizer {
public:
    virtual ~StreamingRecognizer() = default;

    // A buffer of any format (converted to 16 kHz mono); decoding keeps up as windows complete.
    virtual void streamAudio(const AudioPCMBuffer& buffer) = 0;
    // Decodes what is left and returns the transcript of the whole stream.
    virtual std::string finish() = 0;
    // Forgets the stream: later audio starts a new one.
    virtual void reset() = 0;
};

// A live recogniser that also tells, while it decodes, the running text and the end of each
// utterance. The callbacks run synchronously inside streamAudio and finish.
class EouRecognizer : public StreamingRecognizer {
public:
    using Callback = std::function<void(const std::string&)>;

    virtual void setPartialCallback(Callback callback) = 0;
    virtual void setEouCallback(Callback callback) = 0;
};

}  // namespace sonaro
