#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Velto/App/AppShell.h"
#include "Velto/App/CrashReporting.h"
#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/VeltoApplication.h"
#include "platform/desktop/SingleInstance.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // A second launch hands its URL to the running instance and ends.
    auto instance = velto::claimSingleInstance(velto::applicationId(), arguments);
    if (instance.handedOver) {
        if (!instance.url) std::fputs("Velto is already running.\n", stderr);
        return 0;
    }
    // This build becomes the handler of its URL scheme.
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        velto::installDesktopEntry(velto::userApplicationsFolder(), velto::applicationId(),
                                   executable);
    int code = 0;
    {
        velto::VeltoApplication app(argc, argv);
        auto hangTracker = velto::startCrashReporting();
        velto::AppShell shell(app, {.releaseSingleInstance = [&] { instance.listener.reset(); }});
        shell.scheduleLaunch();
        if (instance.url) velto::receiveIncomingURL(*instance.url);
        code = app.exec();
        // URLs that arrive from now on have no main thread to go to.
        instance.listener.reset();
    }
    return code;
}
