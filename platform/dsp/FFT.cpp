#include "platform/dsp/FFT.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

namespace velto::platform::dsp {

static_assert(sizeof(fftwf_complex) == sizeof(std::complex<float>));

namespace {

// FFTW's planner is not thread-safe (executing a plan is): every plan is made and destroyed
// under this lock.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

// Estimated plans: as fast as measured ones for the sizes used here (512 points), made at
// once, and the same on every run, so results do not depend on timing.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE;

template <class T>
struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t n)
        : data(static_cast<T*>(fftwf_malloc(sizeof(T) * (n ? n : 1)))) {
        if (!data) throw std::bad_alloc();
        std::memset(static_cast<void*>(data), 0, sizeof(T) * (n ? n : 1));
    }
    ~AlignedBuffer() { fftwf_free(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    T* data;
};

void destroyPlan(fftwf_plan plan) {
    if (!plan) return;
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(plan);
}

// A plan may run on other arrays than it was made with when their alignment is the same.
bool sameAlignment(const void* a, const void* b) {
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(a))) ==
           fftwf_alignment_of(static_cast<float*>(const_cast<void*>(b)));
}

fftwf_complex* cx(std::complex<float>* p) {
    return reinterpret_cast<fftwf_complex*>(p);
}
fftwf_complex* cx(const std::complex<float>* p) {
    return reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(p));
}

}  // namespace

struct ComplexFFT::Plan {
    Plan(std::size_t n, int sign) : in(n), out(n) {
        std::lock_guard lock(plannerMutex());
        plan = fftwf_plan_dft_1d(static_cast<int>(n), cx(in.data), cx(out.data), sign, kPlanFlags);
        if (!plan) throw std::bad_alloc();
    }
    ~Plan() { destroyPlan(plan); }

    // Runs on the caller's arrays when they are aligned as the plan's, else through copies.
    void run(std::size_t n, const std::complex<float>* input, std::complex<float>* output) const {
        if (sameAlignment(input, in.data) && sameAlignment(output, out.data)) {
            fftwf_execute_dft(plan, cx(input), cx(output));
            return;
        }
        AlignedBuffer<std::complex<float>> a(n), b(n);
        std::memcpy(static_cast<void*>(a.data), input, n * sizeof(std::complex<float>));
        fftwf_execute_dft(plan, cx(a.data), cx(b.data));
        std::memcpy(static_cast<void*>(output), b.data, n * sizeof(std::complex<float>));
    }

    AlignedBuffer<std::complex<float>> in, out;
    fftwf_plan plan = nullptr;
};

ComplexFFT::ComplexFFT(std::size_t n) : n_(n) {
    if (n == 0) throw std::invalid_argument("FFT size must be positive");
    forward_ = std::make_unique<Plan>(n, FFTW_FORWARD);
    inverse_ = std::make_unique<Plan>(n, FFTW_BACKWARD);
}

ComplexFFT::~ComplexFFT() = default;

void ComplexFFT::forward(const std::complex<float>* in, std::complex<float>* out) const {
    forward_->run(n_, in, out);
}

void ComplexFFT::inverse(const std::complex<float>* in, std::complex<float>* out) const {
    inverse_->run(n_, in, out);
}

void ComplexFFT::forward(const float* realIn, const float* imagIn, float* realOut,
                         float* imagOut) const {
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

// The forward and inverse plans of one size with the aligned buffers they were made on; the
// buffers double as the instance's scratch.
struct RealFFT::Plan {
    explicit Plan(std::size_t n) : real(n), bins(n / 2 + 1) {
        std::lock_guard lock(plannerMutex());
        forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), real.data, cx(bins.data), kPlanFlags);
        inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), cx(bins.data), real.data, kPlanFlags);
        if (!forward || !inverse) {
            if (forward) fftwf_destroy_plan(forward);
            if (inverse) fftwf_destroy_plan(inverse);
            throw std::bad_alloc();
        }
    }
    ~Plan() {
        destroyPlan(forward);
        destroyPlan(inverse);
    }

    AlignedBuffer<float> real;
    AlignedBuffer<std::complex<float>> bins;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

RealFFT::RealFFT(std::size_t n) : n_(n) {
    if (n == 0 || n % 2 != 0)
        throw std::invalid_argument("real FFT size must be even and positive");
    plan_ = std::make_unique<Plan>(n);
}

RealFFT::~RealFFT() = default;

void RealFFT::forward(const float* in, std::complex<float>* out) {
    if (sameAlignment(in, plan_->real.data) && sameAlignment(out, plan_->bins.data)) {
        fftwf_execute_dft_r2c(plan_->forward, const_cast<float*>(in), cx(out));
        return;
    }
    std::memcpy(plan_->real.data, in, n_ * sizeof(float));
    fftwf_execute(plan_->forward);
    std::memcpy(static_cast<void*>(out), plan_->bins.data,
                binCount() * sizeof(std::complex<float>));
}

void RealFFT::inverse(const std::complex<float>* in, float* out) {
    // The complex-to-real transform overwrites its input: it runs on a copy.
    std::memcpy(static_cast<void*>(plan_->bins.data), in, binCount() * sizeof(std::complex<float>));
    if (sameAlignment(out, plan_->real.data)) {
        fftwf_execute_dft_c2r(plan_->inverse, cx(plan_->bins.data), out);
        return;
    }
    fftwf_execute(plan_->inverse);
    std::memcpy(out, plan_->real.data, n_ * sizeof(float));
}

void RealFFT::powerSpectrum(const float* in, float* power) {
    const float* input = in;
    if (!sameAlignment(in, plan_->real.data)) {
        std::memcpy(plan_->real.data, in, n_ * sizeof(float));
        input = plan_->real.data;
    }
    fftwf_execute_dft_r2c(plan_->forward, const_cast<float*>(input), cx(plan_->bins.data));
    const auto* bins = reinterpret_cast<const float*>(plan_->bins.data);
    const std::size_t count = binCount();
    for (std::size_t k = 0; k < count; ++k)
        power[k] = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
}

}  // namespace velto::platform::dsp
