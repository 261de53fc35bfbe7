// The Debian packages of this build: cpack makes one per install component
// and a -dbgsym package of each, with their files, conffiles and
// dependencies, and lintian finds nothing in any of them; dpkg installs them
// into a scratch root, running their maintainer scripts, which enable
// nothing; the installed unit passes systemd-analyze verify, and its
// security review stays at its figure with every remark explained in the
// unit; the installed core's daemon run, as the unit runs it, records and
// pings the watchdog until its bus is stuck; purging removes the packages,
// the settings and the core's state but not the recordings, and says so.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vdztest;

// Single quotes make the shell take spaces and dollar signs in a path literally. The path must not
// contain a single quote itself.
std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command; its output (both streams) in out, its exit status back.
int Shell(const std::string& command, std::string& out) {
    out.clear();
    // The appended redirection binds to the last command of the string, so callers pass one
    // command at a time.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    // Reads until end of file before pclose, so a command with much output does not block on a
    // full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    // A command ended by a signal has no exit status and gives 128; like the -1 for a failed
    // popen, it cannot be mistaken for the 0 that callers expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// What one package must contain at least; further files or dependencies do not fail the test.
struct Package {
    std::string name;
    // Spelled as dpkg-deb lists them: a leading "./", and a trailing slash for a directory.
    std::vector<std::string> files;   // must be in it
    // Compared as a prefix, so "libc6" also accepts an entry with a version bound such as "libc6
    // (>= 2.36)".
    std::vector<std::string> depends; // must start an entry of its Depends
};

const std::string kVersion = VDZ_VERSION;
const std::vector<Package> kPackages = {
    {"vudezova",
     {"./usr/lib/vudezova/vuDezova", "./usr/lib/vudezova/plugins/",
      "./usr/lib/systemd/system/vudezova.service", "./usr/bin/vudezova-install-plugin",
      "./usr/share/man/man8/vuDezova.8.gz", "./usr/share/man/man1/vudezova-install-plugin.1.gz",
      "./usr/share/doc/vudezova/copyright", "./usr/share/doc/vudezova/changelog.gz"},
     {"adduser", "libc6", "libwxbase3.2-1", "libtinyxml2.6.2v5", "libdaemon0"}},
    {"vudezova-dev",
     {"./usr/include/vudezova/vudezova-plugin.h", "./usr/include/vudezova/vudezova-settings.h",
      "./usr/include/vudezova/vudezova-mutex.h", "./usr/lib/libvudezova-settings.a",
      "./usr/lib/cmake/vuDezova/vuDezovaConfig.cmake",
      "./usr/lib/cmake/vuDezova/vudezova-plugin.map",
      "./usr/lib/" VDZ_MULTIARCH "/pkgconfig/vudezova-plugin.pc", "./usr/bin/vudezova-inspect",
      "./usr/share/man/man1/vudezova-inspect.1.gz"},
     {"libc6"}},
    {"vudezova-samples",
     {"./usr/lib/vudezova/plugins/camera.so", "./usr/lib/vudezova/plugins/recorder.so",
      "./usr/lib/vudezova/plugins/playback.so", "./usr/lib/vudezova/plugins/client.so",
      "./usr/lib/vudezova/plugins/console.so", "./usr/lib/vudezova/plugins/tracer.so"},
     {"vudezova (= " + kVersion + ")", "libc6"}},
    {"vudezova-integrations",
     {"./usr/lib/vudezova/plugins/mqtt-bridge.so", "./usr/lib/vudezova/plugins/status-page.so",
      "./usr/lib/vudezova/plugins/journal.so", "./etc/vudezova/mqtt-bridge.conf",
      "./etc/vudezova/status-page.conf", "./etc/vudezova/journal.conf"},
     {"vudezova (= " + kVersion + ")", "libmosquitto1", "libmicrohttpd12", "libsystemd0"}},
    {"vudezova-media",
     {"./usr/lib/vudezova/plugins/media-source.so", "./usr/lib/vudezova/plugins/media-recorder.so",
      "./usr/lib/vudezova/plugins/media-playback.so", "./usr/lib/vudezova/plugins/media-export.so",
      "./etc/vudezova/media-source.conf", "./etc/vudezova/media-recorder.conf"},
     {"vudezova (= " + kVersion + ")", "libavformat59", "libavcodec59", "libavutil57"}},
};

// Trims spaces and newlines from both ends of each part and drops parts left empty: "a, b,,c\n"
// split at ',' gives "a", "b", "c".
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);) {
        while (!part.empty() && (part.front() == ' ' || part.front() == '\n'))
            part.erase(part.begin());
        while (!part.empty() && (part.back() == ' ' || part.back() == '\n'))
            part.pop_back();
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// A datagram socket systemd's notifications would reach: NOTIFY_SOCKET.
class NotifyListener {
public:
    explicit NotifyListener(const fs::path& path) : m_Path(path) {
        m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        m_bBound = m_Fd >= 0 && bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   chmod(path.c_str(), 0777) == 0;
    }
    ~NotifyListener() {
        if (m_Fd >= 0)
            close(m_Fd);
    }
    bool Bound() const { return m_bBound; }
    // The next message within the time, or empty.
    std::string Next(std::chrono::milliseconds timeout) {
        pollfd p{m_Fd, POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) <= 0)
            return "";
        char buf[256];
        const ssize_t n = recv(m_Fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // Pings that arrive within the time.
    int Count(std::chrono::milliseconds during) {
        const auto end = std::chrono::steady_clock::now() + during;
        int pings = 0;
        for (auto now = std::chrono::steady_clock::now(); now < end;
             now = std::chrono::steady_clock::now())
            if (Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)) ==
                "WATCHDOG=1")
                ++pings;
        return pings;
    }

private:
    fs::path m_Path;
    int m_Fd = -1;
    bool m_bBound = false;
};

