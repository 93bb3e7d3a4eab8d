/*
 * Lists the sound server's inputs and outputs, changes its default input, and turns its change
 * notices into events for observers. A query takes the connection's lock, makes sure there is a
 * connection, sends an asynchronous PulseAudio request and waits for the callback to fill a struct
 * on its own stack. Watching takes the other direction: server callbacks on the loop thread update
 * a small cache of inputs and post events to the main executor. The connection state and that
 * cache belong to the connection's lock, the observer list to a mutex of its own. When the server
 * goes away, a timer on the executor's clock starts new attempts while there are observers.
 */
#include "platform/audio/AudioDeviceService.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

namespace velto::platform::audio {

// Works on unsigned bytes, so characters above 127 in a name are not sign-extended, and the
// multiplication wraps at 32 bits. For example "a" (97) gives (2166136261 ^ 97) * 16777619 mod
// 2^32 = 3826002220. A hash of 0 becomes 1 because events use id 0 for "no device". Changing this
// function changes the ids of all devices.
std::uint32_t stableDeviceId(std::string_view serverName) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char ch : serverName) {
        hash ^= ch;
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

namespace {

using pulse::PulseConnection;

constexpr auto kReconnectInterval = std::chrono::seconds(1);

struct SourceRow {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    bool monitor = false;
    AudioFormat format;
};

struct SinkRow {
    std::string name;
    std::string description;
    bool running = false;
};

struct ServerRow {
    std::string defaultSource;
    std::string defaultSink;
};

// Copies what is needed out of the server's record, which PulseAudio keeps valid only during the
// callback; a null string becomes empty. A source with a sink index in monitor_of_sink is an
// output's monitor, not a capture device.
SourceRow toRow(const pa_source_info* i) {
    return {i->index, i->name ? i->name : "", i->description ? i->description : "",
            i->monitor_of_sink != PA_INVALID_INDEX,
            AudioFormat{static_cast<double>(i->sample_spec.rate), i->sample_spec.channels}};
}

struct SourceQuery {
    PulseConnection* conn;
    std::vector<SourceRow> rows;
};
struct SinkQuery {
    PulseConnection* conn;
    std::vector<SinkRow> rows;
};
struct ServerQuery {
    PulseConnection* conn;
    ServerRow row;
};
struct SuccessQuery {
    PulseConnection* conn;
    bool success = false;
};

// Needs the loop lock held and a connection, as inputDevices() arranges. The callback runs once
// per source with eol 0 and then a last time with eol nonzero and no record, which ends the list.
// It writes into q on this stack frame, so the rows are read after await().
std::vector<SourceRow> listSources(PulseConnection& conn) {
    SourceQuery q{&conn, {}};
    auto* op = pa_context_get_source_info_list(
        conn.context(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* q = static_cast<SourceQuery*>(ud);
            if (eol == 0 && i) q->rows.push_back(toRow(i));
        },
        &q);
    if (!conn.await(op)) conn.throwServerError("listing the inputs failed");
    return q.rows;
}

std::vector<SinkRow> listSinks(PulseConnection& conn) {
    SinkQuery q{&conn, {}};
    auto* op = pa_context_get_sink_info_list(
        conn.context(),
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            auto* q = static_cast<SinkQuery*>(ud);
            if (eol == 0 && i)
                q->rows.push_back({i->name ? i->name : "", i->description ? i->description : "",
                                   i->state == PA_SINK_RUNNING});
        },
        &q);
    if (!conn.await(op)) conn.throwServerError("listing the outputs failed");
    return q.rows;
}

ServerRow serverInfo(PulseConnection& conn) {
    ServerQuery q{&conn, {}};
    auto* op = pa_context_get_server_info(
        conn.context(),
        [](pa_context*, const pa_server_info* i, void* ud) {
            auto* q = static_cast<ServerQuery*>(ud);
            if (!i) return;
            q->row.defaultSource = i->default_source_name ? i->default_source_name : "";
            q->row.defaultSink = i->default_sink_name ? i->default_sink_name : "";
        },
        &q);
    if (!conn.await(op)) conn.throwServerError("reading the server defaults failed");
    return q.row;
}

}  // namespace

