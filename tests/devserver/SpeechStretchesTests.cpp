// The reference server's speaker turns: which stretches of a WAV count as speech, and how the
// upload's reply deals the transcript's sentences to them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "devserver/ReferenceServer.h"
#include "devserver/SpeechStretches.h"
#include "platform/net/URLSession.h"
#include "runtime/Json.h"

namespace velto::devserver {
namespace {

// A stretch of the made-up audio: a 440 Hz tone of that peak (0 for silence).
struct Part {
    // Multiplied by the rate and truncated to whole frames, so 0.25 at 48000 Hz gives 12000
    // frames.
    double seconds;
    // A fraction of full scale: 0.5 swings to about 16383 of 32767.
    double peak;
};

// Writes the low byte first whatever the host's byte order, as WAV wants it: 0x1234 becomes 34 12.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
// Low half first, so the four bytes come out little-endian as well.
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The defaults give 16 kHz mono 16-bit PCM, and a case names only what differs. `format` and
// `bits` change the header alone: the samples are written as 16-bit integers whatever they say.
struct WavShape {
    unsigned rate = 16000;
    unsigned channels = 1;
    std::uint16_t format = 1;
    std::uint16_t bits = 16;
    // A chunk of odd length before the format, as tagging tools write.
    bool oddChunkFirst = false;
    // Bytes claimed beyond those present, as in a file cut short.
    std::uint32_t missingBytes = 0;
    // The tone on the first channel only.
    bool leftOnly = false;
};

// Builds the samples first and the chunks second, because each length field stands before the
// bytes it counts.
std::string wav(const std::vector<Part>& parts, const WavShape& shape = {}) {
    std::string samples;
    for (const auto& part : parts) {
        const auto count = static_cast<std::size_t>(part.seconds * shape.rate);
        for (std::size_t i = 0; i < count; ++i) {
            // The phase starts from zero in each part, so a tone begins at a zero crossing and not
            // with a jump.
            const double v = part.peak * std::sin(2 * M_PI * 440.0 * i / shape.rate) * 32767;
            // Channels are interleaved: one sample for each channel, then the next frame.
            for (unsigned c = 0; c < shape.channels; ++c)
                put16(samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(
                                   shape.leftOnly && c > 0 ? 0 : std::lround(v))));
        }
    }
    std::string chunks;
    // RIFF chunks start at even offsets, so a body of 3 bytes is followed by a pad byte that its
    // length leaves out. A reader that steps on by 3 lands on the pad and misses the format chunk.
    if (shape.oddChunkFirst) {
        chunks += "LIST";
        put32(chunks, 3);
        chunks += "abc";
        chunks.push_back('\0');
    }
    chunks += "fmt ";
    // The length of the six fields below: 2 + 2 + 4 + 4 + 2 + 2 bytes.
    put32(chunks, 16);
    put16(chunks, shape.format);
    put16(chunks, static_cast<std::uint16_t>(shape.channels));
    put32(chunks, shape.rate);
    // Bytes a second: 16000 * 1 * 16 / 8 = 32000 for the default shape.
    put32(chunks, shape.rate * shape.channels * shape.bits / 8);
    // Bytes a frame: 2 for 16-bit mono, 4 for 16-bit stereo.
    put16(chunks, static_cast<std::uint16_t>(shape.channels * shape.bits / 8));
    put16(chunks, shape.bits);
    chunks += "data";
    // Two and a half seconds of the default shape are 80000 bytes; with 64000 missing, the header
    // claims 144000 and the string ends early.
    put32(chunks, static_cast<std::uint32_t>(samples.size()) + shape.missingBytes);
    chunks += samples;
    std::string out = "RIFF";
    // Counts "WAVE" and the chunks, but not the eight bytes of "RIFF" and this length.
    put32(out, static_cast<std::uint32_t>(4 + chunks.size()));
    return out + "WAVE" + chunks;
}

struct StretchCase {
    const char* name;
    std::string bytes;
    // In seconds from the start of the audio; empty where nothing should be found, unreadable
    // input included.
    std::vector<SpeechStretch> expected;
};

TEST(SpeechStretches, SpeechIsFoundBetweenTurnGapsInEveryReadableShape) {
    const std::vector<Part> twoTurns{{1.0, 0.5}, {1.0, 0}, {0.5, 0.5}};
    // Holds only while the one second of silence in `twoTurns` is long enough to end a turn.
    const std::vector<SpeechStretch> split{{0.0, 1.0}, {2.0, 2.5}};
    // The pause case derives its silence from `turnGapSeconds`, so it stays just under the gap if
    // that constant changes. The last case keeps 36 bytes, 12 of RIFF header and 24 of format
    // chunk, and so stops right before "data".
    const std::vector<StretchCase> cases{
        {"two turns", wav(twoTurns), split},
        {"a pause shorter than the gap stays in the turn",
         wav({{1.0, 0.5}, {turnGapSeconds - 0.1, 0}, {0.5, 0.5}}),
         {{0.0, 1.0 + turnGapSeconds - 0.1 + 0.5}}},
        {"leading silence", wav({{0.4, 0}, {0.6, 0.5}}), {{0.4, 1.0}}},
        {"noise under 1% of full scale is silence", wav({{1.0, 0.005}}), {}},
        {"stereo at 48 kHz, the tone on one channel",
         wav(twoTurns, {.rate = 48000, .channels = 2, .leftOnly = true}), split},
        {"extensible format", wav(twoTurns, {.format = 0xFFFE}), split},
        {"a chunk of odd length before the format", wav(twoTurns, {.oddChunkFirst = true}), split},
        {"a file cut short is read as far as it goes", wav(twoTurns, {.missingBytes = 64000}),
         split},
        {"8-bit samples", wav(twoTurns, {.bits = 8}), {}},
        {"float samples", wav(twoTurns, {.format = 3}), {}},
        {"not a WAV", "ID3 and then some MP3 frames", {}},
        {"a header without data", wav({}).substr(0, 36), {}},
    };
    for (const auto& c : cases) {
        const auto found = speechStretches(c.bytes);
        // Ends the test on a wrong count, since the loop below indexes both lists by the same `i`.
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // An edge may be off by 21 ms: for 1.0, anything from 0.979 to 1.021 passes.
            EXPECT_NEAR(found[i].start, c.expected[i].start, 0.021) << c.name << " #" << i;
            EXPECT_NEAR(found[i].end, c.expected[i].end, 0.021) << c.name << " #" << i;
        }
    }
}