bool Alive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    // A daemon that has ended may wait for a parent that never reaps it.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
}

// The installed core's daemon run, as vudezova.service runs it: its own
// user (nobody here, when the test may switch), systemd's directories in
// its environment, /usr not writable to it, NOTIFY_SOCKET at the test's
// listener. With the samples' camera and recorder it records into the state
// directory; journal.so pings while the bus delivers and stops while a
// fixture plugin holds the dispatcher.
void RunServiceAsTheUnitDoes(const fs::path& root) {
    const fs::path state = root / "var/lib/vudezova", etc = root / "etc/vudezova",
                   runtime = root / "run/vudezova", exe = root / "usr/lib/vudezova/vuDezova";
    const bool asRoot = geteuid() == 0;
    const uid_t uid = asRoot ? 65534 : geteuid();
    const gid_t gid = asRoot ? 65534 : getegid();
    fs::create_directories(state);
    fs::create_directories(runtime);
    // The packages' settings, edited as an operator would; the private ones
    // readable by the service's group only, as the statoverride leaves them.
    WriteFile(etc / "status-page.conf",
              "address = 127.0.0.1\nport = " + std::to_string(FreeLoopbackPort()) + "\n");
    WriteFile(etc / "mqtt-bridge.conf",
              "host = 127.0.0.1\nport = " + std::to_string(FreeLoopbackPort()) + "\n");
    WriteFile(etc / "camera.conf", "fps = 100\nkeyInterval = 10\n");
    WriteFile(etc / "recorder.conf", "segmentFrames = 10\n");
    for (const char* f : {"status-page.conf", "mqtt-bridge.conf"}) {
        ASSERT_EQ(chown((etc / f).c_str(), 0, asRoot ? gid : getegid()), 0);
        fs::permissions(etc / f, fs::perms(0640));
    }
    fs::copy_file(FixtureDir() / "pkg_stall.so", root / "usr/lib/vudezova/plugins/pkg_stall.so");
    // The scratch directory holding the root, the way down for the service.
    fs::permissions(root.parent_path(), fs::perms(0755), fs::perm_options::add);
    fs::permissions(root, fs::perms(0755), fs::perm_options::add);
    for (const fs::path& d : {state, runtime}) {
        ASSERT_EQ(chown(d.c_str(), uid, gid), 0);
        fs::permissions(d, fs::perms(0750));
    }
    if (!asRoot)
        for (const auto& e : fs::recursive_directory_iterator(root / "usr"))
            if (!e.is_symlink())
                fs::permissions(e.path(),
                                fs::perms::owner_write | fs::perms::group_write |
                                    fs::perms::others_write,
                                fs::perm_options::remove);

    NotifyListener notify(root / "notify");
    ASSERT_TRUE(notify.Bound());
    std::vector<std::string> argv;
    if (asRoot)
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(exe.string());
    Child start(argv,
                {fs::path("/"),
                 {"STATE_DIRECTORY=" + state.string(), "CONFIGURATION_DIRECTORY=" + etc.string(),
                  "RUNTIME_DIRECTORY=" + runtime.string(),
                  "NOTIFY_SOCKET=" + (root / "notify").string(), "WATCHDOG_USEC=300000"},
                 true});
    ASSERT_EQ(start.Wait(std::chrono::seconds(90)), 0) << start.Stdout() << start.Stderr();
    const fs::path pidFile = runtime / "ruvedudivo.pid";
    ASSERT_TRUE(fs::exists(pidFile));
    const pid_t pid = pid_t(std::atol(ReadFile(pidFile).c_str()));
    struct Ender { // the daemon is no child of ours: ended by its PID
        pid_t pid;
        fs::path stall;
        ~Ender() {
            fs::remove(stall);
            if (Alive(pid))
                kill(pid, SIGKILL);
        }
    } ender{pid, state / "stall"};
    ASSERT_TRUE(Alive(pid));

    EXPECT_GE(notify.Count(std::chrono::milliseconds(1000)), 4) << "pings while the bus runs";
    // Recordings in the state directory, cut as /etc/vudezova says: a
    // segment of 10 frames, one key frame of 24576 bytes and nine of 4096,
    // each behind a 24-byte record header (the samples' defaults would give
    // 100 frames).
    std::multiset<uintmax_t> sizes;
    EXPECT_TRUE(WaitUntil(
        [&] {
            sizes.clear();
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(state / "recordings", ec))
                if (e.path().extension() == ".vdzr")
                    sizes.insert(e.file_size());
            return sizes.size() >= 3;
        },
        std::chrono::seconds(20)))
        << "no recordings in the state directory";
    EXPECT_GE(sizes.count(24576 + 9 * 4096 + 10 * 24), 2u) << "segments not cut as configured";
    EXPECT_TRUE(fs::exists(state / "plugins.xml"));
    EXPECT_TRUE(fs::exists(state / "core.xml"));
    EXPECT_FALSE(fs::exists(root / "usr/lib/vudezova/plugins.xml"));
    EXPECT_NE(ReadFile(state / "plugins.xml").find("pkg_stall.so"), std::string::npos);

    // Stuck: the probe waits in the fixture, no pings; then they come back.
    WriteFile(state / "stall", "");
    notify.Count(std::chrono::milliseconds(400)); // a ping already on its way
    EXPECT_EQ(notify.Count(std::chrono::milliseconds(1000)), 0) << "pings while stuck";
    fs::remove(state / "stall");
    EXPECT_GE(notify.Count(std::chrono::milliseconds(1000)), 2) << "pings once free again";

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(pidFile)) << "the PID file outlived the daemon";
    const std::string camera = ReadFile(state / "camera.stats");
    EXPECT_NE(camera.find("frames"), std::string::npos) << camera;
}

