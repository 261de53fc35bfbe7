// Settings of the live view, through the SDK's settings reader and the
// status page's own settings code.
#include "liveconfig.h"

#include "config.h"
#include "vudezova-settings.h"

namespace ox::live {

// Three settings files are read into one LiveConfig: the status page's first, as its address is
// the default for the live view's own, then the recorder's for its directory, and last the live
// view's. Values worked out from others, such as the packet bound and the idle time in
// milliseconds, are filled in only after those have been read.
LiveConfig ReadLiveConfig(const std::string& path, const std::string& statusPath,
                          const std::string& recorderPath, PluginEventFn post, uint32_t id) {
    // The status page logs its own file's faults; here they only decide.
    const integ::StatusConfig status =
        integ::ReadStatusConfig(statusPath, [](const std::string&) {});
    LiveConfig c;
    c.user = status.user;
    c.password = status.password;
    c.certPem = status.certPem;
    c.keyPem = status.keyPem;
    c.protectionBroken = status.protectionBroken;
    c.statusPort = status.port;

    // Where the recorder keeps each camera's directory; its own faults are
    // its to log.
    vdz_settings recorder;
    vdz_settings_init(&recorder, "media recorder", nullptr, id);
    vdz_settings_read(&recorder, recorderPath.c_str());
    c.ranges.recordings =
        vdz_settings_text(&recorder, "directory", c.ranges.recordings.c_str(), 1, 1024);
    vdz_settings_done(&recorder);

    vdz_settings s;
    vdz_settings_init(&s, "live view", post, id);
    vdz_settings_read(&s, path.c_str());
    c.address = vdz_settings_text(&s, "address", status.address.c_str(), 1, 253);
    c.port = int(vdz_settings_int(&s, "port", c.port, 1, 65535));
    // The value passed in is both default and result, so the limit's initial value stands when the
    // key is missing or out of range.
    auto size = [&](const char* key, size_t& value, long long min, long long max) {
        value = size_t(vdz_settings_int(&s, key, (long long)value, min, max));
    };
    HubLimits& l = c.limits;
    size("max_cameras", l.maxCameras, 1, 1000);
    size("max_viewers", l.maxViewers, 1, 1000);
    size("max_viewers_per_camera", l.maxViewersPerCamera, 1, 1000);
    size("gop_bytes", l.gopBytes, 64 << 10, 256 << 20);
    size("queue_bytes", l.queueBytes, 16 << 10, 256 << 20);
    c.idleSeconds = int(vdz_settings_int(&s, "idle_seconds", c.idleSeconds, 2, 3600));
    c.preRollSeconds = int(vdz_settings_int(&s, "pre_roll", c.preRollSeconds, 0, 300));
    RangeLimits& r = c.ranges;
    r.directory = vdz_settings_text(&s, "cache_directory", r.directory.c_str(), 1, 1024);
    size("cache_files", r.maxFiles, 1, 1000);
    // Given and checked in seconds but kept in microseconds, so the default is divided first and
    // the result multiplied back.
    r.maxRangeUs =
        vdz_settings_int(&s, "max_range_seconds", r.maxRangeUs / 1000000, 1, 86400) * 1000000;
    r.maxCameras = l.maxCameras;
    // The larger of the two bounds, because a packet too big for the kept group of pictures may
    // still fit a viewer's queue.
    l.packetBytes = std::max(l.gopBytes, l.queueBytes);
    l.idleMs = int64_t(c.idleSeconds) * 1000;
    vdz_settings_done(&s);
    return c;
}

} // namespace ox::live
