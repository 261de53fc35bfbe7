// The status page's settings file: every number range-checked, every
// complaint naming the file, the key and the value, the default kept; TLS
// and login settings that cannot be honoured mean no page at all.
#include "config.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ox::integ;

namespace {

struct Read {
    StatusConfig config;
    std::vector<std::string> log;
};

Read ReadText(const vdztest::TempDir& dir, const std::string& text) {
    const std::string path = (dir / "status-page.conf").string();
    vdztest::WriteFile(path, text);
    Read r;
    r.config = ReadStatusConfig(path, [&](const std::string& line) { r.log.push_back(line); });
    return r;
}

TEST(StatusConfig, NumbersOutOfRangeAreRefusedByName) {
    vdztest::TempDir dir;
    const StatusConfig defaults;
    const struct {
        const char* key;
        const char* value;
        int StatusConfig::*field;
    } rows[] = {
        {"port", "70000", &StatusConfig::port},
        {"port", "-1", &StatusConfig::port},
        {"port", "0", &StatusConfig::port},
        {"port", "65536", &StatusConfig::port},
        {"port", "4294975385", &StatusConfig::port}, // 8089 + 2^32
        {"port", "99999999999999999999", &StatusConfig::port},
        {"port", "8089x", &StatusConfig::port},
        {"port", "80 80", &StatusConfig::port},
        {"log_lines", "-1", &StatusConfig::logLines},
        {"log_lines", "1e3", &StatusConfig::logLines},
        {"log_lines", "1001", &StatusConfig::logLines},
        {"stall_ms", "-5", &StatusConfig::stallMs},
        {"max_connections", "1073741824", &StatusConfig::maxConnections},
        {"max_event_streams", "0", &StatusConfig::maxEventStreams},
        {"max_connections_per_address", "0", &StatusConfig::maxPerAddress},
        {"header_seconds", "0", &StatusConfig::headerSeconds},
        {"event_stream_seconds", "-1", &StatusConfig::eventStreamSeconds},
    };
    for (const auto& row : rows) {
        Read r = ReadText(dir, std::string(row.key) + " = " + row.value + "\n");
        EXPECT_EQ(r.config.*row.field, defaults.*row.field) << row.key << " = " << row.value;
        ASSERT_EQ(r.log.size(), 1u) << row.key << " = " << row.value;
        EXPECT_NE(r.log[0].find((dir / "status-page.conf").string()), std::string::npos)
            << r.log[0];
        EXPECT_NE(r.log[0].find(std::string(row.key) + " = " + row.value), std::string::npos)
            << r.log[0];
        EXPECT_FALSE(r.config.protectionBroken);
    }
    Read good = ReadText(dir, "port = 65535\nlog_lines = 1000\naddress = ::1\nmax_connections = 8\n"
                              "max_event_streams = 7\n");
    EXPECT_TRUE(good.log.empty());
    EXPECT_EQ(good.config.port, 65535);
    EXPECT_EQ(good.config.logLines, 1000);
    EXPECT_EQ(good.config.address, "::1");
    EXPECT_EQ(good.config.maxEventStreams, 7);

    Read streams = ReadText(dir, "max_connections = 8\nmax_event_streams = 8\n");
    EXPECT_EQ(streams.config.maxEventStreams, 4);
    EXPECT_EQ(streams.log.size(), 1u);
}

// The README's example, word for word, reads without a complaint.
TEST(StatusConfig, TheReadmeExampleReadsAsItSays) {
    const std::string example =
        "address = 127.0.0.1       # loopback by default; a numeric IPv4 or IPv6 address\n"
        "port = 8089               # 1 to 65535\n"
        "log_lines = 50            # last log lines shown, 0 to 1000 (each cut at 512 bytes)\n"
        "stall_ms = 3000           # a stream without frames this long is stopped\n"
        "user = scraper            # basic authentication when user and password are set\n"
        "password = \"...\"          # never logged; quote it if it holds '#'\n"
        "max_connections = 64      # connections at once, 2 to 1000\n"
        "max_connections_per_address = 16  # of those, from one address at once, 1 to 1000\n"
        "header_seconds = 10       # a request's headers (also each further request's on a\n"
        "                          # kept-alive connection) are in by then or the\n"
        "                          # connection is closed; 1 to 600\n"
        "max_event_streams = 16    # of those, open event streams (kept below the above)\n"
        "event_stream_seconds = 600  # an event stream then ends; browsers reconnect\n";
    EXPECT_NE(vdztest::ReadFile(VDZ_README).find("```\n" + example + "```"), std::string::npos);
    vdztest::TempDir dir;
    Read r = ReadText(dir, example);
    EXPECT_TRUE(r.log.empty()) << r.log.front();
    EXPECT_EQ(r.config.address, "127.0.0.1");
    EXPECT_EQ(r.config.port, 8089);
    EXPECT_EQ(r.config.user, "scraper");
    EXPECT_EQ(r.config.password, "...");
    EXPECT_EQ(r.config.maxEventStreams, 16);
    EXPECT_EQ(r.config.eventStreamSeconds, 600);
    EXPECT_FALSE(r.config.protectionBroken);
}

// Protection asked for and not possible: the page is not served at all,
// and no secret is ever logged.
TEST(StatusConfig, UnusableTlsOrLoginMeansNoPage) {
    vdztest::TempDir dir;
    vdztest::WriteFile(dir / "cert.pem", "-----BEGIN CERTIFICATE-----\n");
    vdztest::WriteFile(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const struct {
        const char* what;
        std::string text;
        bool broken;
    } rows[] = {
        {"both files", "tls_cert = " + cert + "\ntls_key = " + key + "\n", false},
        {"a login", "user = op\npassword = hunter2\n", false},
        {"certificate alone", "tls_cert = " + cert + "\n", true},
        {"key alone", "tls_key = " + key + "\n", true},
        {"missing file", "tls_cert = " + (dir / "none").string() + "\ntls_key = " + key + "\n",
         true},
        {"a directory", "tls_cert = " + dir.path().string() + "\ntls_key = " + key + "\n", true},
        {"a FIFO (must not block)",
         "tls_cert = " + cert + "\ntls_key = " + (dir / "fifo").string() + "\n", true},
        {"an endless device", "tls_cert = /dev/zero\ntls_key = " + key + "\n", true},
        {"password without user", "password = hunter2\n", true},
        {"user without password", "user = op\n", true},
        {"colon in the user", "user = op:x\npassword = hunter2\n", true},
    };
    for (const auto& row : rows) {
        Read r = ReadText(dir, row.text);
        EXPECT_EQ(r.config.protectionBroken, row.broken) << row.what;
        EXPECT_EQ(r.log.empty(), !row.broken) << row.what;
        for (const std::string& line : r.log)
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
    Read both = ReadText(dir, rows[0].text);
    EXPECT_EQ(both.config.certPem, "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(both.config.keyPem, "-----BEGIN PRIVATE KEY-----\n");
}

} // namespace