// Held by a shared_ptr so that retry timers and subscriptions can refer to it weakly and find out
// that the service is gone. Where both locks are needed, the loop lock is taken before
// observersMutex; taking them the other way round could deadlock with onConnection(), which asks
// for the observers with the loop locked.
struct AudioDeviceService::Impl : std::enable_shared_from_this<Impl> {
    struct Observer {
        std::function<void(const AudioDeviceEvent&)> fn;
        // Atomic because the thread that ends a subscription clears it while the executor may be
        // reading it.
        std::atomic<bool> active{true};
    };

    PulseConnection conn;
    rt::MainExecutor* executor;
    rt::Logger logger{"velto.platform.audio", "AudioDevices"};

    std::mutex observersMutex;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    std::uint64_t nextObserver = 1;

    // Loop-thread state (touched with the loop locked).
    bool subscribed = false;
    // Makes the next ready connection announce serverReconnected. Set by a loss, and also by
    // observe() when it finds no server, so a first appearance is announced in the same way.
    bool lostSinceObserving = false;
    std::map<std::uint32_t, std::string> inputsByIndex;  // server index -> source name
    std::string defaultSource;
    std::shared_ptr<rt::TimerHandle> retry;

    Impl(PulseServerOptions options, rt::MainExecutor* e) : conn(std::move(options)), executor(e) {}

    rt::MainExecutor& mainExecutor() const {
        rt::MainExecutor* e = executor ? executor : rt::MainExecutor::shared();
        if (!e) throw std::logic_error("AudioDeviceService needs a main executor to deliver events");
        return *e;
    }

    bool hasObservers() {
        std::lock_guard lock(observersMutex);
        return !observers.empty();
    }

    // Copies the list under the mutex and posts after releasing it, so posting never happens with
    // observersMutex held. The callbacks themselves run later on the executor.
    void emit(const AudioDeviceEvent& event) {
        std::vector<std::shared_ptr<Observer>> targets;
        {
            std::lock_guard lock(observersMutex);
            for (auto& [id, o] : observers) targets.push_back(o);
        }
        if (targets.empty()) return;
        for (auto& o : targets) {
            auto deliver = [o, event] {
                // Checked again at delivery: an event queued before the subscription ended is then
                // dropped.
                if (o->active) o->fn(event);
            };
            if (executor)
                executor->post(deliver);
            else if (!rt::MainExecutor::postToShared(deliver))
                return;
        }
    }

