// Integration test helpers.
#include "integtest.h"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace integtest {

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    // An empty PATH entry means the current directory, so "/usr/bin::/bin" also tries "./name"
    // between the two.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path p = fs::path(dir.empty() ? "." : dir) / name;
        if (access(p.c_str(), X_OK) == 0)
            return p.string();
    }
    // Daemons such as a broker may sit in the sbin directories, which an ordinary user's PATH
    // often lacks; PATH still wins.
    for (const char* dir : {"/usr/sbin", "/sbin"}) {
        fs::path p = fs::path(dir) / name;
        if (access(p.c_str(), X_OK) == 0)
            return p.string();
    }
    return "";
}

fs::path InstallPlugin(const std::string& name, const fs::path& dir) {
    fs::create_directories(dir / "plugins");
    fs::path to = dir / "plugins" / (name + ".so");
    // Without overwriting, a second install of the same plugin into dir would throw.
    fs::copy_file(fs::path(VDZ_INTEGRATIONS_DIR) / (name + ".so"), to,
                  fs::copy_options::overwrite_existing);
    return to;
}

std::unique_ptr<vdztest::Child> StartCore(const fs::path& exe, bool keepStdinOpen,
                                          std::vector<std::string> env) {
    using namespace std::chrono_literals;
    vdztest::WaitUntil(
        [] {
            const std::string holder =
                fs::exists("/tmp/vuDezova") ? vdztest::ReadFile("/tmp/vuDezova") : "";
            // Signal 0 delivers nothing and only probes whether the PID in the guard file exists,
            // so a file left by a dead process counts as free.
            return holder.empty() || kill(pid_t(std::atol(holder.c_str())), 0) != 0;
        },
        120s);
    // With keepStdinOpen false the core finds its stdin at the end and stops in order once
    // started; otherwise it runs until the test calls CloseStdin.
    return std::make_unique<vdztest::Child>(std::vector<std::string>{exe.string(), "-d"},
                                            vdztest::Child::Options{fs::path("/"), std::move(env),
                                                                    !keepStdinOpen});
}

std::string HttpGet(int port, const std::string& path) {
    const int fd = vdztest::ConnectLoopback(port);
    if (fd < 0)
        return "";
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a peer's hang-up into a failed send instead of a SIGPIPE that would end
    // the test program.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        close(fd);
        return "";
    }
    return vdztest::ReadToEnd(fd);
}

} // namespace integtest
