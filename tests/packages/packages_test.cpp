// The Debian packages of this build: cpack makes one per install component,
// each with its files and its dependencies; dpkg installs them all into a
// scratch root, running their maintainer scripts, which enable nothing; the
// installed unit passes systemd-analyze verify; purging removes them and
// the core's own documents but not the recordings.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace vdztest;

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command; its output (both streams) in out, its exit status back.
int Shell(const std::string& command, std::string& out) {
    out.clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

struct Package {
    std::string name;
    std::vector<std::string> files;   // must be in it
    std::vector<std::string> depends; // must start an entry of its Depends
};

const std::string kVersion = VDZ_VERSION;
const std::vector<Package> kPackages = {
    {"vudezova",
     {"./usr/lib/vudezova/vuDezova", "./usr/lib/vudezova/plugins/",
      "./usr/lib/systemd/system/vudezova.service", "./usr/bin/vudezova-install-plugin"},
     {"libc6", "libwxbase3.2-1", "libtinyxml2.6.2v5", "libdaemon0"}},
    {"vudezova-dev",
     {"./usr/include/vudezova/vudezova-plugin.h", "./usr/include/vudezova/vudezova-settings.h",
      "./usr/include/vudezova/vudezova-mutex.h", "./usr/lib/libvudezova-settings.a",
      "./usr/lib/cmake/vuDezova/vuDezovaConfig.cmake",
      "./usr/lib/cmake/vuDezova/vudezova-plugin.map", "./usr/lib/pkgconfig/vudezova-plugin.pc",
      "./usr/bin/vudezova-inspect"},
     {"libc6"}},
    {"vudezova-samples",
     {"./usr/lib/vudezova/plugins/camera.so", "./usr/lib/vudezova/plugins/recorder.so",
      "./usr/lib/vudezova/plugins/playback.so", "./usr/lib/vudezova/plugins/client.so",
      "./usr/lib/vudezova/plugins/console.so", "./usr/lib/vudezova/plugins/tracer.so"},
     {"vudezova (= " + kVersion + ")", "libc6"}},
    {"vudezova-integrations",
     {"./usr/lib/vudezova/plugins/mqtt-bridge.so", "./usr/lib/vudezova/plugins/status-page.so",
      "./usr/lib/vudezova/plugins/journal.so"},
     {"vudezova (= " + kVersion + ")", "libmosquitto1", "libmicrohttpd12", "libsystemd0"}},
    {"vudezova-media",
     {"./usr/lib/vudezova/plugins/media-source.so", "./usr/lib/vudezova/plugins/media-recorder.so",
      "./usr/lib/vudezova/plugins/media-playback.so", "./usr/lib/vudezova/plugins/media-export.so"},
     {"vudezova (= " + kVersion + ")", "libavformat59", "libavcodec59", "libavutil57"}},
};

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

TEST(Packages, BuildInstallVerifyAndPurge) {
    TempDir dir;
    std::string out;
    ASSERT_EQ(Shell(std::string(VDZ_CPACK) + " -G DEB --config " +
                        Quote(fs::path(VDZ_BUILD_DIR) / "CPackConfig.cmake") + " -B " +
                        Quote(dir / "out"),
                    out),
              0)
        << out;

    std::map<std::string, fs::path> debs; // package name -> file
    for (const auto& e : fs::directory_iterator(dir / "out"))
        if (e.path().extension() == ".deb") {
            ASSERT_EQ(Shell("dpkg-deb -f " + Quote(e.path()) + " Package", out), 0) << out;
            debs[Split(out, '\n').at(0)] = e.path();
        }

    for (const Package& p : kPackages) {
        SCOPED_TRACE(p.name);
        if (p.name == "vudezova-media" && !VDZ_HAVE_MEDIA)
            continue; // built without FFmpeg
        ASSERT_TRUE(debs.count(p.name)) << "not built";
        ASSERT_EQ(Shell("dpkg-deb -c " + Quote(debs[p.name]), out), 0) << out;
        std::set<std::string> files;
        for (const std::string& line : Split(out, '\n'))
            files.insert(line.substr(line.rfind(' ') + 1));
        for (const std::string& f : p.files)
            EXPECT_TRUE(files.count(f)) << f << "\n" << out;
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

    // A scratch root: dpkg's database, and systemd's targets for the check.
    const fs::path root = dir / "root";
    fs::create_directories(root / "var/lib/dpkg/updates");
    fs::create_directories(root / "var/lib/dpkg/info");
    WriteFile(root / "var/lib/dpkg/status", "");
    const std::string dpkg =
        "dpkg --root=" + Quote(root) + " --force-script-chrootless --force-depends --log=/dev/null";
    std::string all;
    for (const auto& [name, deb] : debs)
        all += " " + Quote(deb);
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
         {"ExecStart=/usr/lib/vudezova/vuDezova\n", "PIDFile=/run/ruvedudivo.pid\n",
          "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=no\n",
          "ReadWritePaths=/usr/lib/vudezova /run /tmp\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    for (const auto& e : fs::directory_iterator("/lib/systemd/system"))
        if (e.path().extension() == ".target" || e.path().extension() == ".slice")
            fs::copy(e.path(), root / "usr/lib/systemd/system" / e.path().filename(),
                     fs::copy_options::skip_existing | fs::copy_options::copy_symlinks);
    ASSERT_EQ(Shell(std::string(VDZ_SYSTEMD_ANALYZE) + " verify --root=" + Quote(root) +
                        " /usr/lib/systemd/system/vudezova.service",
                    out),
              0)
        << out;
    EXPECT_EQ(out, "") << "systemd-analyze has remarks";

    // Purge: the packages' files and the core's documents go, recordings stay.
    WriteFile(root / "usr/lib/vudezova/plugins.xml", "<x/>");
    WriteFile(root / "usr/lib/vudezova/core.xml", "<x/>");
    fs::create_directories(root / "usr/lib/vudezova/recordings");
    WriteFile(root / "usr/lib/vudezova/recordings/seg.vdzr", "frames");
    std::string names;
    for (const auto& [name, deb] : debs)
        names += " " + name;
    ASSERT_EQ(Shell(dpkg + " -P" + names, out), 0) << out;
    EXPECT_FALSE(fs::exists(root / "usr/lib/vudezova/vuDezova"));
    EXPECT_FALSE(fs::exists(unitPath));
    EXPECT_FALSE(fs::exists(root / "usr/lib/vudezova/plugins.xml"));
    EXPECT_FALSE(fs::exists(root / "usr/lib/vudezova/core.xml"));
    EXPECT_TRUE(fs::exists(root / "usr/lib/vudezova/recordings/seg.vdzr"));
}

} // namespace
