/*
 * samplekit.h - small helpers the sample plugins share: exporting entry
 * points, posting log lines, finding the settings file beside the plugin
 * and reading it, clocks and the statistics file.
 *
 * Header-only C, usable from C and C++, on top of the plugin interface
 * header alone. Every function may be called from any thread.
 */
#ifndef VUDEZOVA_SAMPLEKIT_H
#define VUDEZOVA_SAMPLEKIT_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <vudezova-plugin.h>
#include <vudezova-settings.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Entry points are the only symbols a plugin shows; plugins are built with
 * hidden visibility. */
#ifdef __cplusplus
#define SK_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define SK_EXPORT __attribute__((visibility("default")))
#endif

/* An entry point the plugin does not use. The core looks all eight up and
 * logs an error for each one a plugin lacks; exporting a stub keeps the log
 * clean. */
#define SK_UNUSED_ENTRY(name) \
    SK_EXPORT int name(void* in, void* out) { \
        (void)in; \
        (void)out; \
        return 0; \
    }

/* The plugins' own type words (the core gives them no meaning). The
 * dispatcher matches a queued event by ((type << 1) & 0xFE000000) |
 * (type & 0x00FFFFFF); a request by ((type >> 1) & 0x7F800000) |
 * (type & 0x00FFFFFF). */
#define SK_TYPE_LIVE_FRAME     (EVT_TYPE_LIVE | 0x0001u) /* EVT_VIDEO, live */
#define SK_KEY_LIVE_FRAME      0x02000001u
#define SK_TYPE_PLAYBACK_FRAME 0x00000101u /* EVT_VIDEO reply, one frame */
#define SK_TYPE_PLAYBACK_END   0x00000102u /* EVT_VIDEO reply, no payload */
#define SK_MASK_PLAYBACK       0x00000103u /* contains both keys above */
#define SK_TYPE_PLAYBACK_REQ   0x00000301u /* EVT_SUB3 request: segment name */
#define SK_TYPE_SEGMENT_CLOSED 0x00000401u /* EVT_SUB4: segment name */
#define SK_KEY_XML             0x02000010u /* the core's documents */
#define SK_KEY_TEXT            0x02000002u /* log lines */

/* The samples' plugin IDs. */
#define SK_ID_CAMERA   0x00010001u
#define SK_ID_RECORDER 0x00020001u
#define SK_ID_PLAYBACK 0x00030001u
#define SK_ID_CLIENT   0x00030002u
#define SK_ID_CONSOLE  0x00040001u
#define SK_ID_TRACER   0x00050001u

/* One record of a segment file, followed by `length` payload bytes. */
struct sk_record {
    char magic[4];       /* "VDZR" */
    uint32_t length;     /* payload bytes */
    uint32_t flags;      /* SK_RECORD_KEY */
    uint32_t sourceId;   /* the camera that sent it */
    uint64_t recordedUs; /* wall clock, microseconds since the epoch */
};
#define SK_RECORD_KEY 0x1u

/* The camera's synthetic frame starts with this. */
struct sk_frame_header {
    char magic[4];    /* "VDZC" */
    uint32_t frameNo; /* counts every frame the camera built */
    uint64_t timestampUs;
    uint32_t keyFrame; /* 1 for a key frame */
    uint32_t size;     /* whole frame, header included */
};

static inline uint64_t sk_wall_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static inline uint64_t sk_mono_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* "HH:MM:SS.mmm" local time into buf (at least 13 bytes). */
static inline void sk_timestamp(char* buf, size_t size) {
    uint64_t us = sk_wall_us();
    time_t secs = (time_t)(us / 1000000u);
    struct tm tm;
    localtime_r(&secs, &tm);
    snprintf(buf, size, "%02d:%02d:%02d.%03u", tm.tm_hour, tm.tm_min, tm.tm_sec,
             (unsigned)(us / 1000u % 1000u));
}

