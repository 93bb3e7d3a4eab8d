/*
 * Puts the realtime panel behind a client that can be called from other threads. Each client call
 * waits for a turn on the main thread, where the holder picks a screen and passes the request to
 * its window.
 */
#include "Velto/HUD/RealtimeWindowClientLive.h"

namespace velto {

// The window shares this screen environment, so both judge displays from the same source.
RealtimeWindowClientActor::RealtimeWindowClientActor(FloatingRealtimeContentView::Store store,
                                                     std::shared_ptr<ScreenEnvironment> screens,
                                                     rt::MainExecutor& executor,
                                                     FloatingRealtimeContentView::VoiceApproval voiceApproval)
    : screens_(screens), window_(std::move(store), screens, executor, std::move(voiceApproval)) {}

void RealtimeWindowClientActor::show() {
    auto screen = screens_->screenUnderMouse();
    if (!screen) screen = screens_->mainScreen();
    window_.show(screen);
}

void RealtimeWindowClientActor::hide(bool animated) {
    window_.hide(animated);
}

RealtimeWindowClient makeRealtimeWindowClient(const std::shared_ptr<RealtimeWindowClientActor>& actor,
                                              rt::MainExecutor& executor) {
    // The client holds the holder weakly: once the application lets go of it, show and hide do
    // nothing.
    std::weak_ptr<RealtimeWindowClientActor> weak = actor;
    auto* e = &executor;
    return {
        .show = [weak, e] { e->runSync([&] { if (auto a = weak.lock()) a->show(); }); },
        .hide =
            [weak, e](bool animated) {
                e->runSync([&] { if (auto a = weak.lock()) a->hide(animated); });
            },
    };
}

std::shared_ptr<RealtimeWindowClientActor> installLiveRealtimeWindowClient(
    FloatingRealtimeContentView::Store store, rt::MainExecutor& executor,
    FloatingRealtimeContentView::VoiceApproval voiceApproval) {
    auto actor = std::make_shared<RealtimeWindowClientActor>(
        std::move(store), std::make_shared<QtScreenEnvironment>(), executor,
        std::move(voiceApproval));
    // The client does not keep the holder alive, so the returned pointer must be kept.
    RealtimeWindowClient::installLiveValue(makeRealtimeWindowClient(actor, executor));
    return actor;
}

}  // namespace velto
