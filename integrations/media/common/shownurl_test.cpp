// Camera URLs as shown: never a password, a user or a query, whatever the
// characters they hold.
#include "shownurl.h"

#include <gtest/gtest.h>

namespace {

TEST(ShownUrl, OnlySchemeHostPortAndPathAreShown) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"rtsp://cam.local:554/stream1", "rtsp://cam.local:554/stream1"},
        {"rtsp://admin:secret@10.0.0.5:554/h264", "rtsp://10.0.0.5:554/h264"},
        {"rtsp://admin@10.0.0.5/h264", "rtsp://10.0.0.5/h264"},
        {"rtsp://admin:p@ss@w0rd@10.0.0.5/h264", "rtsp://10.0.0.5/h264"},
        {"rtsp://admin:pa/ss@10.0.0.5/h264", "rtsp://10.0.0.5/h264"},
        {"rtsp://admin:pa?ss@10.0.0.5/h264", "rtsp://10.0.0.5/h264"},
        {"rtsp://admin:pa#ss@10.0.0.5/h264", "rtsp://10.0.0.5/h264"},
        {"rtsp://admin:pa%40ss@10.0.0.5/h264", "rtsp://10.0.0.5/h264"},
        {"rtsp://:secret@10.0.0.5", "rtsp://10.0.0.5"},
        {"rtsp://10.0.0.5/h264?user=admin&password=secret", "rtsp://10.0.0.5/h264"},
        {"http://10.0.0.5/video.mjpg#token", "http://10.0.0.5/video.mjpg"},
        {"rtsp://u:p@[fe80::1]:8554/cam?x=1", "rtsp://[fe80::1]:8554/cam"},
        {"rtsp://u:p@host/a\nFAKE LOG LINE", "rtsp://host/a?FAKE LOG LINE"},
        {"/dev/video0", "/dev/video0"},
        {"/srv/clips/door.mp4", "/srv/clips/door.mp4"},
        {"file:/srv/x.mp4?key=1", "file:/srv/x.mp4"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ox::media::ShownUrl(c.url), c.shown) << c.url;
}

} // namespace