TEST(Packages, BuildInstallVerifyAndPurge) {
    TempDir dir;
    std::string out;
    ASSERT_EQ(Shell(std::string(VDZ_CPACK) + " -G DEB --config " +
                        Quote(fs::path(VDZ_BUILD_DIR) / "CPackConfig.cmake") + " -B " +
                        Quote(dir / "out"),
                    out),
              0)
        << out;

    std::map<std::string, fs::path> debs, ddebs; // package name -> file
    for (const auto& e : fs::directory_iterator(dir / "out"))
        if (e.path().extension() == ".deb" || e.path().extension() == ".ddeb") {
            ASSERT_EQ(Shell("dpkg-deb -f " + Quote(e.path()) + " Package", out), 0) << out;
            (e.path().extension() == ".deb" ? debs : ddebs)[Split(out, '\n').at(0)] = e.path();
        }

    for (const Package& p : kPackages) {
        SCOPED_TRACE(p.name);
        if (p.name == "vudezova-media" && !VDZ_HAVE_MEDIA)
            continue; // built without FFmpeg
        ASSERT_TRUE(debs.count(p.name)) << "not built";
        EXPECT_TRUE(ddebs.count(p.name + "-dbgsym")) << "no debug symbols";
        ASSERT_EQ(Shell("dpkg-deb -c " + Quote(debs[p.name]), out), 0) << out;
        std::set<std::string> files;
        for (const std::string& line : Split(out, '\n'))
            files.insert(line.substr(line.rfind(' ') + 1));
        for (const std::string& f : p.files)
            EXPECT_TRUE(files.count(f)) << f << "\n" << out;
        // Every file in /etc is a conffile.
        std::string conffiles;
        Shell("dpkg-deb -I " + Quote(debs[p.name]) + " conffiles", conffiles);
        for (const std::string& f : files) {
            if (f.rfind("./etc/", 0) == 0 && f.back() != '/') {
                EXPECT_NE(conffiles.find(f.substr(1) + "\n"), std::string::npos) << f;
            }
        }
        ASSERT_EQ(Shell("dpkg-deb -f " + Quote(debs[p.name]) + " Depends Version", out), 0) << out;
        EXPECT_NE(out.find("Version: " + kVersion), std::string::npos) << out;
        const std::vector<std::string> depends = Split(out.substr(0, out.find("\nVersion:")), ',');
        for (const std::string& want : p.depends) {
            bool found = false;
            for (const std::string& d : depends)
                found = found || d.rfind(want, 0) == 0 || d.rfind("Depends: " + want, 0) == 0;
            EXPECT_TRUE(found) << want << " in " << out;
        }
    }
    // Every other package is a plugin package on the core of the same version.
    for (const auto& [name, deb] : debs) {
        if (name == "vudezova" || name == "vudezova-dev")
            continue;
        ASSERT_EQ(Shell("dpkg-deb -f " + Quote(deb) + " Depends", out), 0);
        EXPECT_NE(out.find("vudezova (= " + kVersion + ")"), std::string::npos) << name;
    }

    // lintian at its default level: nothing, in any package, but its
    // notice about running as root.
    std::string all, allDebug;
    for (const auto& [name, deb] : debs)
        all += " " + Quote(deb);
    for (const auto& [name, ddeb] : ddebs)
        allDebug += " " + Quote(ddeb);
    EXPECT_EQ(Shell(std::string(VDZ_LINTIAN) + all + allDebug, out), 0) << out;
    const std::string asRoot = "running with root privileges is not recommended!\n";
    if (out.rfind(asRoot, 0) == 0)
        out.erase(0, asRoot.size());
    EXPECT_EQ(out, "") << "lintian's remarks";

    // A scratch root: dpkg's database, and systemd's targets for the check.
    const fs::path root = dir / "root";
    fs::create_directories(root / "var/lib/dpkg/updates");
    fs::create_directories(root / "var/lib/dpkg/info");
    WriteFile(root / "var/lib/dpkg/status", "");
    const std::string dpkg =
        "dpkg --root=" + Quote(root) + " --force-script-chrootless --force-depends --log=/dev/null";
    ASSERT_EQ(Shell(dpkg + " -i" + all, out), 0) << out;
    for (const auto& [name, deb] : debs) {
        ASSERT_EQ(Shell(dpkg + " -s " + name, out), 0) << out;
        EXPECT_NE(out.find("Status: install ok installed"), std::string::npos) << name << out;
    }
    // Nothing enabled: no unit of ours is wanted by any target.
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find("vudezova.service") == 0 &&
                      e.path().parent_path().extension() == ".wants",
                  false)
            << e.path();

    const fs::path unitPath = root / "usr/lib/systemd/system/vudezova.service";
    const std::string unit = ReadFile(unitPath);
    for (const char* line :
         {"ExecStart=/usr/lib/vudezova/vuDezova\n", "PIDFile=/run/vudezova/ruvedudivo.pid\n",
          "User=vudezova\n", "StateDirectory=vudezova\n", "ConfigurationDirectory=vudezova\n",
          "RuntimeDirectory=vudezova\n", "WatchdogSec=30\n", "NotifyAccess=main\n",
          "CapabilityBoundingSet=\n", "ProtectSystem=strict\n", "PrivateTmp=no\n",
          "PrivateDevices=yes\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    for (const auto& e : fs::directory_iterator("/lib/systemd/system"))
        if (e.path().extension() == ".target" || e.path().extension() == ".slice")
            fs::copy(e.path(), root / "usr/lib/systemd/system" / e.path().filename(),
                     fs::copy_options::skip_existing | fs::copy_options::copy_symlinks);
    const std::string analyze = std::string(VDZ_SYSTEMD_ANALYZE) + " --root=" + Quote(root);
    ASSERT_EQ(Shell(analyze + " verify --man=no /usr/lib/systemd/system/vudezova.service", out), 0)
        << out;
    EXPECT_EQ(out, "") << "systemd-analyze has remarks";

    // The security review: at most 2.5 (its threshold counts tenths), and
    // each remark it still makes is one the unit's comment explains.
    EXPECT_EQ(Shell(analyze + " security --offline=yes --threshold=25 --no-pager " +
                        "/usr/lib/systemd/system/vudezova.service",
                    out),
              0)
        << out;
    EXPECT_NE(out.find("Overall exposure level for vudezova.service: "), std::string::npos) << out;
    const std::string comment = unit.substr(0, unit.find("\n[Unit]"));
    for (const std::string& line : Split(out, '\n')) {
        if (line.rfind("\xE2\x9C\x97 ", 0) != 0) // ✗
            continue;
        const std::string setting = line.substr(4, line.find('=') - 4);
        EXPECT_NE(comment.find(setting), std::string::npos) << "not explained: " << line;
    }

    RunServiceAsTheUnitDoes(root);

    // Purge: the packages' files, the settings and the core's state go;
    // recordings stay, and the purge says where.
    WriteFile(root / "usr/lib/vudezova/plugins.xml", "<x/>"); // an older version's
    std::string names;
    for (const auto& [name, deb] : debs)
        names += " " + name;
    ASSERT_EQ(Shell(dpkg + " -P" + names, out), 0) << out;
    EXPECT_NE(out.find("kept " + (root / "var/lib/vudezova").string()), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(root / "usr/lib/vudezova/vuDezova"));
    EXPECT_FALSE(fs::exists(root / "usr/lib/vudezova/plugins.xml"));
    EXPECT_FALSE(fs::exists(unitPath));
    EXPECT_FALSE(fs::exists(root / "etc/vudezova")) << "settings left behind";
    for (const char* f : {"plugins.xml", "core.xml", "camera.stats", "trace.log"})
        EXPECT_FALSE(fs::exists(root / "var/lib/vudezova" / f)) << f;
    bool recorded = false;
    for (const auto& e : fs::directory_iterator(root / "var/lib/vudezova/recordings"))
        recorded = recorded || e.path().extension() == ".vdzr";
    EXPECT_TRUE(recorded) << "the recordings went";
}

// vudezova-install-plugin writes every plugin or fails with a message and
// a status: never a silent success that wrote nothing, never half a set.
TEST(InstallPlugin, FailsWhenItCannotWrite) {
    TempDir dir;
    const std::string script = std::string(VDZ_SOURCE_DIR) + "/scripts/install-plugin.sh";
    const fs::path plugin = dir / "hello.so";
    WriteFile(plugin, "not really a plugin, but a file");
    fs::create_directories(dir / "ok");
    fs::create_directories(dir / "shut");
    fs::create_directories(dir / "taken/hello.so");
    // A directory this user cannot write: as root, the test writes as nobody.
    const bool asRoot = geteuid() == 0;
    fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::add);
    fs::permissions(dir / "shut", fs::perms(0555));
    const std::string as = asRoot ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const struct {
        std::string args;
        int status;
        const char* says; // in the output
    } kCases[] = {
        {Quote(plugin) + " " + Quote(dir / "ok"), 0, ""},
        {Quote(plugin), 2, "usage"},
        {Quote(plugin) + " " + Quote(dir / "none"), 1, "not a directory"},
        {Quote(dir / "missing.so") + " " + Quote(dir / "ok"), 1, "not a readable file"},
        {Quote(plugin) + " " + Quote(dir / "taken"), 1, "is a directory"},
    };
    std::string out;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Shell("sh " + Quote(script) + " " + c.args, out), c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    EXPECT_EQ(ReadFile(dir / "ok/hello.so"), ReadFile(plugin));
    EXPECT_EQ(Shell(as + "sh " + Quote(script) + " " + Quote(plugin) + " " + Quote(dir / "shut"),
                    out),
              1)
        << out;
    EXPECT_NE(out.find("cannot be written"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "shut/hello.so"));
    // Nothing is left under a temporary name.
    for (const char* d : {"ok", "shut", "taken"})
        for (const auto& e : fs::directory_iterator(dir / d))
            EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

} // namespace
