// The two on-device engines over the scripted model kinds: the batch engine's padding of short
// audio, word segments from token timings, result record and errors; the short-utterance
// recogniser's choice of an installed model and its wire audio; the live engine's pre-load
// buffer, flush, end-of-utterance pulse on the test clock, fallback and stop.

#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Velto/Audio/AudioSupport.h"
#include "Velto/Services/Streaming/StreamingSupport.h"
#include "Velto/Services/Transcription/LocalStreamingModelLoader.h"
#include "Velto/Services/Transcription/LocalStreamingTranscriptionService.h"
#include "Velto/Services/Transcription/OnDeviceUtteranceRecognizer.h"
#include "Velto/Services/Transcription/ParakeetASRLoader.h"
#include "Velto/Services/Transcription/ParakeetTranscriptionService.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "platform/audio/AudioFileReader.h"
#include "platform/audio/AudioFileWriter.h"
#include "runtime/Task.h"
#include "tests/Velto/Services/Transcription/OnDeviceTestSupport.h"
#include "tests/support/LogCapture.h"

namespace velto::ondevicetest {
namespace {

namespace audio = platform::audio;
using sonaro::TokenTiming;
using sonaro::eoutest::eou;
using sonaro::testing::LogCapture;

// Frames of 1280 samples: frame f (2 <= f, every fifth) carries token (f / 5) % 97 + 1, which
// the fake joint emits once; the words are "w<token>".
std::vector<float> scriptedAudio(std::size_t samples) {
    // Everything starts as silence, so only the frames written below can carry a token; too short
    // an input simply stays silent.
    std::vector<float> a(samples, 0.0f);
    // The bound uses whole frames and leaves at least three after the last word. 16000 samples
    // hold 12 frames, so f = 2 and f = 7 pass and f = 12 does not: tokens 1 and 2, heard as "w1
    // w2". Adding 3 on the left, rather than subtracting it from the frame count, keeps the
    // unsigned arithmetic from wrapping when the audio has fewer than three frames.
    for (std::size_t f = 2; f + 3 < samples / 1280; f += 5)
        std::fill_n(a.begin() + static_cast<std::ptrdiff_t>(f * 1280), 1280,
                    static_cast<float>((f / 5) % 97 + 1) * 32.0f / 32768.0f);
    return a;
}

// Writes mono 16-bit audio, so values read back differ slightly from the floats given here and
// tests compare them with a tolerance.
void writeWav(const fs::path& path, const std::vector<float>& samples, double rate = 16000) {
    audio::AudioFileWriter writer(
        path, audio::AudioFileSettings{
                  audio::AudioFileType::wav, {rate, 1}, audio::PcmEncoding::int16, 0});
    // The buffer is labelled with the same rate as the file, which makes the duration samples /
    // rate: 24000 samples at 48000 Hz are 0.5 s.
    writer.write(audio::PcmBuffer::mono(samples, rate));
    writer.finish();
}

// Counts the padded copies present now. Tests compare a count from before with one from after,
// since copies from elsewhere may already lie in this folder.
std::size_t paddedFilesInTemp() {
    std::size_t n = 0;
    // This form of directory_iterator throws if the folder does not exist, so
    // temporaryAudioDirectory() has to name an existing one.
    for (const auto& e : fs::directory_iterator(temporaryAudioDirectory()))
        if (e.path().filename().string().rfind("padded_", 0) == 0) ++n;
    return n;
}

// The loader stands above the service because members are built in declaration order and the
// service is handed the loader's address. The clock and the defaults come from the base fixture,
// so tests can move time and settings under the loader.
class BatchEngineTest : public OnDeviceTest {
protected:
    ParakeetASRLoader loader{{clock, defaults}};
    ParakeetTranscriptionService service{&loader};
    // This is the v2 model, so a test that transcribes with it has to install v2Folder() first.
    const ParakeetModel& english = ParakeetModel::defaultModel();
};

TEST_F(BatchEngineTest, ShortAudioIsPaddedWithSilenceToTheMinimum) {
    velto::testing::LogCapture logs;  // at the debug level
    // The minimum is a duration, not a sample count: 1.1 s is 17600 frames at 16 kHz but 52800 at
    // 48 kHz. Audio of exactly 1.1 s already meets it and is not copied.
    struct Case {
        double seconds;
        double rate;
        std::size_t paddedFrames;  // 0: used as it is
    } cases[] = {{0.5, 16000, 17600}, {1.1, 16000, 0}, {0.5, 48000, 52800}, {3.0, 16000, 0}};
    for (const auto& c : cases) {
        const auto file = dir.path() / "short.wav";
        std::vector<float> samples(static_cast<std::size_t>(c.seconds * c.rate), 0.25f);
        writeWav(file, samples, c.rate);
        const auto padded = padAudioIfNeeded(file, 1.1);
        if (c.paddedFrames == 0) {
            // Getting the same path back tells the caller that no copy was made, so there is
            // nothing to delete.
            EXPECT_EQ(padded, file) << c.seconds;
            continue;
        }
        // Dictated audio never goes to the shared temporary folder.
        EXPECT_EQ(padded.parent_path(), temporaryAudioDirectory());
        EXPECT_NE(padded.parent_path(), fs::temp_directory_path());
        // The mask drops bits such as set-group-id, which a folder may inherit, and leaves the
        // plain permissions: full access for the owner, none for group or others.
        EXPECT_EQ(fs::status(padded.parent_path()).permissions() & fs::perms::all,
                  fs::perms::owner_all);
        EXPECT_EQ(padded.extension(), ".wav");
        EXPECT_EQ(padded.filename().string().rfind("padded_", 0), 0u);
        // Seven characters, "padded_", are cut off; the rest of the stem must parse as a UUID,
        // which keeps copies made at the same time from sharing a name.
        EXPECT_TRUE(rt::Uuid::parse(padded.stem().string().substr(7)));
        auto read = audio::decodeAudioFile(padded);
        // An assertion rather than an expectation, because the checks below index up to the last
        // expected frame.
        ASSERT_EQ(read.frameLength(), c.paddedFrames);
        EXPECT_NEAR(read.samples(0)[0], 0.25f, 1e-3);
        // The last original sample survives and the one ten places later is exactly zero, so the
        // silence is appended at the end and neither replaces nor shifts the recording.
        EXPECT_NEAR(read.samples(0)[samples.size() - 1], 0.25f, 1e-3);
        EXPECT_EQ(read.samples(0)[samples.size() + 10], 0.0f);
        EXPECT_EQ(read.samples(0)[c.paddedFrames - 1], 0.0f);
        // The copy belongs to whoever asked for it; padAudioIfNeeded leaves it on disk.
        fs::remove(padded);
    }
    // The log names the lengths as they read.
    EXPECT_TRUE(logs.contains("Audio too short (500 ms), padding to 1.1 s"));
}

TEST_F(BatchEngineTest, TranscribesAShortRecordingFromAPaddedCopyAndSchedulesEviction) {
    writeBatchModel(v2Folder());
    const auto file = dir.path() / "half.wav";
    // 8000 samples are 0.5 s, below the minimum, so transcribe() has to go through a padded copy.
    writeWav(file, scriptedAudio(8000));
    const auto before = paddedFilesInTemp();
    velto::testing::LogCapture logs;
    auto result = service.transcribe(file, TranscriptionModel(english), std::nullopt);
    {
        // The recogniser's own time is measured on the wall clock; it reads as a person writes it
        // ("12 ms", "1.5 s").
        const std::regex readable("Parakeet transcription completed in [0-9]+(\\.[0-9]{1,2})? m?s");
        const auto logged = logs.messages();
        // regex_match has to fit the whole message, and the count must be exactly one, so a second
        // completion line for the same transcription fails as well.
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [&](const std::string& m) { return std::regex_match(m, readable); }),
                  1);
    }
    EXPECT_NEAR(*result.duration, 1.1, 1e-6);  // the recogniser saw the padded 1.1 s
    EXPECT_EQ(paddedFilesInTemp(), before);  // the copy is gone
    // No language was passed in; the record then says "auto", while a given one is stored as it
    // is, as the "de" of the next test shows.
    EXPECT_EQ(result.language, "auto");
    EXPECT_EQ(result.model, "parakeet-tdt-0.6b-v2");
    EXPECT_EQ(result.modelId, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(result.provider, core::ModelProvider::parakeet);
    EXPECT_EQ(result.metadata.at("modelVersion"), "v2");
    EXPECT_EQ(result.metadata.at("modelSize"), "474 MB");
    EXPECT_EQ(result.metadata.at("modelDisplayName"), "Parakeet V2 (English)");
    EXPECT_FALSE(result.wasEdited);
    EXPECT_EQ(result.diarizationStatus, DiarizationStatus::notRequested);
    EXPECT_TRUE(loader.isEvictionScheduled());
}

TEST_F(BatchEngineTest, WordSegmentsCarryTheRecognisedWordsInOrder) {
    writeBatchModel(v3Folder());
    const auto file = dir.path() / "long.wav";
    // Three seconds are above the minimum, so no silence is added. The 48000 samples hold 37 whole
    // frames, and f runs from 2 to 32: seven scripted words.
    writeWav(file, scriptedAudio(16000 * 3));
    // The first available model is v3, which is why v3Folder() was installed above.
    auto result = service.transcribe(file, TranscriptionModel(ParakeetModel::availableModels()[0]),
                                     std::string("de"));
    EXPECT_EQ(result.language, "de");
    EXPECT_EQ(result.metadata.at("modelVersion"), "v3");
    ASSERT_TRUE(result.segments);
    ASSERT_FALSE(result.segments->empty());
    std::string joined;
    for (const auto& s : *result.segments) {
        joined += (joined.empty() ? "" : " ") + s.text;
        EXPECT_LE(s.startTime, s.endTime);
    }
    // Joined with single spaces, the segments must give back the full text, so no word is lost,
    // doubled or moved between the two forms of the result.
    EXPECT_EQ(joined, result.text);
}

TEST_F(BatchEngineTest, RefusesCloudModelsAndMissingFilesBeforeLoadingAnything) {
    client::Components::Schemas::ModelInfo record;
    record.id = "q7-ultra";
    try {
        // x.wav was never written, yet the error names the model: the kind of model is checked
        // before the file is looked at.
        service.transcribe(dir.path() / "x.wav",
                           TranscriptionModel(ModelInfo::fromAPIModel(record)), std::nullopt);
        FAIL();
    } catch (const TranscriptionError& e) {
        EXPECT_EQ(e, TranscriptionError::unsupportedModel("q7-ultra"));
    }
    try {
        // No model is installed in this test either. The error is about the audio, so the file is
        // checked before any attempt to load a recogniser.
        service.transcribe(dir.path() / "absent.wav", TranscriptionModel(english), std::nullopt);
        FAIL();
    } catch (const TranscriptionError& e) {
        EXPECT_EQ(e.kind, TranscriptionError::Kind::invalidAudioFile);
    }
    EXPECT_EQ(loader.loadCount(), 0);
}

TEST_F(BatchEngineTest, AnUnreadableFileIsASystemErrorAndTheRecogniserStaysCached) {
    writeBatchModel(v2Folder());
    // The file exists and so passes the check for missing files; it fails later, when its contents
    // are decoded. That is why this error has another kind than the one for an absent file.
    writeText(dir.path() / "broken.wav", "RIFF not really");
    try {
        service.transcribe(dir.path() / "broken.wav", TranscriptionModel(english), std::nullopt);
        FAIL();
    } catch (const TranscriptionError& e) {
        EXPECT_EQ(e.kind, TranscriptionError::Kind::systemError);
    }
    // Bad audio says nothing against the recogniser, so it stays cached for the next recording.
    // Eviction must still be scheduled on this path, or a failed transcription would leave the
    // model in memory with no timer running.
    EXPECT_TRUE(loader.cachedManager());
    EXPECT_TRUE(loader.isEvictionScheduled());
}

// The recogniser borrows the loader in the same way as the batch service, so the loader again
// comes first.
class UtteranceRecognizerTest : public OnDeviceTest {
protected:
    ParakeetASRLoader loader{{clock, defaults}};
    OnDeviceUtteranceRecognizer recognizer{{&loader, defaults}};
};

TEST_F(UtteranceRecognizerTest, UsesOnlyAModelOnDiskTheSelectedOneFirst) {
    using sonaro::AsrModelVersion;
    // The selection is a preference and not a condition: an installed version is used even if the
    // setting names the other one or a cloud model, and only an empty disk gives no version.
    struct Case {
        const char* name;
        bool v2, v3;
        const char* selected;
        std::optional<AsrModelVersion> used;
    } cases[] = {
        {"nothing installed", false, false, "local/parakeet-tdt-0.6b-v2", std::nullopt},
        {"the selected one", true, true, "local/parakeet-tdt-0.6b-v3", AsrModelVersion::v3},
        {"the other when the selected is missing", true, false, "local/parakeet-tdt-0.6b-v3",
         AsrModelVersion::v2},
        {"a cloud model selected", false, true, "cloud/s1", AsrModelVersion::v3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Models written for the previous row would still count as installed, so each row starts
        // from an empty folder.
        fs::remove_all(models());
        if (c.v2) writeBatchModel(v2Folder());
        if (c.v3) writeBatchModel(v3Folder());
        selectModel(c.selected);
        EXPECT_EQ(recognizer.installedVersion(), c.used);
    }
    // Without a model nothing is loaded or fetched.
    fs::remove_all(models());
    try {
        recognizer.recognize(std::vector<float>(24000, 0.1f), 24000);
        FAIL() << "recognised without a model";
    } catch (const TranscriptionError& e) {
        EXPECT_EQ(e.kind, TranscriptionError::Kind::modelNotAvailable);
    }
    EXPECT_EQ(loader.loadCount(), 0);
    // The loader can download a missing model by itself, so an untouched server shows that the
    // recogniser gave up before asking it.
    EXPECT_TRUE(hub.server.requests().empty());
}

TEST_F(UtteranceRecognizerTest, HearsShortWireAudioAsTheBatchEngineHearsItsOwnRate) {
    writeBatchModel(v2Folder());
    // One second: the words of frames 2 and 7, padded to the engine's shortest audio.
    const auto at16k = scriptedAudio(16000);
    std::vector<float> at24k(24000);
    // Stretches 16 kHz to 24 kHz by repeating samples: i = 3 and i = 4 both read sample 2, and the
    // last, i = 23999, reads 15999, still in range. Multiplying before dividing matters, since 2 /
    // 3 alone is 0 in integers.
    for (std::size_t i = 0; i < at24k.size(); ++i) at24k[i] = at16k[i * 2 / 3];
    EXPECT_EQ(recognizer.recognize(at24k, 24000), "w1 w2");
    // The second of audio is 16000 samples once it is back at 16 kHz, so a length of 17600 or more
    // shows that silence was added before the model ran.
    EXPECT_GE(tdt.script->audioLengths.back(), 17600);  // 1.1 s at 16 kHz, at least
    EXPECT_TRUE(loader.isEvictionScheduled());
}

// Dictation and a spoken hand-off approval can recognise at the same moment on the one shared
// recogniser, whose decoder states are rewritten by every transcription.
TEST_F(UtteranceRecognizerTest, WaitsForADictationOnTheSharedRecogniser) {
    writeBatchModel(v2Folder());
    ParakeetTranscriptionService dictation{&loader};
    const auto file = dir.path() / "dictated.wav";
    writeWav(file, scriptedAudio(16000 * 2));
    // The reference text is taken before the second thread exists, with nothing else using the
    // recogniser.
    const auto expected = dictation.transcribe(file, TranscriptionModel(ParakeetModel::defaultModel()),
                                               std::nullopt).text;
    // Each list is filled by one thread alone and compared after the join, so neither needs a
    // lock.
    std::vector<std::string> dictated, heard;
    std::thread other([&] {
        for (int i = 0; i < 4; ++i)
            dictated.push_back(dictation.transcribe(
                file, TranscriptionModel(ParakeetModel::defaultModel()), std::nullopt).text);
    });
    // Runs on the test's own thread against the four dictations. Mixed decoder states would show
    // as a changed text on either side, which is why both lists are compared with fixed answers.
    for (int i = 0; i < 4; ++i) heard.push_back(recognizer.recognize(scriptedAudio(16000), 16000));
    other.join();
    EXPECT_EQ(dictated, std::vector<std::string>(4, expected));
    EXPECT_EQ(heard, std::vector<std::string>(4, "w1 w2"));
}

TEST(WordSegments, TokensJoinIntoWordsAtBoundaryMarks) {
    // A token that begins with this mark opens a new word, and one without it extends the current
    // word. The last row shows that a leading plain space opens a word too.
    const std::string mark = "\xE2\x96\x81";
    struct Case {
        std::vector<TokenTiming> tokens;
        // Text, start, end and confidence. A word starts with its first piece, ends with its last
        // and takes the mean of their confidences: 0.8 and 0.6 give "hello" 0.7. Blank, padding
        // and empty tokens make no word at all.
        std::vector<std::tuple<std::string, double, double, double>> words;
    } cases[] = {
        {{{mark + "hel", 1, 0.0, 0.2, 0.8f},
          {"lo", 2, 0.2, 0.4, 0.6f},
          {mark + "world", 3, 0.5, 0.9, 0.9f}},
         {{"hello", 0.0, 0.4, 0.7}, {"world", 0.5, 0.9, 0.9}}},
        {{{"<blank>", 0, 0, 1, 1.0f}, {"<pad>", 0, 1, 2, 1.0f}, {"", 0, 2, 3, 1.0f}}, {}},
        // A lone mark leaves an empty word: the next piece starts it with its own start, the
        // mark's confidence still counted.
        {{{mark, 1, 0.0, 0.1, 0.2f}, {"hi", 2, 0.3, 0.5, 0.8f}}, {{"hi", 0.3, 0.5, 0.5}}},
        {{{" a", 1, 0.0, 0.1, 1.0f}, {" b", 2, 0.2, 0.3, 0.5f}},
         {{"a", 0.0, 0.1, 1.0}, {"b", 0.2, 0.3, 0.5}}},
    };
    for (const auto& c : cases) {
        auto words = buildWordSegments(c.tokens);
        // The loop below indexes both lists by the same i, so unequal sizes have to stop the test
        // here.
        ASSERT_EQ(words.size(), c.words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto& [text, start, end, confidence] = c.words[i];
            EXPECT_EQ(words[i].text, text);
            EXPECT_DOUBLE_EQ(words[i].startTime, start);
            EXPECT_DOUBLE_EQ(words[i].endTime, end);
            // Token confidences are floats, and 0.8f is not the double 0.8, so the mean needs a
            // tolerance; the times are doubles passed through unchanged.
            EXPECT_NEAR(*words[i].confidence, confidence, 1e-6) << text;
        }
    }
}

TEST(ParakeetMetadata, RealTimeFactorIsAudioSecondsPerSecondOfProcessing) {
    sonaro::ASRResult r;
    r.duration = 10;
    r.processingTime = 0.5;
    auto m = parakeetMetadata(ParakeetModel::defaultModel(), "v2", r);
    // 10 s of audio in 0.5 s of work gives 20.00, so higher is faster. Both figures are stored as
    // text with two decimals.
    EXPECT_EQ(m.at("rtf"), "20.00");
    EXPECT_EQ(m.at("processingTime"), "0.50");
}

// MARK: - Live engine

TEST(PreLoadBuffer, KeepsThirtySecondsOfArrivalTimeBehindTheNewest) {
    PreLoadAudioBuffer buffer;
    auto chunk = std::make_shared<const audio::PcmBuffer>(
        audio::PcmBuffer::mono(std::vector<float>(160, 0.1f), 16000));
    std::int64_t evicted = 0;
    // Arrival times run from 0 to 40 s, 41 chunks of 10 ms each. Only the arrival time counts for
    // eviction: the chunks kept at the end hold just 310 ms of audio between them.
    for (std::int64_t t = 0; t <= 40'000; t += 1000)
        if (auto e = buffer.append(chunk, t)) {
            EXPECT_EQ(e->frames, e->chunks * 160);
            evicted += e->chunks;
        }
    // A chunk goes once it is more than 30 s older than the newest. The first leaves when t
    // reaches 31000, and by t = 40000 those from 0 to 9000 are gone.
    EXPECT_EQ(evicted, 10);
    ASSERT_EQ(buffer.chunks().size(), 31u);
    EXPECT_EQ(buffer.chunks().front().timestampMs, 10'000);  // exactly 30 s older: kept
    EXPECT_EQ(buffer.totalFrames(), 31 * 160);
    // The peak is taken after the new chunk is added and before the old one is dropped: 31 kept
    // plus 1. Draining empties the buffer but leaves this figure standing.
    EXPECT_EQ(buffer.peakChunkCount(), 32);
    EXPECT_EQ(buffer.drain().size(), 31u);
    EXPECT_EQ(buffer.totalFrames(), 0);
    EXPECT_EQ(buffer.peakChunkCount(), 32);
}

class LiveEngineTest : public OnDeviceTest {
protected:
    LocalStreamingModelLoader loader{{clock, defaults}};
    std::shared_ptr<LocalStreamingTranscriptionService> service =
        LocalStreamingTranscriptionService::make({&loader, clock});

    void TearDown() override {
        // Background tasks may still be using the service and the loader, so they must come to
        // rest before the base fixture and the members are taken down.
        rt::waitForTasksToRest();
        OnDeviceTest::TearDown();
    }

    // The samples are all alike because only their number matters: the scripted windows decide
    // which tokens are heard.
    static std::shared_ptr<const audio::PcmBuffer> samples(std::size_t n) {
        return std::make_shared<const audio::PcmBuffer>(
            audio::PcmBuffer::mono(std::vector<float>(n, 0.01f), 16000));
    }
    // One inner list holds the tokens of one encoder window, taken in order; an empty list is a
    // window in which nothing is said. The lock is needed because a running engine may read the
    // script from another thread.
    void scriptWindows(std::vector<std::vector<std::int64_t>> windows) {
        std::lock_guard lock(eouKinds.script->mutex);
        eouKinds.script->windows.assign(windows.begin(), windows.end());
    }
};

TEST_F(LiveEngineTest, WithoutTheModelTheSessionFallsBackAndDropsAudio) {
    try {
        service->start();
        FAIL();
    } catch (const StreamingTranscriptionError& e) {
        EXPECT_EQ(e.kind, StreamingTranscriptionError::Kind::modelNotDownloaded);
    }
    EXPECT_TRUE(service->isFallbackMode());
    EXPECT_FALSE(service->isConnected());
    service->processAudio(samples(5120));
    // In fallback no recogniser is coming to replay the audio, so keeping it would only fill the
    // buffer. stop() still works then and returns an empty text instead of throwing.
    EXPECT_EQ(service->bufferedChunkCount(), 0u);
    EXPECT_EQ(service->stop(), "");
    EXPECT_TRUE(loader.isEvictionScheduled());
}

TEST_F(LiveEngineTest, AudioBeforeTheRecogniserIsReplayedBeforeLiveAudio) {
    writePreviewModel();
    scriptWindows({{1}, {}, {2}});
    // 10080 samples make the first window; each 5120 more the next.
    service->processAudio(samples(5120));
    // 5120 + 4960 = 10080 samples, so the two buffered chunks complete exactly the first window
    // and yield "hello". The two live chunks bring the empty window and then "world".
    service->processAudio(samples(4960));
    EXPECT_EQ(service->bufferedChunkCount(), 2u);
    service->start();
    EXPECT_TRUE(service->isConnected());
    service->processAudio(samples(5120));
    service->processAudio(samples(5120));
    EXPECT_EQ(service->stop(), "hello world");
    // Counts the chunks replayed from the buffer; the two sent after start() are not among them.
    EXPECT_EQ(service->preLoadBufferFlushedChunks(), 2);
    EXPECT_EQ(service->finalTranscript(), "hello world");
    EXPECT_EQ(service->partialTranscript(), "");
    EXPECT_FALSE(service->isConnected());
    EXPECT_TRUE(loader.isEvictionScheduled());
}

TEST_F(LiveEngineTest, AFailingChunkEndsTheFlushThere) {
    writePreviewModel();
    eouKinds.script->failAtEncoderCall = 4;  // the window that buffered chunk 4 completes
    // The windows complete at 10080, 15200, 20320 and 25440 samples. After four chunks there are
    // 20480 samples and three windows; the fifth chunk, index 4 counted from zero, brings 25600
    // and triggers the fourth encoder call, which fails. Four chunks have been processed by then,
    // so both log lines say 4/12.
    for (int i = 0; i < 12; ++i) service->processAudio(samples(5120));
    LogCapture logs;
    service->start();
    // The counts below are final only once no task is left running.
    rt::waitForTasksToRest();
    EXPECT_EQ(service->preLoadBufferFlushedChunks(), 4);
    // No further encoder call follows the failing one: the other seven chunks are given up, not
    // tried one by one.
    EXPECT_EQ(eouKinds.script->encoderCalls, 4);
    EXPECT_TRUE(logs.contains("Failed to process pre-load audio at chunk 4/12"));
    EXPECT_TRUE(logs.contains("Pre-load flush complete: processed 4/12 chunks"));
}

TEST_F(LiveEngineTest, AnEndOfUtterancePulsesForHalfASecondAndShowsItsText) {
    writePreviewModel();
    service->start();
    std::vector<bool> pulses;
    auto sub = service->observeEouDetected([&](bool f) { pulses.push_back(f); });
    // Seven lists for seven windows: 10080 samples make the first and 6 * 5120 the rest. The end
    // token comes in each of them, yet the observer must see a single pulse.
    scriptWindows({{1, eou}, {eou}, {eou}, {eou}, {eou}, {eou}, {eou}});
    service->processAudio(samples(10080 + 6 * 5120));
    EXPECT_TRUE(service->eouDetected());
    EXPECT_EQ(service->partialTranscript(), "hello");
    // The pulse is timed on the test clock, so both sides of its end can be checked: still on
    // after 499 ms, off at 500.
    clock->advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(service->eouDetected());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(service->eouDetected());
    // The first false is the current value, delivered on subscribing; the pulse itself is the true
    // and the false after it.
    EXPECT_EQ(pulses, (std::vector<bool>{false, true, false}));
}

TEST_F(LiveEngineTest, AnEqualPartialIsNotPublishedAgainAndResetClearsTheSession) {
    writePreviewModel();
    service->start();
    std::vector<std::string> partials;
    auto sub =
        service->observePartialTranscript([&](const std::string& t) { partials.push_back(t); });
    // The second and third windows add no token, so the text remains "hello" and must not reach
    // the observer again. The empty string before it is the value at the time of subscribing.
    scriptWindows({{1}, {}, {}});
    service->processAudio(samples(10080 + 2 * 5120));
    EXPECT_EQ(partials, (std::vector<std::string>{"", "hello"}));
    service->reset();
    EXPECT_EQ(service->partialTranscript(), "");
    EXPECT_FALSE(service->isConnected());
    EXPECT_EQ(partials.back(), "");
    // After a reset, audio is buffered again.
    service->processAudio(samples(5120));
    // A reset returns the service to its state before start(), unlike fallback, where the same
    // call would drop the chunk.
    EXPECT_EQ(service->bufferedChunkCount(), 1u);
}

}  // namespace
}  // namespace velto::ondevicetest