class SpeakerLabelledUpload : public ::testing::Test {
protected:
    void SetUp() override { reference.start(); }

    // Posts `body` as a WAV, whatever it really holds, and returns the parsed reply. A status
    // other than 200 fails the test and prints the reply, but parsing still goes on.
    rt::Json upload(const std::string& body, bool diarize) {
        platform::URLRequest request(*platform::URL::parse(reference.url() + "/api/transcribe"));
        request.httpMethod = "POST";
        request.httpShouldHandleCookies = false;
        request.setValue("reference-streaming", "X-Model-ID");
        // Without diarization the header is left out altogether, not sent as "false".
        if (diarize) request.setValue("true", "X-Diarize");
        request.body = platform::RequestBody::data(body, "audio/wav");
        platform::URLSession session(platform::URLSessionConfiguration::ephemeral());
        auto reply = session.data(request);
        EXPECT_EQ(reply.response.statusCode, 200) << reply.data;
        return rt::Json::parse(reply.data);
    }

    ReferenceServer reference;
};

// The reply tells the uploaded audio's length, as a recogniser does; 0 where it cannot be read.
TEST_F(SpeakerLabelledUpload, TheReplyTellsTheLengthOfTheUploadedAudio) {
    // The half second of silence at the end counts towards the length. The default of -1.0 tells a
    // missing field from a real 0.
    EXPECT_NEAR(upload(wav({{1.0, 0.5}, {0.5, 0}}), false).value("duration", -1.0), 1.5, 1e-9);
    // Longer than the part of a body the server keeps.
    EXPECT_NEAR(upload(wav({{40.0, 0.5}}), false).value("duration", -1.0), 40.0, 1e-9);
    // These are 48000 bytes: 12000 frames of 4 bytes. Read as 16 kHz mono they would come to 1.5
    // seconds, so the rate and the channels must be taken from the header.
    EXPECT_NEAR(upload(wav({{0.25, 0.5}}, {.rate = 48000, .channels = 2}), false)
                    .value("duration", -1.0),
                0.25, 1e-9);
    EXPECT_EQ(upload("ID3 and then some MP3 frames", false).value("duration", -1.0), 0.0);
}

