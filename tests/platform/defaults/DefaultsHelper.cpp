// A second process for the cross-process tests:
//   velto_defaults_helper [--wait] <file> get <key>             prints "<type> <value>" or "absent"
//   velto_defaults_helper [--wait] <file> set-int <key> <n>
//   velto_defaults_helper [--wait] <file> set-text <key> <text>
//   velto_defaults_helper [--wait] <file> increment <key> <times>
// With --wait it reads standard input to its end before it starts, so a test can release
// several helpers at once.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/defaults/UserDefaults.h"

using velto::platform::UserDefaults;

int main(int argc, char** argv) {
    int i = 1;
    bool wait = argc > 1 && std::string(argv[1]) == "--wait";
    if (wait) ++i;
    if (argc - i < 3) {
        std::cerr << "usage: velto_defaults_helper [--wait] <file> <command> <key> [value]\n";
        return 2;
    }
    const std::string file = argv[i], command = argv[i + 1], key = argv[i + 2];
    const std::string arg = argc - i > 3 ? argv[i + 3] : "";
    if (wait) {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    try {
        auto store = UserDefaults::open(file);
        if (command == "get") {
            auto v = store->object(key);
            if (!v)
                std::cout << "absent\n";
            else if (auto* n = std::get_if<std::int64_t>(&*v))
                std::cout << "int64 " << *n << "\n";
            else if (auto* s = std::get_if<std::string>(&*v))
                std::cout << "text " << *s << "\n";
            else
                std::cout << "other\n";
        } else if (command == "set-int") {
            store->set(key, std::int64_t{std::stoll(arg)});
        } else if (command == "set-text") {
            store->set(key, arg);
        } else if (command == "increment") {
            for (long long n = std::stoll(arg); n > 0; --n)
                store->transaction(
                    [&](velto::rt::PreferenceStore& s) { s.set(key, s.integer(key) + 1); });
        } else {
            std::cerr << "unknown command " << command << "\n";
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << velto::rt::describe(e) << "\n";
        return 1;
    }
    return 0;
}