    // Loop locked. Starts watching the server and reads the current inputs silently.
    void subscribe() {
        // Both observe() and the ready event call this, in either order, and the flag lets one
        // subscription through per connection.
        if (subscribed || !conn.isReady()) return;
        subscribed = true;
        pa_context* c = conn.context();
        // Releasing the operation does not cancel it: the reply still reaches its callback. The
        // operation is null when the request could not be issued.
        auto settle = [](pa_operation* op) {
            if (op) pa_operation_unref(op);
        };
        pa_context_set_subscribe_callback(c, &Impl::onServerEvent, this);
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
        settle(pa_context_subscribe(c, mask, nullptr, nullptr));
        // Read after subscribing, so that an input appearing in between is not missed. It may then
        // show up both here and as a NEW event; the index check in onNewSource() keeps it from
        // being recorded twice.
        settle(pa_context_get_source_info_list(
                c,
                [](pa_context*, const pa_source_info* i, int eol, void* ud) {
                    if (eol != 0 || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
                    static_cast<Impl*>(ud)->inputsByIndex[i->index] = i->name ? i->name : "";
                },
                this));
        settle(pa_context_get_server_info(
                c,
                [](pa_context*, const pa_server_info* i, void* ud) {
                    if (i && i->default_source_name)
                        static_cast<Impl*>(ud)->defaultSource = i->default_source_name;
                },
                this));
    }

    // A notice carries just an object index and a type, so for a new source or a server change the
    // details are requested and handled in a second callback. A removed source can no longer be
    // asked about; its name comes from inputsByIndex.
    static void onServerEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                              void* ud) {
        auto* self = static_cast<Impl*>(ud);
        auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_NEW) {
            if (auto* op = pa_context_get_source_info_by_index(c, index, &Impl::onNewSource, ud))
                pa_operation_unref(op);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            auto it = self->inputsByIndex.find(index);
            // Monitors are never put in the map, so their removal ends here without an event.
            if (it == self->inputsByIndex.end()) return;
            std::string name = it->second;
            self->inputsByIndex.erase(it);
            self->emit({AudioDeviceEvent::Kind::inputRemoved, stableDeviceId(name), name});
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (auto* op = pa_context_get_server_info(c, &Impl::onServerInfo, ud)) pa_operation_unref(op);
        }
    }

    static void onNewSource(pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        if (eol != 0 || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
        if (self->inputsByIndex.count(i->index)) return;
        std::string name = i->name ? i->name : "";
        self->inputsByIndex[i->index] = name;
        self->emit({AudioDeviceEvent::Kind::inputAdded, stableDeviceId(name), name});
    }

    static void onServerInfo(pa_context*, const pa_server_info* i, void* ud) {
        auto* self = static_cast<Impl*>(ud);
        if (!i) return;
        std::string name = i->default_source_name ? i->default_source_name : "";
        // Server notices also come for other changes, such as a new default output; comparing with
        // the cached name filters those out.
        if (name == self->defaultSource) return;
        self->defaultSource = name;
        // With no default source the id is 0 rather than the hash of an empty name.
        self->emit({AudioDeviceEvent::Kind::defaultInputChanged, name.empty() ? 0 : stableDeviceId(name), name});
    }

    // Loop thread, loop locked.
    void onConnection(PulseConnection::Event event) {
        switch (event) {
            case PulseConnection::Event::ready:
                if (!hasObservers()) return;
                subscribe();
                if (lostSinceObserving) {
                    lostSinceObserving = false;
                    logger.info("Sound server connection restored");
                    emit({AudioDeviceEvent::Kind::serverReconnected, 0, ""});
                }
                break;
            case PulseConnection::Event::lost:
                subscribed = false;
                inputsByIndex.clear();
                defaultSource.clear();
                if (!hasObservers()) return;
                logger.warning("Sound server connection lost");
                lostSinceObserving = true;
                emit({AudioDeviceEvent::Kind::serverLost, 0, ""});
                scheduleReconnect();
                break;
            // A failed attempt emits nothing and schedules the next one, which keeps the retries
            // going.
            case PulseConnection::Event::failed:
                subscribed = false;
                if (hasObservers()) scheduleReconnect();
                break;
        }
    }

    // Needs the loop lock, which guards retry. Cancelling the previous timer leaves at most one
    // attempt pending. Without an executor there is no clock, and no retry is made.
    void scheduleReconnect() {
        rt::MainExecutor* e = executor ? executor : rt::MainExecutor::shared();
        if (!e) return;
        if (retry) retry->cancel();
        std::weak_ptr<Impl> weak = weak_from_this();
        auto& clock = e->clock();
        retry = clock.schedule(clock.now() + kReconnectInterval, [weak] {
            auto self = weak.lock();
            // The chain of retries ends here once the last observer has left.
            if (!self || !self->hasObservers()) return;
            PulseConnection::Lock lock(self->conn);
            // A query may have connected in the meantime through ensureConnected().
            if (!self->conn.isReady()) self->conn.startConnecting();
        });
    }
};

AudioDeviceService::AudioDeviceService(PulseServerOptions server, rt::MainExecutor* executor)
    : impl_(std::make_shared<Impl>(std::move(server), executor)) {
    // A raw pointer, because a shared_ptr in the listener would form a cycle: Impl owns the
    // connection, which holds the listener. The destructor removes the listener before Impl can
    // go.
    Impl* impl = impl_.get();
    impl_->conn.setListener([impl](PulseConnection::Event e) { impl->onConnection(e); });
}

AudioDeviceService::~AudioDeviceService() {
    {
        // The listener goes first, so that disconnecting is not handled as a loss that schedules a
        // retry. Marking observers inactive silences events already queued on the executor. The
        // inner block releases the lock before impl_ is destroyed, as the lock is on a connection
        // that Impl owns.
        PulseConnection::Lock lock(impl_->conn);
        impl_->conn.setListener(nullptr);
        impl_->conn.disconnect();
        if (impl_->retry) impl_->retry->cancel();
        std::lock_guard olock(impl_->observersMutex);
        for (auto& [id, o] : impl_->observers) o->active = false;
        impl_->observers.clear();
    }
}

// One lock covers both requests. The default is read first and matched by name against the
// sources.
std::vector<InputDevice> AudioDeviceService::inputDevices() {
    PulseConnection::Lock lock(impl_->conn);
    impl_->conn.ensureConnected();
    ServerRow server = serverInfo(impl_->conn);
    std::vector<InputDevice> devices;
    for (auto& row : listSources(impl_->conn)) {
        if (row.monitor) continue;
        devices.push_back({stableDeviceId(row.name), row.description.empty() ? row.name : row.description,
                           row.name, row.name == server.defaultSource, row.format});
    }
    return devices;
}

