/*
 * Test doubles that let audio code run without real waiting, capture hardware or a sound server. A
 * factory closure builds numbered engines that write into one shared journal, so the order of
 * calls across several engines can be checked. The test then pushes buffers or errors through the
 * callbacks that the code under test installed. The hardware double keeps a plain device list, and
 * changing that list notifies nobody until the change is announced separately.
 */
#include "AudioAppTestSupport.h"

#include <stdexcept>

namespace velto::test {

rt::Instant ImmediateClock::now() const {
    return rt::Instant(rt::Duration(elapsed_.load()));
}
// Shares the counter with now(), so a two-second sleep moves both times by two seconds.
rt::Date ImmediateClock::wallNow() const {
    return rt::Date::fromTimeIntervalSince1970(1'767'225'600 +
                                               rt::toSeconds(rt::Duration(elapsed_.load())));
}
// Raises the counter to the deadline by compare-and-swap. A failed exchange reloads current, so
// the loop also ends once another thread has moved time to or past the target. Time never runs
// backwards: with the counter at 500, a deadline of 300 leaves it at 500.
void ImmediateClock::sleepUntil(rt::Instant deadline) {
    auto target = deadline.time_since_epoch().count();
    auto current = elapsed_.load();
    while (target > current && !elapsed_.compare_exchange_weak(current, target)) {
    }
}
// Runs the callback on the calling thread before returning, so the caller must not hold a lock
// that fire needs, and cancelling the handle has nothing left to stop.
std::shared_ptr<rt::TimerHandle> ImmediateClock::schedule(rt::Instant deadline,
                                                          std::function<void()> fire) {
    sleepUntil(deadline);
    fire();
    struct Done final : rt::TimerHandle {
        void cancel() override {}
    };
    return std::make_shared<Done>();
}

platform::audio::PcmBuffer makeBuffer(platform::audio::AudioFormat format, std::size_t frames,
                                      const std::function<float(int, std::size_t)>& value) {
    platform::audio::PcmBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (int c = 0; c < format.channelCount; ++c)
        for (std::size_t i = 0; i < frames; ++i) buffer.channel(c)[i] = value(c, i);
    return buffer;
}

platform::audio::PcmBuffer constantBuffer(platform::audio::AudioFormat format, std::size_t frames,
                                          float value) {
    return makeBuffer(format, frames, [value](int, std::size_t) { return value; });
}

// ---- FakeEngine ----

FakeEngine::FakeEngine(int n, std::shared_ptr<EngineJournal> journal,
                       platform::audio::AudioFormat f)
    : number(n), format(f), journal_(std::move(journal)) {
    journal_->add("create#" + std::to_string(number));
}

void FakeEngine::prepare() {
    journal_->add("prepare#" + std::to_string(number));
}
bool FakeEngine::isRunning() const {
    return running_;
}
// The attempt is journalled before the refusal, so a failed start still appears as start#n while
// running_ stays unchanged.
void FakeEngine::start() {
    journal_->add("start#" + std::to_string(number));
    if (failStart)
        throw platform::audio::AudioError(platform::audio::AudioError::Kind::streamFailed, "fake",
                                          "refused");
    running_ = true;
}
void FakeEngine::stop() {
    // Stopping an idle engine leaves no entry, so a second stop in a row is invisible in the
    // journal.
    if (running_) journal_->add("stop#" + std::to_string(number));
    running_ = false;
}
void FakeEngine::reset() {
    journal_->add("reset#" + std::to_string(number));
}
platform::audio::AudioFormat FakeEngine::inputFormat() {
    return format;
}
void FakeEngine::installTap(std::size_t bufferSize, TapBlock block) {
    std::lock_guard lock(tapMutex_);
    tapBufferSize = bufferSize;
    tap_ = std::move(block);
}
void FakeEngine::removeTap() {
    std::lock_guard lock(tapMutex_);
    tap_ = nullptr;
}
// A refused bind is journalled too, but boundDevice keeps its earlier value unless bindStatus is
// 0. Device 7 on engine 2 is written as "bind#2:7".
std::int32_t FakeEngine::setCurrentDevice(std::uint32_t deviceID) {
    journal_->add("bind#" + std::to_string(number) + ":" + std::to_string(deviceID));
    if (bindStatus == 0) boundDevice = deviceID;
    return bindStatus;
}
void FakeEngine::setErrorHandler(ErrorHandler handler) {
    errorHandler_ = std::move(handler);
}

// The mutex is not recursive, so the tap block must not install or remove a tap on this same
// engine.
bool FakeEngine::deliver(platform::audio::PcmBuffer& buffer) {
    // Held while the tap runs, so removing the tap waits for the last callback.
    std::lock_guard lock(tapMutex_);
    if (!tap_) return false;
    tap_(buffer);
    return true;
}

void FakeEngine::fail(const platform::audio::AudioError& error) {
    if (errorHandler_) errorHandler_(error);
}

// The closure holds a pointer to the factory, which must therefore outlive it. The failure
// settings are read at each creation: changing them affects the next engine, not those already
// made.
std::function<std::unique_ptr<AudioEngine>()> EngineFactory::maker() {
    return [this] {
        auto engine = std::make_unique<FakeEngine>(++created, journal, format);
        engine->bindStatus = bindStatus;
        engine->failStart = failStart;
        // Non-owning: the caller gets the engine, and this pointer is valid only as long as that
        // engine lives.
        latest = engine.get();
        return engine;
    };
}

// ---- FakeHardware ----

std::vector<platform::audio::InputDevice> FakeHardware::inputDevices() {
    if (failListing)
        throw platform::audio::AudioError(platform::audio::AudioError::Kind::serverUnavailable,
                                          "fake");
    return devices;
}

std::optional<std::uint32_t> FakeHardware::defaultInputDeviceID() {
    return defaultID;
}

rt::Subscription FakeHardware::observeDeviceList(std::function<void()> onChange) {
    observers_->push_back(std::move(onChange));
    auto index = observers_->size() - 1;
    std::weak_ptr<std::vector<std::function<void()>>> weak = observers_;
    // Ending the subscription blanks its slot instead of erasing it, since erasing would shift the
    // indexes held by later subscriptions. The weak pointer lets a subscription outlive the
    // hardware.
    return rt::Subscription([weak, index] {
        if (auto o = weak.lock()) (*o)[index] = nullptr;
    });
}

void FakeHardware::add(std::uint32_t id, std::string name, int channels) {
    platform::audio::InputDevice d;
    d.id = id;
    d.name = std::move(name);
    d.sourceName = "source." + std::to_string(id);
    d.nativeFormat = {48'000, channels};
    devices.push_back(d);
}

void FakeHardware::remove(std::uint32_t id) {
    std::erase_if(devices, [id](const platform::audio::InputDevice& d) { return d.id == id; });
}

void FakeHardware::announceListChange() {
    // Works on a copy because a callback may subscribe, which can reallocate the vector, or end
    // its own subscription while it runs. An observer removed during the round is still called
    // from the copy.
    auto copy = *observers_;
    for (auto& fn : copy)
        if (fn) fn();
}

// Blanked slots stay in the vector, so its size would count ended subscriptions as well.
std::size_t FakeHardware::observerCount() const {
    std::size_t n = 0;
    for (auto& fn : *observers_) n += fn != nullptr;
    return n;
}

}  // namespace velto::test
