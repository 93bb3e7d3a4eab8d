#pragma once

#include <memory>

#include "Velto/HUD/FloatingRealtimeWindow.h"
#include "Velto/Services/Realtime/RealtimeClients.h"

namespace velto {

// The live realtime window client's main-thread holder: the one realtime panel of the process,
// made hidden at start-up and only ordered in and out afterwards.
class RealtimeWindowClientActor {
public:
    RealtimeWindowClientActor(FloatingRealtimeContentView::Store store,
                              std::shared_ptr<ScreenEnvironment> screens,
                              rt::MainExecutor& executor,
                              FloatingRealtimeContentView::VoiceApproval voiceApproval = {});

    // On the display under the pointer (the main display when none holds it), faded in; a
    // fade-out still running no longer orders it out.
    void show();
    void hide(bool animated);
    FloatingRealtimeWindow& window() { return window_; }

private:
    std::shared_ptr<ScreenEnvironment> screens_;
    FloatingRealtimeWindow window_;
};

// The client whose operations run on the holder on the main thread (callers wait).
RealtimeWindowClient makeRealtimeWindowClient(const std::shared_ptr<RealtimeWindowClientActor>& actor,
                                              rt::MainExecutor& executor);

// Creates the realtime panel over the conversation's store and installs the live client; on the
// main thread, once, at start-up. The holder lives as long as the application keeps it.
std::shared_ptr<RealtimeWindowClientActor> installLiveRealtimeWindowClient(
    FloatingRealtimeContentView::Store store, rt::MainExecutor& executor,
    FloatingRealtimeContentView::VoiceApproval voiceApproval = {});

}  // namespace velto
