/*
 * Feeds numbered samples into a stream that cuts them into chunks, and checks the size, start time
 * and first value of what comes out. Writes append to a bounded buffer; complete chunks go to a
 * handler during the write, or wait there until they are pulled. After a chunk is taken, the
 * buffer advances by the skip, so the overlap stays stored for the next one. The cases vary
 * startup, overflow, time stamps and handler behaviour, mostly at 16 kHz, where 0.25 s is 4000
 * samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>

#include "Sonaro/Shared/Audio/AudioStream.h"
#include "runtime/Clock.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::testing;
using CS = AudioStreamChunkingStrategy;
using SS = AudioStreamStartupStrategy;

namespace {

// Summary of one delivery: sample count, start time in seconds, and first sample, which is 0 for
// an empty chunk.
struct Chunk {
    std::size_t size;
    double start;
    float first;
};

// Collects what a handler receives.
struct Recorder {
    std::vector<Chunk> chunks;
    std::vector<std::vector<float>> data;
    // The returned closure points at this recorder, so the recorder must stay in place while
    // chunks can still be delivered.
    AudioStream::ChunkHandler handler() {
        return [this](std::vector<float> c, double t) {
            // The summary reads the size and front of c, so it has to come before the move below.
            chunks.push_back({c.size(), t, c.empty() ? 0.0f : c.front()});
            data.push_back(std::move(c));
        };
    }
};

// Sample i of the stream has the value i + 1, so chunks show where they came from.
std::vector<float> ramp(std::size_t from, std::size_t n) {
    std::vector<float> v(n);
    // Floats hold integers exactly up to 2^24, far above the values used here, so tests may
    // compare with ==.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i + 1);
    return v;
}

// Returns the kind of error the constructor throws, so that each bad argument set can be checked
// in one line.
AudioStreamError::Kind constructionError(double duration, std::optional<double> skip, std::optional<double> capacity) {
    try {
        AudioStream(duration, skip, 0, CS::useFixedSkip, SS::startSilent, 16000, capacity);
    } catch (const AudioStreamError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "construction succeeded";
    // The failure is already recorded above; this value just satisfies the return type, as FAIL()
    // cannot be used in a function that returns something.
    return AudioStreamError::Kind::bufferTooSmall;
}

}  // namespace

TEST(AudioStream, SizesAndConstructionErrors) {
    AudioStream s(1.0);
    EXPECT_EQ(s.chunkSize(), 16000);
    EXPECT_EQ(s.skipSize(), 16000);
    // By default the buffer holds more than one chunk: here 32000 samples, twice the chunk size.
    EXPECT_EQ(s.bufferSize(), 32000);
    EXPECT_EQ(s.overlapSize(), 0);
    EXPECT_DOUBLE_EQ(s.overlapDuration(), 0.0);
    AudioStream overlapping(1.0, 0.25);
    // Overlap is chunk minus skip: 16000 - 4000 = 12000 samples, or 0.75 s.
    EXPECT_EQ(overlapping.overlapSize(), 12000);
    EXPECT_DOUBLE_EQ(overlapping.overlapDuration(), 0.75);

    // 0.00003 s is 0.48 samples, which rounds to zero and leaves no chunk.
    EXPECT_EQ(constructionError(0.00003, std::nullopt, std::nullopt), AudioStreamError::Kind::invalidChunkDuration);
    EXPECT_EQ(constructionError(1.0, 2.0, std::nullopt), AudioStreamError::Kind::invalidChunkSkip);
    EXPECT_EQ(constructionError(1.0, 0.00001, std::nullopt), AudioStreamError::Kind::invalidChunkSkip);
    // Half a second of capacity cannot hold a chunk of one second.
    EXPECT_EQ(constructionError(1.0, std::nullopt, 0.5), AudioStreamError::Kind::bufferTooSmall);
    // 0.00004 s is 0.64 samples, which rounds to one.
    EXPECT_NO_THROW(AudioStream(0.00004, std::nullopt, 0, CS::useFixedSkip, SS::startSilent, 16000));
}

TEST(AudioStream, StartupStrategies) {
    {
        SCOPED_TRACE("startSilent");
        AudioStream s(1.0, 0.25, 10.0, CS::useMostRecent, SS::startSilent);
        Recorder r;
        s.setChunkHandler(r.handler());
        // One sample short of the skip of 4000, so nothing may be delivered yet.
        s.write(ramp(0, 3999));
        EXPECT_TRUE(r.chunks.empty());
        s.write(ramp(3999, 1));
        ASSERT_EQ(r.chunks.size(), 1u);
        EXPECT_EQ(r.chunks[0].size, 16000u);
        // The chunk counts as preceded by 12000 samples of silence, so it starts 0.75 s before the
        // stream's start time of 10.0.
        EXPECT_DOUBLE_EQ(r.chunks[0].start, 9.25);
        EXPECT_EQ(std::count(r.data[0].begin(), r.data[0].begin() + 12000, 0.0f), 12000);
        EXPECT_EQ(r.data[0][12000], 1.0f);
        s.write(ramp(4000, 4000));
        ASSERT_EQ(r.chunks.size(), 2u);
        EXPECT_DOUBLE_EQ(r.chunks[1].start, 9.5);
    }
    {
        SCOPED_TRACE("rampUpChunkSize");
        AudioStream s(1.0, 0.25, 10.0, CS::useFixedSkip, SS::rampUpChunkSize);
        Recorder r;
        s.setChunkHandler(r.handler());
        for (int i = 0; i < 7; ++i) s.write(ramp(4000 * i, 4000));
        ASSERT_EQ(r.chunks.size(), 7u);
        // Chunks grow by one skip from a fixed start until they reach 16000 samples; after that
        // the size stays and the start moves on by 0.25 s.
        const std::size_t sizes[] = {4000, 8000, 12000, 16000, 16000, 16000, 16000};
        const double starts[] = {10.0, 10.0, 10.0, 10.0, 10.25, 10.5, 10.75};
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(r.chunks[i].size, sizes[i]) << i;
            EXPECT_DOUBLE_EQ(r.chunks[i].start, starts[i]) << i;
        }
        // The fifth chunk is the first to slide, past 4000 samples, so it begins with the value
        // 4001.
        EXPECT_EQ(r.chunks[4].first, 4001.0f);
    }
    {
        SCOPED_TRACE("waitForFullChunk");
        AudioStream s(1.0, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk);
        Recorder r;
        s.setChunkHandler(r.handler());
        s.write(ramp(0, 15999));
        EXPECT_TRUE(r.chunks.empty());
        s.write(ramp(15999, 1));
        ASSERT_EQ(r.chunks.size(), 1u);
        EXPECT_DOUBLE_EQ(r.chunks[0].start, 0.0);
        s.write(ramp(16000, 4000));
        ASSERT_EQ(r.chunks.size(), 2u);
        EXPECT_DOUBLE_EQ(r.chunks[1].start, 0.25);
        // The second chunk reuses 12000 samples of the first and adds the 4000 just written.
        EXPECT_EQ(r.chunks[1].first, 4001.0f);
    }
}

TEST(AudioStream, OverflowKeepsTheNewestSamples) {
    {
        SCOPED_TRACE("useMostRecent");
        AudioStream s(1.0, 0.25, 0.0, CS::useMostRecent, SS::waitForFullChunk);
        Recorder r;
        s.setChunkHandler(r.handler());
        s.write(ramp(0, 48000));
        ASSERT_EQ(r.chunks.size(), 1u);
        // Of three seconds written, the newest 16000 samples win: they start at sample 32000,
        // which is 2.0 s.
        EXPECT_DOUBLE_EQ(r.chunks[0].start, 2.0);
        EXPECT_EQ(r.chunks[0].first, 32001.0f);
        // Delivery frees one skip, not the whole chunk, so 16000 - 4000 samples remain and the
        // buffer now starts at 2.25 s.
        EXPECT_EQ(s.writeIndex(), 12000);
        EXPECT_DOUBLE_EQ(s.bufferStartTime(), 2.25);
    }
    {
        SCOPED_TRACE("useFixedSkip");
        AudioStream s(1.0, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk);
        Recorder r;
        s.setChunkHandler(r.handler());
        s.write(ramp(0, 48000));
        ASSERT_EQ(r.chunks.size(), 2u);
        // The buffer keeps the last 20000 samples, from 28000 on, and 28000 / 16000 is 1.75 s.
        // That is room for two chunks one skip apart, leaving 12000 stored.
        EXPECT_DOUBLE_EQ(r.chunks[0].start, 1.75);
        EXPECT_EQ(r.chunks[0].first, 28001.0f);
        EXPECT_DOUBLE_EQ(r.chunks[1].start, 2.0);
        EXPECT_EQ(s.writeIndex(), 12000);
    }
}

TEST(AudioStream, TimeStampsFillGapsAndOverwriteOverlaps) {
    AudioStream s(1.0, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk);
    // A stamp gives the time of the block's end, not its start: 1600 samples ending at 0.1 s fill
    // the buffer from 0 exactly.
    s.write(ramp(0, 1600), 0.1);
    EXPECT_EQ(s.writeIndex(), 1600);
    s.write(ramp(1600, 1600), 0.3);  // 1,600 zeros first
    EXPECT_EQ(s.writeIndex(), 4800);
    // The block covers samples 2400 to 4000. The write position follows its end, so the 800 older
    // samples beyond it are dropped.
    s.write(ramp(3200, 1600), 0.25);  // ends at sample 4,000
    EXPECT_EQ(s.writeIndex(), 4000);
    // A stamp before the buffer's start moves the start back.
    s.write(ramp(0, 100), 0.0);
    // The 100 samples end at 0.0 and so begin before the buffer did; what was stored earlier is
    // discarded.
    EXPECT_EQ(s.writeIndex(), 100);
    EXPECT_DOUBLE_EQ(s.bufferStartTime(), -100.0 / 16000.0);

    AudioStream t(1.0, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk);
    t.write(ramp(0, 1600), 0.1);
    // 1.1 s is sample 17600, so this block begins at 3200 while the first one ended at 1600.
    t.write(ramp(1600, 14400), 1.1);  // 1,600 zeros then the block: a chunk is complete
    std::vector<float> chunk;
    ASSERT_TRUE(t.readNextChunk([&](std::vector<float> c, double start) {
        chunk = std::move(c);
        return start;
    }));
    EXPECT_EQ(chunk[1599], 1600.0f);
    EXPECT_EQ(chunk[1600], 0.0f);
    EXPECT_EQ(chunk[3199], 0.0f);
    EXPECT_EQ(chunk[3200], 1601.0f);
    // A silence gap larger than the whole buffer keeps only what fits.
    AudioStream u(1.0, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk);
    u.write(ramp(0, 100), 100.0);
    // The block ends at sample 1600000, but the buffer holds 20000: silence, with the 100 written
    // samples at its end.
    EXPECT_EQ(u.writeIndex(), 20000);
    EXPECT_TRUE(u.hasChunkReady());
}

TEST(AudioStream, HandlersPullingAndEmptyWrites) {
    AudioStream s(0.5, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk, 16000);
    // With chunks of 8000 and a skip of 4000, these samples make exactly two chunks, at 0 and 0.25
    // s.
    s.write(ramp(0, 12000));
    EXPECT_TRUE(s.hasChunkReady());
    // An empty write delivers nothing, even with a chunk waiting.
    Recorder r;
    s.setChunkHandler(r.handler());
    s.write(std::vector<float>{});
    EXPECT_TRUE(r.chunks.empty());
    s.removeChunkHandler();

    // The callback's return value comes back in an optional, which is empty when no full chunk is
    // stored.
    auto first = s.readNextChunk<std::deque<float>>([](std::deque<float> c, double t) { return std::pair{c.size(), t}; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 8000u);
    EXPECT_DOUBLE_EQ(first->second, 0.0);
    EXPECT_TRUE(s.readNextChunk([](std::vector<float>, double t) { return t; }).has_value());
    EXPECT_FALSE(s.readNextChunk([](std::vector<float>, double t) { return t; }).has_value());

    // A handler for another collection type, and any range as input.
    std::vector<std::size_t> sizes;
    s.setChunkHandler<std::list<float>>(std::function<void(std::list<float>, double)>(
        [&](std::list<float> c, double) { sizes.push_back(c.size()); }));
    // The two reads left 4000 samples of overlap, so 4000 more complete one chunk.
    std::list<float> more(4000, 1.0f);
    s.write(more);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8000}));
}

TEST(AudioStream, AFailingHandlerStopsTheWriteAndKeepsTheRest) {
    // The capacity of 1.0 s is 16000 samples, so the 12000 written below fit as three whole
    // chunks.
    AudioStream s(0.25, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk, 16000, 1.0);
    int calls = 0;
    s.setChunkHandler([&](std::vector<float>, double) {
        ++calls;
        throw velto::rt::GenericError("consumer failed");
    });
    EXPECT_THROW(s.write(ramp(0, 12000)), velto::rt::GenericError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.hasChunkReady());
    Recorder r;
    s.setChunkHandler(r.handler());
    // Delivery needs a non-empty write, so a single sample sets it off again. The chunk whose
    // handler threw is not repeated: the next one starts at 4001.
    s.write(ramp(12000, 1));
    EXPECT_EQ(r.chunks.size(), 2u);  // the two that were still stored
    EXPECT_EQ(r.chunks[0].first, 4001.0f);
}

TEST(AudioStream, HandlersMayCallBackIntoTheStream) {
    AudioStream s(0.25, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk, 16000, 1.0);
    std::vector<double> starts;
    s.setChunkHandler([&](std::vector<float>, double t) {
        starts.push_back(t);
        // The handler removes itself while it is running, so the stream must allow this call
        // during delivery. The other two chunks then stay stored.
        if (starts.size() == 1) s.removeChunkHandler();  // applies from the next chunk on
    });
    s.write(ramp(0, 12000));
    EXPECT_EQ(starts, (std::vector<double>{0.0}));
    EXPECT_TRUE(s.hasChunkReady());
}

TEST(AudioStream, AsyncHandlersRunInTheirOwnTasks) {
    AudioStream s(0.25, 0.25, 0.0, CS::useFixedSkip, SS::waitForFullChunk, 16000, 1.0);
    std::mutex m;
    std::vector<double> starts;
    s.setAsyncChunkHandler([&](std::vector<float> c, double t) {
        EXPECT_EQ(c.size(), 4000u);
        // The tasks may run at the same time, so the shared vector needs the lock.
        std::lock_guard lock(m);
        starts.push_back(t);
    }, TaskPriority::high);
    s.write(ramp(0, 12000));
    // The handler refers to locals of this test, so its tasks must be done before the results are
    // read and the scope ends.
    ASSERT_TRUE(velto::rt::waitForTasksToRest());
    std::lock_guard lock(m);
    // Separate tasks may finish in any order, so only the set of start times is compared.
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.25, 0.5}));
}

TEST(AudioStream, BuffersAndSampleBuffersAreConvertedFirst) {
    AudioStream s(1.0, std::nullopt, 0.0, CS::useFixedSkip, SS::waitForFullChunk);
    Recorder r;
    s.setChunkHandler(r.handler());
    // Despite its name this is one channel's tone; it is copied to both channels so that mixing
    // down leaves it unchanged.
    const auto stereo = sine(500, 48000, 48000, 0.5f);
    auto buffer = AudioPCMBuffer::make(AudioFormat::standard(48000, 2), 48000);
    buffer->setFrameLength(48000);
    std::copy(stereo.begin(), stereo.end(), buffer->floatChannel(0));
    std::copy(stereo.begin(), stereo.end(), buffer->floatChannel(1));
    s.write(*buffer);
    ASSERT_EQ(r.chunks.size(), 1u);
    EXPECT_EQ(r.chunks[0].size, 16000u);
    EXPECT_NEAR(r.data[0][8000], sine(500, 16000, 16000, 0.5f)[8000], 2e-3);

    std::vector<std::uint8_t> bytes(32000 * 2);
    for (std::size_t i = 0; i < 32000; ++i) {
        const auto v = static_cast<std::int16_t>(i % 2 ? 1000 : -1000);
        // memcpy writes the 16-bit value into the byte vector without an aliasing or alignment
        // problem.
        std::memcpy(&bytes[i * 2], &v, 2);
    }
    // 32000 samples at 32 kHz last one second and become 16000, exactly one more chunk.
    s.write(AudioSampleBuffer(AudioStreamBasicDescription{32000, AudioCommonFormat::pcmFormatInt16, 1, true}, bytes, 32000));
    EXPECT_EQ(r.chunks.size(), 2u);
    EXPECT_THROW(s.write(AudioSampleBuffer(std::nullopt, bytes, 10)), AudioConverterError);
    // Both full chunks were consumed without overlap, and the buffer lacking a format added
    // nothing before it threw.
    EXPECT_EQ(s.writeIndex(), 0);
}
