// A camera URL's host found where libavformat finds it, and its address put
// in its place only where the scheme allows; lookups that answer, fail and
// are stopped.
#include "lookup.h"

#include <gtest/gtest.h>

using namespace ox::media;

namespace {

TEST(Lookup, TheHostIsFoundAndItsAddressPutInWhereTheSchemeAllows) {
    const struct {
        const char* url;
        const char* host;
        bool replaceable;
    } cases[] = {
        {"rtsp://cam.local:554/stream", "cam.local", true},
        {"rtsp://user:p@ss@cam.local/stream", "cam.local", true},
        {"RTSP://cam.local", "cam.local", true},
        {"rtsp://[::1]:8554/cam", "::1", true},
        {"http://user:pw@cam.local/video.mjpg", "cam.local", false},
        {"udp://239.0.0.1:1234", "239.0.0.1", true},
    };
    for (const auto& c : cases) {
        UrlHost h;
        ASSERT_TRUE(FindUrlHost(c.url, h)) << c.url;
        EXPECT_EQ(h.host, c.host) << c.url;
        EXPECT_EQ(h.replaceable, c.replaceable) << c.url;
    }
    UrlHost none;
    EXPECT_FALSE(FindUrlHost("/srv/clip.mp4", none));
    EXPECT_FALSE(FindUrlHost("rtsp://user@/x", none));

    std::atomic<bool> stop{false};
    std::string resolved, error;
    ASSERT_TRUE(
        ResolveUrl("rtsp://u:secret@localhost:8554/cam?x=1", 5000000, stop, resolved, error))
        << error;
    EXPECT_TRUE(resolved == "rtsp://u:secret@127.0.0.1:8554/cam?x=1" ||
                resolved == "rtsp://u:secret@[::1]:8554/cam?x=1")
        << resolved;
    ASSERT_TRUE(ResolveUrl("http://localhost:8080/v", 5000000, stop, resolved, error));
    EXPECT_EQ(resolved, "http://localhost:8080/v");
    EXPECT_FALSE(ResolveUrl("rtsp://no-such-host.invalid/cam", 5000000, stop, resolved, error));
    EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;
    stop = true;
    EXPECT_FALSE(LookUp("localhost", 5000000, stop, resolved, error));
    EXPECT_NE(error.find("stopped"), std::string::npos) << error;
}

} // namespace
