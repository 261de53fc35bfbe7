// Metrics of the cameras and of the process (see metrics.h).
#include "metrics.h"

#include "busview.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ox::integ {

namespace {

// Renders snapshots of the cameras, the recorder and the process as metrics text. Each public
// function builds its own string, calling MetricFamily for a family before adding that family's
// samples, and keeps nothing between calls. CameraMetrics goes family by family, not camera by
// camera, so the samples of one family stay together. Where a key frame age, free disk space,
// recorder figure or process start cannot be told, it is left out instead of being sent as zero.
std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

} // namespace

std::string CameraMetrics(const std::vector<CameraInfo>& cameras, int64_t nowMs) {
    std::string m;
    // The source is the ID as eight hex digits, so 42 becomes 0x0000002a. A camera without a name
    // takes it as its name too, which keeps the camera label from being empty.
    auto labels = [](const CameraInfo& c) {
        char source[16];
        std::snprintf(source, sizeof source, "0x%08x", c.id);
        const std::string name = MetricLabel(c.name.empty() ? source : c.name);
        return "{camera=\"" + name + "\",source=\"" + source + "\",name=\"" + name + "\"}";
    };
    // `value` returns the sample as text; an empty string skips that camera. The family is still
    // announced when no camera has a sample.
    auto each = [&](const char* name, const char* type, const char* help, auto value) {
        MetricFamily(m, name, type, help);
        for (const CameraInfo& c : cameras) {
            const std::string v = value(c);
            if (!v.empty())
                m += name + labels(c) + " " + v + "\n";
        }
    };
    using std::to_string;
    // Any state other than "streaming", connecting included, counts as 0.
    each("vudezova_camera_up", "gauge", "1 while the camera streams.",
         [](const CameraInfo& c) { return std::string(c.state == "streaming" ? "1" : "0"); });
    each("vudezova_camera_reconnects_total", "counter",
         "Times the camera went from streaming back to connecting.",
         [](const CameraInfo& c) { return to_string(c.reconnects); });
    each("vudezova_camera_frames_admitted_total", "counter",
         "Frames the core admitted from the camera, as its last document says.",
         [](const CameraInfo& c) { return to_string(c.frames); });
    each("vudezova_camera_frames_refused_total", "counter",
         "Frames the core refused from the camera, as its last document says.",
         [](const CameraInfo& c) { return to_string(c.refused); });
    each("vudezova_camera_bytes_total", "counter", "Bytes of the camera's packets on the bus.",
         [](const CameraInfo& c) { return to_string(c.busBytes); });
    // A keyFrameMs of 0 means no key frame yet, so there is no sample. nowMs must come from the
    // same clock: 12500 against 10000 gives 2.500.
    each("vudezova_camera_last_key_frame_age_seconds", "gauge",
         "Time since the camera's last key frame on the bus.", [&](const CameraInfo& c) {
             return c.keyFrameMs > 0 ? Seconds(double(nowMs - c.keyFrameMs) / 1000.0)
                                     : std::string();
         });
    each("vudezova_recorder_segments_written_total", "counter",
         "Segments of the camera the recorder closed.",
         [](const CameraInfo& c) { return to_string(c.segmentsWritten); });
    each("vudezova_recorder_bytes_written_total", "counter",
         "Bytes in the camera's closed segments.",
         [](const CameraInfo& c) { return to_string(c.bytesWritten); });
    // Asks the file system on each call. Cameras recording to the same disk each report the same
    // space, so their values must not be summed.
    each("vudezova_recorder_disk_free_bytes", "gauge",
         "Free space for the service where the camera's recordings go.", [](const CameraInfo& c) {
             struct statvfs fs {};
             if (c.recordingDir.empty() || statvfs(c.recordingDir.c_str(), &fs) != 0)
                 return std::string();
             // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both
             // are widened first so that the product is taken in 64 bits.
             return to_string(uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize));
         });
    return m;
}

std::string RecorderMetrics(const RecorderInfo& r) {
    std::string m;
    // Zeros here would read as real counts, so nothing is written until the figures are known.
    if (!r.bKnown)
        return m;
    using std::to_string;
    MetricFamily(m, "vudezova_recorder_deletions_total", "counter",
                 "Segments the recorder deleted, by reason: its quota or the free space floor.");
    m += "vudezova_recorder_deletions_total{reason=\"quota\"} " + to_string(r.deletedForQuota) +
         "\n";
    m += "vudezova_recorder_deletions_total{reason=\"free_space\"} " +
         to_string(r.deletedForFreeSpace) + "\n";
    MetricFamily(m, "vudezova_recorder_write_errors_total", "counter",
                 "Segments the recorder failed to open, write or close.");
    m += "vudezova_recorder_write_errors_total " + to_string(r.writeErrors) + "\n";
    MetricFamily(m, "vudezova_recorder_queue_bytes", "gauge",
                 "Packet bytes waiting for the recorder's disk, at its last segment.");
    m += "vudezova_recorder_queue_bytes " + to_string(r.queueBytes) + "\n";
    return m;
}

std::string ProcessMetrics() {
    std::string m;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Whole seconds and microseconds are summed apart: 1.6 s user and 0.7 s system give 1 +
    // 1300000 / 1e6 = 2.300.
    const double cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    MetricFamily(m, "process_cpu_seconds_total", "counter",
                 "User and system CPU time of the process.");
    m += "process_cpu_seconds_total " + Seconds(cpu) + "\n";
    // The start in clock ticks after boot (/proc/self/stat, field 22), placed
    // on the wall clock through the boot clock: no file outside the process's
    // own /proc entry, which is all the unit leaves visible.
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (f == nullptr)
        return m;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Field 2 is the command name in parentheses and may itself hold spaces or a ')', so counting
    // starts at the last ')'.
    const char* p = std::strrchr(buf, ')');
    unsigned long long ticks = 0;
    int field = 2;
    // Each space opens the next field. After the twentieth, `field` is 22 and p has moved on to
    // that field's first character. If the text ends early, p rests on the terminator and the
    // sscanf below fails.
    for (; p != nullptr && *p != '\0' && field < 22; ++p)
        if (*p == ' ')
            ++field;
    timespec boot{}, wall{};
    const long hz = sysconf(_SC_CLK_TCK);
    // If any of these fails, the CPU time already written is still returned.
    if (p == nullptr || std::sscanf(p, "%llu", &ticks) != 1 || hz <= 0 ||
        clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0)
        return m;
    // Wall time minus time since boot is the moment of boot, and the ticks are added to it. With
    // wall 1000000, boot clock 5000 and 450000 ticks at 100 Hz: 995000 + 4500 = 999500. It is
    // worked out anew on each call, so the result shifts when the wall clock is set.
    const double start = double(wall.tv_sec) + double(wall.tv_nsec) / 1e9 -
                         (double(boot.tv_sec) + double(boot.tv_nsec) / 1e9) +
                         double(ticks) / double(hz);
    MetricFamily(m, "process_start_time_seconds", "gauge",
                 "Start of the process, since the epoch.");
    m += "process_start_time_seconds " + Seconds(start) + "\n";
    return m;
}

} // namespace ox::integ
