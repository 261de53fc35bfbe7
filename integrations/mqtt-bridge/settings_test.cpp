// The bridge's settings from hostile files: every value out of its range
// keeps its default with one line naming file, key and value, and what
// would break the process or the connection never reaches the library.
#include "settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>
#include <vector>

namespace {

using namespace ox::integ;

// Feeds configuration text to BridgeSettings::From without a file on disk and compares the
// resulting settings and the log lines. FromText parses the text, gathers the logged lines in a
// Read and hands both back. The first test runs a table of one-line files; the second covers the
// TLS keys and a file that can't be parsed. Expected device names come from HostRoot, so the
// results don't depend on the machine's host name.
struct Read {
    BridgeSettings settings;
    std::vector<std::string> logs;
};

// The log hook and its context are set before the parse, so lines logged while parsing are
// gathered too. The context points at the local r, which outlives the last use of f.
Read FromText(const std::string& text) {
    Read r;
    vdz_settings f;
    vdz_settings_init(&f, "mqtt bridge", nullptr, 0);
    f.log = [](void* self, const char* line) { static_cast<Read*>(self)->logs.push_back(line); };
    f.logContext = &r;
    vdz_settings_parse(&f, text.data(), text.size());
    // The text has no file of its own, so the name that the log lines are expected to carry is put
    // in by hand before From runs.
    std::snprintf(f.file, sizeof f.file, "mqtt-bridge.conf");
    r.settings = BridgeSettings::From(f);
    vdz_settings_done(&f);
    return r;
}

// Repeats the fallback of From: the host name if it can be a topic root, else the fixed name. An
// empty name isn't a topic root either.
std::string HostRoot() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return ValidTopicRoot(name) ? name : "vudezova";
}