std::optional<InputDevice> AudioDeviceService::inputDevice(std::uint32_t id) {
    for (auto& d : inputDevices())
        if (d.id == id) return d;
    return std::nullopt;
}

// Empty also when the server's default source is a monitor, since inputDevices() leaves monitors
// out.
std::optional<InputDevice> AudioDeviceService::defaultInputDevice() {
    for (auto& d : inputDevices())
        if (d.isDefault) return d;
    return std::nullopt;
}

// The lookup takes and releases the lock on its own, so the device can vanish before the request
// is sent. The server then refuses the name, and q.success stays false. Observers learn of the
// change through the server's notice, not from here.
void AudioDeviceService::setDefaultInputDevice(std::uint32_t id) {
    auto device = inputDevice(id);
    if (!device) throw AudioError(AudioError::Kind::deviceNotFound, std::to_string(id));
    PulseConnection::Lock lock(impl_->conn);
    impl_->conn.ensureConnected();
    SuccessQuery q{&impl_->conn};
    auto* op = pa_context_set_default_source(
        impl_->conn.context(), device->sourceName.c_str(),
        [](pa_context*, int success, void* ud) { static_cast<SuccessQuery*>(ud)->success = success != 0; },
        &q);
    if (!impl_->conn.await(op)) impl_->conn.throwServerError("setting the default input failed");
    if (!q.success)
        throw AudioError(AudioError::Kind::deviceNotFound, device->name, impl_->conn.lastError());
}

std::vector<OutputDevice> AudioDeviceService::outputDevices() {
    PulseConnection::Lock lock(impl_->conn);
    impl_->conn.ensureConnected();
    ServerRow server = serverInfo(impl_->conn);
    std::vector<OutputDevice> devices;
    for (auto& row : listSinks(impl_->conn))
        devices.push_back({stableDeviceId(row.name), row.description.empty() ? row.name : row.description,
                           row.name, row.name == server.defaultSink, row.running});
    return devices;
}

std::optional<OutputDevice> AudioDeviceService::defaultOutputDevice() {
    for (auto& d : outputDevices())
        if (d.isDefault) return d;
    return std::nullopt;
}

// False when there is no default output.
bool AudioDeviceService::isOutputRunning() {
    auto d = defaultOutputDevice();
    return d && d->isRunning;
}

bool AudioDeviceService::isAnyOutputRunning() {
    for (auto& d : outputDevices())
        if (d.isRunning) return true;
    return false;
}

rt::Subscription AudioDeviceService::observe(std::function<void(const AudioDeviceEvent&)> onEvent) {
    impl_->mainExecutor();  // fails early without an executor
    auto observer = std::make_shared<Impl::Observer>();
    observer->fn = std::move(onEvent);
    std::uint64_t key;
    {
        std::lock_guard lock(impl_->observersMutex);
        key = impl_->nextObserver++;
        // Registered before connecting: onConnection() ignores a ready connection, and schedules
        // no retry after a failure, while there are no observers.
        impl_->observers[key] = observer;
    }
    {
        PulseConnection::Lock lock(impl_->conn);
        try {
            impl_->conn.ensureConnected();
            impl_->subscribe();
            // One round trip: the server has the subscription (requests are answered in order),
            // so a change made once observe() returns is reported.
            impl_->conn.await(pa_context_get_server_info(
                impl_->conn.context(), [](pa_context*, const pa_server_info*, void*) {}, nullptr));
        } catch (const AudioError& e) {
            // No server yet: keep trying, and announce it when it appears.
            impl_->logger.warning("Watching devices without a sound server: " + e.description());
            impl_->lostSinceObserving = true;
            impl_->scheduleReconnect();
        }
    }
    std::weak_ptr<Impl> weak = impl_;
    // The weak pointer lets a subscription outlive the service without keeping it alive. The
    // observer is held strongly, so it can be switched off even after the service has gone.
    return rt::Subscription([weak, key, observer] {
        observer->active = false;
        if (auto impl = weak.lock()) {
            std::lock_guard lock(impl->observersMutex);
            impl->observers.erase(key);
        }
    });
}

}  // namespace velto::platform::audio
