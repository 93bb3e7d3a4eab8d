#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BetterAuth/AnyCodable.h"
#include "platform/net/HTTPURLResponse.h"
#include "runtime/Subscription.h"

namespace betterauth {

// Account changes the client announces.
enum class Signal : std::uint8_t {
    signout,
    updateUser,
    signIn,
    signUp,
    deleteUser,
    verifyEmail,
    twoFactor,
    phoneNumberVerify,
    magicLinkVerify,
    passkeyVerifyRegistration,
    passkeyDeletePasskey,
    passkeyUpdatePasskey,
    passkeyVerifyAuthentication,
    emailOtpVerifyEmail,
};

// The process-wide bus of signals. A listener gets only signals sent after it subscribed; each
// delivery runs the handler in a task of its own, so emit() does not wait for handlers.
class SignalBus {
public:
    using Handler = std::function<void(Signal)>;
    static SignalBus& shared();

    void emit(Signal signal);
    // Runs `operation`; emits only when it returns without throwing.
    template <class F>
    auto emitAfter(Signal signal, F&& operation) {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            operation();
            emit(signal);
        } else {
            auto result = operation();
            emit(signal);
            return result;
        }
    }
    // Delivers the listed signals until the subscription ends.
    velto::rt::Subscription listen(std::vector<Signal> signals, Handler handler);

private:
    struct Listener {
        std::vector<Signal> signals;
        std::shared_ptr<Handler> handler;
    };
    std::mutex mutex_;
    std::shared_ptr<std::map<std::uint64_t, Listener>> listeners_ =
        std::make_shared<std::map<std::uint64_t, Listener>>();
    std::uint64_t nextId_ = 1;
};

// On whose behalf a request is sent; plugin hooks run only for requests with an action.
struct MiddlewareAction {
    std::string name;
    MiddlewareAction(std::string name) : name(std::move(name)) {}  // NOLINT: literal form
    MiddlewareAction(const char* name) : name(name) {}             // NOLINT: literal form
    static const MiddlewareAction signInEmail;
    static const MiddlewareAction signInUsername;
    friend bool operator==(const MiddlewareAction&, const MiddlewareAction&) = default;
};

// A request as plugin hooks see and change it.
struct HTTPRequestContext {
    std::string path;
    std::string method;
    std::map<std::string, std::string> headers;
    std::optional<AnyEncodable> body;
    std::optional<AnyEncodable> query;
};

// A successful reply before its body is decoded.
struct HTTPResponseContext {
    velto::platform::HTTPURLResponse urlResponse;
    std::string bodyData;
    AnyCodableMap meta;
};

}  // namespace betterauth

template <>
struct std::hash<betterauth::MiddlewareAction> {
    std::size_t operator()(const betterauth::MiddlewareAction& a) const noexcept {
        return std::hash<std::string>{}(a.name);
    }
};
