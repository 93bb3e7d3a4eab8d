// Built optimized in every build (see BlockConvolver in RoomLoop.h).
#include <algorithm>

#include "tests/support/RoomLoop.h"

namespace velto::test {

// A real transform of 2 * block samples has block + 1 distinct bins: 257 for a block of 256. The
// empty response set here still makes one all-zero partition, so process() has a slot to write and
// gives silence.
BlockConvolver::BlockConvolver(std::size_t block)
    : block_(block), bins_(block + 1), fft_(2 * block), in_(2 * block, 0.0f), out_(2 * block),
      spectrum_(bins_), accRe_(bins_), accIm_(bins_) {
    setResponse({});
}

BlockConvolver::~BlockConvolver() = default;

// Cuts h into block-long partitions and keeps the spectrum of each, zero-padded to two blocks.
// With a block of 256, 600 taps make (600 + 255) / 256 = 3 partitions, the last holding 88 taps.
void BlockConvolver::setResponse(std::span<const float> h) {
    const std::size_t parts = std::max<std::size_t>(1, (h.size() + block_ - 1) / block_);
    partitionsRe_.assign(parts * bins_, 0.0f);
    partitionsIm_.assign(parts * bins_, 0.0f);
    std::vector<float> padded(2 * block_);
    for (std::size_t p = 0; p < parts; ++p) {
        std::fill(padded.begin(), padded.end(), 0.0f);
        // The comparison keeps the unsigned subtraction from wrapping when h is empty.
        const std::size_t at = p * block_, n = std::min(block_, h.size() > at ? h.size() - at : 0);
        std::copy_n(h.begin() + static_cast<std::ptrdiff_t>(at), n, padded.begin());
        fft_.forward(padded.data(), spectrum_.data());
        for (std::size_t k = 0; k < bins_; ++k) {
            partitionsRe_[p * bins_ + k] = spectrum_[k].real();
            partitionsIm_[p * bins_ + k] = spectrum_[k].imag();
        }
    }
    // The blocks heard so far stay: a longer response reaches back over silence at first.
    if (parts != partitions_) {
        // Reorders the ring for its new length, newest block in slot 0 and age a in slot (parts -
        // a) % parts, where process() looks for it. Growing from 3 to 4 partitions puts ages 0, 1,
        // 2 in slots 0, 3, 2 and leaves slot 1 silent; shrinking drops the oldest.
        std::vector<float> re(parts * bins_, 0.0f), im(parts * bins_, 0.0f);
        for (std::size_t age = 0; age < std::min(parts, partitions_); ++age) {
            const std::size_t from = (newest_ + partitions_ - age) % partitions_;
            std::copy_n(historyRe_.begin() + static_cast<std::ptrdiff_t>(from * bins_), bins_,
                        re.begin() + static_cast<std::ptrdiff_t>((parts - age) % parts * bins_));
            std::copy_n(historyIm_.begin() + static_cast<std::ptrdiff_t>(from * bins_), bins_,
                        im.begin() + static_cast<std::ptrdiff_t>((parts - age) % parts * bins_));
        }
        historyRe_ = std::move(re);
        historyIm_ = std::move(im);
        partitions_ = parts;
        newest_ = 0;
    }
}

// Overlap-save convolution: transforms the previous and the new block together, multiplies in the
// frequency domain and keeps the second half. x must hold exactly block_ samples, and y have room
// for as many.
void BlockConvolver::process(std::span<const float> x, std::span<float> y) {
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(block_), in_.end(), in_.begin());
    std::copy(x.begin(), x.end(), in_.begin() + static_cast<std::ptrdiff_t>(block_));
    // The slot stepped to holds the oldest spectrum, which the new one replaces.
    newest_ = (newest_ + 1) % partitions_;
    fft_.forward(in_.data(), spectrum_.data());
    float* newRe = historyRe_.data() + newest_ * bins_;
    float* newIm = historyIm_.data() + newest_ * bins_;
    for (std::size_t k = 0; k < bins_; ++k) {
        newRe[k] = spectrum_[k].real();
        newIm[k] = spectrum_[k].imag();
    }
    std::fill(accRe_.begin(), accRe_.end(), 0.0f);
    std::fill(accIm_.begin(), accIm_.end(), 0.0f);
    float* const accRe = accRe_.data();
    float* const accIm = accIm_.data();
    // Partition p meets the block heard p blocks ago.
    for (std::size_t p = 0; p < partitions_; ++p) {
        const std::size_t slot = (newest_ + partitions_ - p) % partitions_;
        const float* hr = partitionsRe_.data() + p * bins_;
        const float* hi = partitionsIm_.data() + p * bins_;
        const float* xr = historyRe_.data() + slot * bins_;
        const float* xi = historyIm_.data() + slot * bins_;
        for (std::size_t k = 0; k < bins_; ++k) {
            // Complex product summed over partitions, real and imaginary parts in separate arrays.
            accRe[k] += hr[k] * xr[k] - hi[k] * xi[k];
            accIm[k] += hr[k] * xi[k] + hi[k] * xr[k];
        }
    }
    for (std::size_t k = 0; k < bins_; ++k) spectrum_[k] = {accRe[k], accIm[k]};
    fft_.inverse(spectrum_.data(), out_.data());
    const float scale = 1.0f / float(2 * block_);
    // The first half of out_ is spoiled by circular wrap-around, so output starts at block_.
    for (std::size_t i = 0; i < block_; ++i) y[i] = out_[block_ + i] * scale;
}

}  // namespace velto::test
