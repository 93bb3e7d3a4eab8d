#pragma once

#include <functional>

namespace velto {

// The application object as the root feature reaches it (`application`): the About panel and
// termination. The shell installs the live handlers when it starts; until then they do nothing.
struct ApplicationClient {
    // Brings the application to the front, then shows the About panel.
    std::function<void()> showAboutPanel;
    // Ends the application through its normal termination.
    std::function<void()> terminate;

    static void installLive(ApplicationClient client);
    static ApplicationClient liveValue();
    static ApplicationClient previewValue();
    static ApplicationClient testValue();
};

}  // namespace velto
