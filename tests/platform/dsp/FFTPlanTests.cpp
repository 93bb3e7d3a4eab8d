// The planned transforms on arrays of any alignment, and plans made and run on several threads.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "platform/dsp/FFT.h"

namespace dsp = velto::platform::dsp;

namespace {

// The seed fixes the samples, so results can be compared for exact equality between runs of a
// transform.
std::vector<float> randomSignal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

}  // namespace

// A frame inside a longer buffer starts anywhere: an offset of one float breaks the alignment
// the plans were made for, and must give the same values through their copies.
TEST(FFTPlans, MisalignedArraysGiveTheSameTransforms) {
    constexpr std::size_t n = 512;
    const auto signal = randomSignal(n, 7);
    dsp::RealFFT fft(n);
    std::vector<std::complex<float>> aligned(fft.binCount());
    std::vector<float> alignedPower(fft.binCount()), alignedBack(n);
    fft.forward(signal.data(), aligned.data());
    fft.powerSpectrum(signal.data(), alignedPower.data());
    fft.inverse(aligned.data(), alignedBack.data());

    std::vector<float> shiftedIn(n + 1), shiftedPower(fft.binCount() + 1), shiftedBack(n + 1);
    std::copy(signal.begin(), signal.end(), shiftedIn.begin() + 1);
    // One spare element is allocated, but the output starts at the front, so this call differs
    // from the reference in its input alone.
    std::vector<std::complex<float>> shiftedBins(fft.binCount() + 1);
    fft.forward(shiftedIn.data() + 1, shiftedBins.data());  // misaligned input only
    fft.powerSpectrum(shiftedIn.data() + 1, shiftedPower.data() + 1);
    std::vector<std::complex<float>> oddStorage(fft.binCount() + 1);
    // A complex value is laid out as two floats, so stepping one float puts the array half an
    // element off. The spare element leaves room: 257 bins need 514 floats plus the one skipped,
    // out of 516.
    auto* oddBins =
        reinterpret_cast<std::complex<float>*>(reinterpret_cast<float*>(oddStorage.data()) + 1);
    std::copy(aligned.begin(), aligned.end(), oddBins);
    // An inverse real transform may be tempted to use its input as scratch space. This copy is
    // taken before the call so that the loop below can detect it.
    const auto binsBefore = std::vector<std::complex<float>>(oddBins, oddBins + fft.binCount());
    fft.inverse(oddBins, shiftedBack.data() + 1);
    for (std::size_t k = 0; k < fft.binCount(); ++k) {
        EXPECT_EQ(shiftedBins[k], aligned[k]) << k;
        EXPECT_EQ(shiftedPower[k + 1], alignedPower[k]) << k;
        EXPECT_EQ(oddBins[k], binsBefore[k]) << "the inverse leaves its input as it was";
    }
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(shiftedBack[i + 1], alignedBack[i]) << i;

    dsp::ComplexFFT complex(30);
    std::vector<std::complex<float>> in(30), out(30), oddOut(31);
    // Samples 0 to 29 become the real parts and 30 to 59 the imaginary parts. Here it is the
    // output that is misaligned.
    for (std::size_t i = 0; i < 30; ++i) in[i] = {signal[i], signal[i + 30]};
    complex.forward(in.data(), out.data());
    auto* odd = reinterpret_cast<std::complex<float>*>(reinterpret_cast<float*>(oddOut.data()) + 1);
    complex.forward(in.data(), odd);
    for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(odd[k], out[k]) << k;
}

// Plans are made and destroyed on several threads at once, and one complex transform serves
// them all.
TEST(FFTPlans, ThreadsMakeAndRunPlansTogether) {
    constexpr std::size_t n = 512;
    const auto signal = randomSignal(n, 3);
    std::vector<float> expected(n / 2 + 1);
    // The reference comes from a temporary transform on this thread before any other thread
    // starts.
    dsp::RealFFT(n).powerSpectrum(signal.data(), expected.data());
    // One const object is used by four threads without a lock, so forward must not keep working
    // data in the object.
    const dsp::ComplexFFT shared(64);
    // With 64 inputs equal to 1, bin 0 is their plain sum, exactly 64.
    std::vector<std::complex<float>> sharedIn(64, {1.0f, 0.0f});

    // Each thread writes to its own element, and the vectors are not resized while threads run, so
    // the results need no lock.
    std::vector<std::vector<float>> powers(4, std::vector<float>(n / 2 + 1));
    std::vector<std::complex<float>> dc(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while earlier threads are
    // running. The rest is captured by reference and outlives the threads, which are joined below.
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Building the transform inside the loop makes 20 constructions and destructions
                // per thread, which can overlap with those of the others.
                dsp::RealFFT fft(n);
                fft.powerSpectrum(signal.data(), powers[t].data());
                std::vector<std::complex<float>> out(64);
                shared.forward(sharedIn.data(), out.data());
                dc[t] = out[0];
            }
        });
    // The results may be read only after the joins, which order the threads' writes before the
    // checks.
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(powers[t], expected);
        EXPECT_EQ(dc[t], std::complex<float>(64.0f, 0.0f));
    }
}