TEST(BridgeSettings, HostileValuesKeepTheirDefaults) {
    const struct {
        std::string line;
        // For keepalive = 030 this check alone proves little, since 30 is also the default; the
        // log line shows that the value was refused.
        std::function<bool(const BridgeSettings&)> check;
        // Null where the line isn't compared in full: for accepted values, and for the refused
        // devices, whose line holds the host name.
        const char* log; // the line logged, after "mqtt bridge: mqtt-bridge.conf line 1: "
    } cases[] = {
        {"keepalive = 1073741824", [](auto& s) { return s.keepalive == 30; },
         "keepalive = 1073741824 is out of range (5 to 65535); using 30"},
        {"keepalive = 2", [](auto& s) { return s.keepalive == 30; },
         "keepalive = 2 is out of range (5 to 65535); using 30"},
        {"keepalive = 70000", [](auto& s) { return s.keepalive == 30; },
         "keepalive = 70000 is out of range (5 to 65535); using 30"},
        {"keepalive = -5", [](auto& s) { return s.keepalive == 30; },
         "keepalive = -5 is out of range (5 to 65535); using 30"},
        {"keepalive = 5", [](auto& s) { return s.keepalive == 5; }, nullptr},
        {"keepalive = 65535", [](auto& s) { return s.keepalive == 65535; }, nullptr},
        {"keepalive = 030", [](auto& s) { return s.keepalive == 30; },
         "keepalive = 030 is not a number (decimal or 0x hex); using 30"},
        {"port = 70000", [](auto& s) { return s.port == 1883; },
         "port = 70000 is out of range (1 to 65535); using 1883"},
        {"port = -1", [](auto& s) { return s.port == 1883; },
         "port = -1 is out of range (1 to 65535); using 1883"},
        {"port = 0", [](auto& s) { return s.port == 1883; },
         "port = 0 is out of range (1 to 65535); using 1883"},
        {"buffer = 0", [](auto& s) { return s.buffer == 256; },
         "buffer = 0 is out of range (1 to 100000); using 256"},
        {"buffer = 99999999999", [](auto& s) { return s.buffer == 256; },
         "buffer = 99999999999 is out of range (1 to 100000); using 256"},
        {"backoff_min_ms = 0", [](auto& s) { return s.backoffMinMs == 500; },
         "backoff_min_ms = 0 is out of range (10 to 600000); using 500"},
        {"backoff_max_ms = 100", [](auto& s) { return s.backoffMaxMs == 500; },
         "backoff_max_ms = 100 is below backoff_min_ms 500; using 500"},
        {"device = " + std::string(70000 / 20, 'd'), [](auto& s) { return s.device == HostRoot(); },
         nullptr},
        {"device = a/+/b", [](auto& s) { return s.device == HostRoot(); }, nullptr},
        {"device = a//b", [](auto& s) { return s.device == HostRoot(); }, nullptr},
        {"device = /a", [](auto& s) { return s.device == HostRoot(); }, nullptr},
        {"device = \"a\xff\"", [](auto& s) { return s.device == HostRoot(); }, nullptr},
        {"device = site-a/rec-07", [](auto& s) { return s.device == "site-a/rec-07"; }, nullptr},
        {"password = \"" + std::string(2000, 'p') + "\"",
         [](auto& s) { return s.password.empty(); },
         "password = (hidden) must have 1 to 1024 characters; using the default"},
        {"host = \"a\tb\x01\"", [](auto& s) { return s.host == "127.0.0.1"; },
         "host = a?b? holds a control character; using \"127.0.0.1\""},
        {"discovery = 2", [](auto& s) { return s.discovery; },
         "discovery = 2 is out of range (0 to 1); using 1"},
        {"max_request_bytes = 0", [](auto& s) { return s.maxRequestBytes == 65536; },
         "max_request_bytes = 0 is out of range (1 to 16777216); using 65536"},
        {"max_request_bytes = 4294967297", [](auto& s) { return s.maxRequestBytes == 65536; },
         "max_request_bytes = 4294967297 is out of range (1 to 16777216); using 65536"},
        {"max_request_bytes = 16", [](auto& s) { return s.maxRequestBytes == 16; }, nullptr},
        {"max_snapshot_bytes = 100", [](auto& s) { return s.maxSnapshotBytes == 1048576; },
         "max_snapshot_bytes = 100 is out of range (1024 to 16777216); using 1048576"},
    };
    for (const auto& c : cases) {
        const Read r = FromText(c.line + "\n");
        EXPECT_TRUE(c.check(r.settings)) << c.line.substr(0, 80);
        if (c.log) {
            // Fatal on failure, since logs[0] is read next. Exactly one line also proves that the
            // reader and From don't both report the same value.
            ASSERT_EQ(r.logs.size(), 1u) << c.line.substr(0, 80);
            EXPECT_EQ(r.logs[0], std::string("mqtt bridge: mqtt-bridge.conf line 1: ") + c.log);
        } else if (c.line.rfind("device = site", 0) == 0) {
            // The message is only built when the check fails, so logs[0] isn't read from an empty
            // list.
            EXPECT_TRUE(r.logs.empty()) << r.logs[0];
        } else if (c.line.rfind("device", 0) == 0) {
            ASSERT_EQ(r.logs.size(), 1u) << c.line.substr(0, 80);
            EXPECT_NE(r.logs[0].find("line 1: device = "), std::string::npos) << r.logs[0];
            EXPECT_NE(r.logs[0].find("; using \"" + HostRoot() + "\""), std::string::npos)
                << r.logs[0];
            // The device of 3500 characters must not be logged whole.
            EXPECT_LT(r.logs[0].size(), 400u);
        }
    }
}

// Any TLS key asks for TLS, even when its value was refused: the bridge
// then has nothing to connect with rather than falling back to plaintext.
TEST(BridgeSettings, AnyTlsKeyAsksForTls) {
    EXPECT_FALSE(FromText("host = h\n").settings.tls);
    for (const char* text : {"cafile = /ca.pem\n", "capath = /etc/ssl/certs\n",
                             "certfile = /c.pem\n", "keyfile = /k.pem\n"}) {
        const Read r = FromText(text);
        EXPECT_TRUE(r.settings.tls) << text;
        EXPECT_FALSE(r.settings.tlsValueRefused) << text;
    }
    // Three ways to have a value refused: nothing after the sign, empty quotes and a control
    // character.
    for (const char* text : {"cafile =\n", "cafile = \"\"\n", "capath = \"a\x01\"\n"}) {
        const Read r = FromText(text);
        EXPECT_TRUE(r.settings.tls) << text;
        EXPECT_TRUE(r.settings.tlsValueRefused) << text;
    }
    // A bad file keeps every default: no TLS, but no credentials either.
    const Read bad = FromText("username = u\npassword = p\ncafile = \"/ca.pem\n");
    // The quote on the third line is never closed, which spoils the file as a whole: the user name
    // and password above it are dropped too.
    EXPECT_FALSE(bad.settings.tls);
    EXPECT_TRUE(bad.settings.username.empty());
    EXPECT_TRUE(bad.settings.password.empty());
}

} // namespace