/* Posts one event; returns its result code. */
static inline int sk_post(PluginEventFn post, uint32_t sourceId, uint32_t classes, uint32_t type,
                          uint32_t replyKey, const void* data, uint32_t length) {
    struct _EventParmsIn in = vdz_event(sourceId, classes, type, data, length);
    in.replyKey = replyKey;
    if (post == NULL)
        return EVR_REFUSED;
    return vdz_post(post, &in);
}

/* Gives back a payload kept with `keep`. */
static inline void sk_release(PluginEventFn post, uint32_t id, void* payload) {
    sk_post(post, id, EVT_RELEASE, 0, 0, payload, 0);
}

/* Posts a log line from this plugin; it reaches whoever subscribes to
 * EVT_LOG, the console sink among them. */
static inline void sk_log(PluginEventFn post, uint32_t id, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
static inline void sk_log(PluginEventFn post, uint32_t id, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof text)
        n = (int)sizeof text - 1;
    sk_post(post, id, EVT_LOG, EVT_TYPE_TEXT, 0, text, (uint32_t)n);
}

/* The file beside this plugin's library with the ".so" replaced by ext
 * (".conf"), found from the address of any function of the plugin. */
static inline int sk_beside_plugin(const void* anyFunction, const char* ext, char* out,
                                   size_t size) {
    Dl_info info;
    if (dladdr(anyFunction, &info) == 0 || info.dli_fname == NULL)
        return 0;
    const char* path = info.dli_fname;
    size_t len = strlen(path);
    if (len >= 3 && strcmp(path + len - 3, ".so") == 0)
        len -= 3;
    if (len + strlen(ext) + 1 > size)
        return 0;
    memcpy(out, path, len);
    strcpy(out + len, ext);
    return 1;
}

/* Settings: a table of integer and text settings, read from the plugin's
 * settings file with the SDK's reader (vudezova-settings.h), which says how
 * the file is written and what happens to a bad one. */
enum sk_kind { SK_INT, SK_TEXT };
struct sk_setting {
    const char* key;
    enum sk_kind kind;
    void* value;     /* long* for SK_INT, char[textSize] for SK_TEXT */
    long min, max;   /* SK_INT range */
    size_t textSize; /* SK_TEXT buffer size */
};

/* Reads `path` into the table; what the file does not set, or sets badly,
 * keeps the value the table points to. Problems are logged from `id`. */
static inline void sk_read_settings(const char* path, const char* name, PluginEventFn post,
                                    uint32_t id, struct sk_setting* table, size_t count) {
    struct vdz_settings s;
    vdz_settings_init(&s, name, post, id);
    vdz_settings_read(&s, path);
    for (size_t i = 0; i < count; ++i) {
        if (table[i].kind == SK_INT) {
            long* v = (long*)table[i].value;
            *v = (long)vdz_settings_int(&s, table[i].key, *v, table[i].min, table[i].max);
        } else {
            char* v = (char*)table[i].value;
            const char* text = vdz_settings_text(&s, table[i].key, v, 1, table[i].textSize - 1);
            if (text != v)
                snprintf(v, table[i].textSize, "%s", text);
        }
    }
    vdz_settings_done(&s);
}

/* Reads the plugin's settings file, <name>.conf beside its library. */
static inline void sk_load_settings(const void* anyFunction, const char* name, PluginEventFn post,
                                    uint32_t id, struct sk_setting* table, size_t count) {
    char path[1024];
    if (sk_beside_plugin(anyFunction, ".conf", path, sizeof path))
        sk_read_settings(path, name, post, id, table, count);
}

/* Writes name.stats beside the executable (the core's working directory);
 * the samples write theirs when they are unloaded. */
static inline void sk_write_stats(const char* name, const char* text) {
    char path[256], tmp[264];
    snprintf(path, sizeof path, "%s.stats", name);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE* f = fopen(tmp, "w");
    if (f == NULL)
        return;
    fputs(text, f);
    if (fclose(f) == 0)
        rename(tmp, path);
}

#endif /* VUDEZOVA_SAMPLEKIT_H */
