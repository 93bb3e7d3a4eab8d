#include "platform/dsp/FFT.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace velto::platform::dsp {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

struct ComplexFFT::Plan {
    kiss_fft_cfg cfg = nullptr;
    ~Plan() { std::free(cfg); }
};

ComplexFFT::ComplexFFT(std::size_t n) : n_(n) {
    if (n == 0) throw std::invalid_argument("FFT size must be positive");
    forward_ = std::make_unique<Plan>();
    inverse_ = std::make_unique<Plan>();
    forward_->cfg = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    inverse_->cfg = kiss_fft_alloc(static_cast<int>(n), 1, nullptr, nullptr);
    if (!forward_->cfg || !inverse_->cfg) throw std::bad_alloc();
}

ComplexFFT::~ComplexFFT() = default;

void ComplexFFT::forward(const std::complex<float>* in, std::complex<float>* out) const {
    kiss_fft(forward_->cfg, reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
}

void ComplexFFT::inverse(const std::complex<float>* in, std::complex<float>* out) const {
    kiss_fft(inverse_->cfg, reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
}

void ComplexFFT::forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) const {
    // Interleaving costs two passes over n values; thread-local scratch keeps the call reentrant.
    thread_local std::vector<std::complex<float>> in, out;
    in.resize(n_);
    out.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) in[i] = {realIn[i], imagIn ? imagIn[i] : 0.0f};
    forward(in.data(), out.data());
    for (std::size_t i = 0; i < n_; ++i) {
        realOut[i] = out[i].real();
        imagOut[i] = out[i].imag();
    }
}

struct RealFFT::Plan {
    kiss_fftr_cfg cfg = nullptr;
    ~Plan() { std::free(cfg); }
};

RealFFT::RealFFT(std::size_t n) : n_(n) {
    if (n == 0 || n % 2 != 0) throw std::invalid_argument("real FFT size must be even and positive");
    forward_ = std::make_unique<Plan>();
    inverse_ = std::make_unique<Plan>();
    forward_->cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    inverse_->cfg = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
    if (!forward_->cfg || !inverse_->cfg) throw std::bad_alloc();
    scratch_ = std::make_unique<std::complex<float>[]>(binCount());
}

RealFFT::~RealFFT() = default;

void RealFFT::forward(const float* in, std::complex<float>* out) {
    kiss_fftr(forward_->cfg, in, reinterpret_cast<kiss_fft_cpx*>(out));
}

void RealFFT::inverse(const std::complex<float>* in, float* out) {
    kiss_fftri(inverse_->cfg, reinterpret_cast<const kiss_fft_cpx*>(in), out);
}

void RealFFT::powerSpectrum(const float* in, float* power) {
    forward(in, scratch_.get());
    const std::size_t bins = binCount();
    for (std::size_t k = 0; k < bins; ++k) {
        const float re = scratch_[k].real(), im = scratch_[k].imag();
        power[k] = re * re + im * im;
    }
}

}  // namespace velto::platform::dsp
