#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace velto::platform::dsp {

// Forward and inverse complex DFT of a fixed size (any size; fastest for products of small
// primes), planned once by FFTW. Unscaled in both directions: inverse(forward(x)) = n * x.
// Arrays aligned as malloc aligns them are transformed in place of copies.
class ComplexFFT {
public:
    explicit ComplexFFT(std::size_t n);
    ~ComplexFFT();
    ComplexFFT(const ComplexFFT&) = delete;
    ComplexFFT& operator=(const ComplexFFT&) = delete;

    std::size_t size() const { return n_; }

    // `in` and `out` hold size() values and must not overlap.
    void forward(const std::complex<float>* in, std::complex<float>* out) const;
    void inverse(const std::complex<float>* in, std::complex<float>* out) const;

    // Split form: real and imaginary parts in separate arrays (any of them may be reused by the
    // caller between calls). Allocates no memory after construction.
    void forward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) const;

private:
    struct Plan;
    std::size_t n_;
    std::unique_ptr<Plan> forward_;
    std::unique_ptr<Plan> inverse_;
};

// DFT of real input of an even size n: n/2 + 1 complex bins, planned once by FFTW. Unscaled in
// both directions. An instance keeps scratch memory, so one instance serves one thread at a
// time.
class RealFFT {
public:
    explicit RealFFT(std::size_t n);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    std::size_t size() const { return n_; }
    std::size_t binCount() const { return n_ / 2 + 1; }

    void forward(const float* in, std::complex<float>* out);
    void inverse(const std::complex<float>* in, float* out);

    // |X[k]|^2 for the binCount() bins of the real input `in`.
    void powerSpectrum(const float* in, float* power);

private:
    struct Plan;
    std::size_t n_;
    std::unique_ptr<Plan> plan_;
};

}  // namespace velto::platform::dsp
