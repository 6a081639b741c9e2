// clash-core: the engine without the desktop client.
//   clash-core -d HOME -f PROFILE [-t] [--controller 127.0.0.1:PORT] [--secret S]
#include "engine/engine.hpp"
#include "net/upath.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int run(int argc, char **argv) {
    std::string home = ".", profile, controller, secret;
    bool test = false, secret_given = false;
    auto usage = [] {
        std::fputs("usage: clash-core -d HOME -f PROFILE [-t] [--controller 127.0.0.1:PORT] [--secret S]\n", stderr);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "-t") test = true;
        else if (a == "-d" && (v = next())) home = v;
        else if (a == "-f" && (v = next())) profile = v;
        else if (a == "--controller" && (v = next())) controller = v;
        else if (a == "--secret" && (v = next())) secret = v, secret_given = true;
        else return usage();
    }
    if (profile.empty()) profile = clash::path_utf8(clash::u8path(home) / "config.yaml");
    clash::logger().set_console(true);
    auto &engine = clash::global_engine();
    engine.set_home(home);
    std::shared_ptr<clash::Profile> p;
    try {
        p = engine.read_profile(profile);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "profile %s: %s\n", profile.c_str(), e.what());
        if (test) std::printf("configuration file %s test failed\n", profile.c_str());
        engine.stop();
        return 1;
    }
    if (test) {
        for (auto &n : p->notes) std::fprintf(stderr, "warning: %s\n", n.c_str());
        if (!p->skipped.empty()) std::fprintf(stderr, "warning: %zu lines skipped\n", p->skipped.size());
        std::printf("configuration file %s test is successful\n", profile.c_str());
        engine.stop();
        return 0;
    }
    engine.set_profile_path(clash::path_utf8(std::filesystem::absolute(clash::u8path(profile))));
    engine.apply(p, true);
    if (controller.empty()) controller = p->general.external_controller;
    if (!secret_given) secret = p->general.secret;
    if (!controller.empty()) {
        auto colon = controller.rfind(':');
        int port = colon == std::string::npos ? -1 : std::atoi(controller.c_str() + colon + 1);
        std::string host = colon == std::string::npos ? "" : controller.substr(0, colon);
        if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
        if (port < 0 || port > 65535) {
            std::fprintf(stderr, "--controller: expected 127.0.0.1:PORT\n");
            engine.stop();
            return 2;
        }
        auto err = engine.start_controller(host, static_cast<std::uint16_t>(port), secret);
        if (!err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            engine.stop();
            return 1;
        }
        if (secret.empty()) std::fprintf(stderr, "controller secret: %s\n", engine.controller_secret().c_str());
        std::fprintf(stderr, "controller port: %u\n", engine.controller_port());
    }
    clash::asio::io_context sig_io;
    clash::asio::signal_set signals(sig_io, SIGINT, SIGTERM);
    signals.async_wait([&](clash::error_code, int) { clash::log_info("shutting down"); });
    sig_io.run();
    engine.stop();
    return 0;
}

}  // namespace

#ifdef _WIN32
// The narrow argv of a Windows program is in the ANSI code page; the engine takes UTF-8.
int wmain(int argc, wchar_t **wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(n > 0 ? n - 1 : 0, '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, a.data(), n, nullptr, nullptr);
        args.push_back(std::move(a));
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    SetConsoleOutputCP(CP_UTF8);
    return run(argc, argv.data());
}
#else
int main(int argc, char **argv) { return run(argc, argv); }
#endif