struct Turn {
    std::string speaker;
    std::string text;
};

TEST_F(SpeakerLabelledUpload, SentencesAreDealtToAlternatingSpeakersInTurnOrder) {
    // Each 0.8 s silence has to be long enough to end a turn, or the cases below would not get
    // three turns.
    const std::vector<Part> three{{0.6, 0.5}, {0.8, 0}, {0.6, 0.5}, {0.8, 0}, {0.6, 0.5}};
    struct Case {
        const char* name;
        std::string transcript;
        std::vector<Part> audio;
        std::vector<Turn> expected;
    };
    // A third turn goes back to S1. The blank after "Only this. " is gone from the utterance,
    // though the reply's `text` must still equal the whole transcript.
    const std::vector<Case> cases{
        {"one sentence a turn", "One. Two? Three!", three,
         {{"S1", "One."}, {"S2", "Two?"}, {"S1", "Three!"}}},
        {"the last turn takes the rest", "One. Two. Three. Four.", {{0.6, 0.5}, {0.8, 0}, {0.6, 0.5}},
         {{"S1", "One."}, {"S2", "Two. Three. Four."}}},
        {"turns beyond the sentences get none", "Only this. ", three, {{"S1", "Only this."}}},
        {"a decimal point does not end a sentence", "Pi is 3.14 today. Yes.", three,
         {{"S1", "Pi is 3.14 today."}, {"S2", "Yes."}}},
        {"silence has no turns", "Nobody spoke.", {{1.0, 0}}, {}},
    };
    for (const auto& c : cases) {
        reference.setFixedTranscript(c.transcript);
        auto reply = upload(wav(c.audio), true);
        EXPECT_EQ(reply["text"], c.transcript) << c.name;
        // The key is there even for silence, with an empty list: asked for and none found differs
        // from not asked for.
        ASSERT_TRUE(reply.contains("utterances")) << c.name;
        ASSERT_EQ(reply["utterances"].size(), c.expected.size()) << c.name << reply.dump();
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(reply["utterances"][i]["speakerId"], c.expected[i].speaker) << c.name;
            EXPECT_EQ(reply["utterances"][i]["text"], c.expected[i].text) << c.name;
        }
    }
}

TEST_F(SpeakerLabelledUpload, TurnsCarryTheirTimesAndComeOnlyWhenAsked) {
    reference.setFixedTranscript("First. Second.");
    const auto audio = wav({{1.0, 0.5}, {1.0, 0}, {0.5, 0.5}});
    // The same audio and transcript without the header give no key at all, not an empty list.
    EXPECT_FALSE(upload(audio, false).contains("utterances"));

    auto utterances = upload(audio, true)["utterances"];
    ASSERT_EQ(utterances.size(), 2u);
    // The times are those of the tones in `audio`, in seconds, with the 21 ms of leeway used for
    // the stretches above.
    EXPECT_NEAR(utterances[0]["startTime"].get<double>(), 0.0, 0.021);
    EXPECT_NEAR(utterances[0]["endTime"].get<double>(), 1.0, 0.021);
    EXPECT_NEAR(utterances[1]["startTime"].get<double>(), 2.0, 0.021);
    EXPECT_NEAR(utterances[1]["endTime"].get<double>(), 2.5, 0.021);
}

}  // namespace
}  // namespace velto::devserver
