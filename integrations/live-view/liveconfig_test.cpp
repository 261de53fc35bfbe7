// The live view's settings: the README's example word for word, the
// status page's address, login and TLS taken over, and protection asked
// for there but unusable meaning no live view.
#include "liveconfig.h"

#include "testsupport.h"

#include <gtest/gtest.h>

using namespace ox::live;

namespace {

// Read writes the live view's and the status page's settings into a temporary directory and
// returns the LiveConfig made from them. Collect is passed as the event function and gathers the
// log lines in g_Log, which Read empties first, so the log belongs to the latest call. The
// recorder's file is named but not written here.
std::vector<std::string> g_Log;

int Collect(_EventParmsIn* in, _EventParmsOut* out) {
    // The text is taken by its stated length and need not end in a zero. Other events are answered
    // in the same way but not kept.
    if (in->classes == EVT_LOG && in->data)
        g_Log.emplace_back(static_cast<const char*>(in->data), in->length);
    out->result = EVR_OK;
    return 0;
}

LiveConfig Read(const vdztest::TempDir& dir, const std::string& live, const std::string& status) {
    g_Log.clear();
    vdztest::WriteFile(dir / "live-view.conf", live);
    vdztest::WriteFile(dir / "status-page.conf", status);
    return ReadLiveConfig((dir / "live-view.conf").string(), (dir / "status-page.conf").string(),
                          (dir / "media-recorder.conf").string(), Collect, 0x00520010);
}

} // namespace

TEST(LiveConfig, TheReadmeExampleReadsAsItSays) {
    const std::string example =
        "address = 127.0.0.1        # default: the status page's address (loopback unless "
        "configured)\n"
        "port = 8090\n"
        "max_cameras = 32           # cameras shown, 1 to 1000\n"
        "max_viewers = 32           # viewers at once in all, 1 to 1000\n"
        "max_viewers_per_camera = 16\n"
        "gop_bytes = 4194304        # kept group of pictures per camera, 64 KiB to 256 MiB\n"
        "queue_bytes = 4194304      # queued for one viewer, 16 KiB to 256 MiB\n"
        "idle_seconds = 10          # a connection that moves no byte this long is closed\n"
        "cache_directory = live-view-cache  # where recorded ranges are built\n"
        "cache_files = 8            # ranges kept built, 1 to 1000\n"
        "max_range_seconds = 3600   # longest range served, 1 to 86400\n"
        "pre_roll = 5               # seconds the player shows before an event, 0 to 300\n";
    // The README must hold this text as one whole fenced block, so a change to either has to be
    // made in both.
    EXPECT_NE(vdztest::ReadFile(VDZ_README).find("```\n" + example + "```"), std::string::npos);
    vdztest::TempDir dir;
    const LiveConfig c = Read(dir, example, "");
    // The message is built only when the check fails, so front() is not called on an empty log.
    EXPECT_TRUE(g_Log.empty()) << g_Log.front();
    EXPECT_EQ(c.address, "127.0.0.1");
    EXPECT_EQ(c.port, 8090);
    EXPECT_EQ(c.limits.maxViewersPerCamera, 16u);
    EXPECT_EQ(c.limits.queueBytes, 4194304u);
    EXPECT_EQ(c.limits.idleMs, 10000);
    EXPECT_EQ(c.ranges.directory, "live-view-cache");
    EXPECT_EQ(c.ranges.maxRangeUs, int64_t(3600) * 1000000);
    EXPECT_EQ(c.preRollSeconds, 5);
    EXPECT_FALSE(c.protectionBroken);
}

TEST(LiveConfig, TheStatusPageDecidesAddressLoginAndTls) {
    vdztest::TempDir dir;
    LiveConfig c = Read(dir, "port = 9000\nqueue_bytes = 1\n",
                        "address = 0.0.0.0\nport = 9001\nuser = op\npassword = \"s#cret\"\n");
    EXPECT_EQ(c.address, "0.0.0.0");
    EXPECT_EQ(c.statusPort, 9001);
    EXPECT_EQ(c.user, "op");
    // Inside quotes the # belongs to the password; outside them, as in the README's example, it
    // starts a comment.
    EXPECT_EQ(c.password, "s#cret");
    EXPECT_FALSE(c.protectionBroken);
    EXPECT_EQ(c.limits.queueBytes, HubLimits().queueBytes); // out of range: the default
    ASSERT_EQ(g_Log.size(), 1u);
    EXPECT_NE(g_Log[0].find("queue_bytes"), std::string::npos) << g_Log[0];
    // The one line logged must not show the password.
    EXPECT_EQ(g_Log[0].find("s#cret"), std::string::npos);

    c = Read(dir, "", "user = op\n"); // a login without its password
    EXPECT_TRUE(c.protectionBroken);
    // A certificate file that is not there counts as broken protection, just as a login without
    // its password does.
    c = Read(dir, "", "tls_cert = " + (dir / "missing.pem").string() + "\ntls_key = x\n");
    EXPECT_TRUE(c.protectionBroken);
}
