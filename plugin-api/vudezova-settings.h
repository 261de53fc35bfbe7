/*
 * vudezova-settings.h - the settings file of a plugin, read the same way by
 * every plugin. Declared here, compiled once into the SDK's small library
 * (libvudezova-settings.a: vuDezova::plugin and pkg-config's plugin_ldflags
 * link it); builds as C11 and as C++. It is private to the plugin that
 * links it: nothing here crosses the plugin interface.
 *
 * The file: one `key = value` per line. Blank lines and lines whose first
 * non-blank character is '#' are skipped; a '#' that begins the value or
 * follows a blank starts a comment to the end of the line. A value in
 * double quotes keeps everything up to the closing quote ('#' included);
 * inside it \" is a quote and \\ a backslash. Keys are letters, digits and
 * "_.-". A key given twice: the later line counts.
 *
 * Fallbacks, the same in every plugin:
 *  - no file: every setting keeps its default, silently;
 *  - a bad file (a line that is not `key = value`, an unclosed quote, a NUL
 *    byte; a file that is not a regular file, cannot be read or is larger
 *    than VDZ_SETTINGS_MAX_BYTES): one log event names the file, the line
 *    and the reason, and every setting keeps its default;
 *  - a bad value (not a number, out of range, too long): one log event names
 *    the file, the line, the key and the value, and that setting keeps its
 *    default;
 *  - keys that no getter asked for: one log event lists them in
 *    vdz_settings_done; they change nothing.
 *
 * Use, on the thread that loads the plugin (all of it runs there):
 *
 *   struct vdz_settings s;
 *   vdz_settings_init(&s, "camera", post, MY_ID);   // log lines come from MY_ID
 *   vdz_settings_read(&s, "plugins/camera.conf");
 *   fps = vdz_settings_int(&s, "fps", 25, 1, 1000);
 *   strcpy(dir, vdz_settings_text(&s, "directory", "recordings", 1, sizeof dir - 1));
 *   vdz_settings_done(&s);                           // frees; texts are gone now
 *
 * vdz_settings_parse is a pure function from bytes to entries (or the bad
 * line): no file, no log; the fuzz target of the reader calls it.
 */
#ifndef VUDEZOVA_SETTINGS_H
#define VUDEZOVA_SETTINGS_H

#include "vudezova-plugin.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Larger files are refused: a settings file is a few lines. */
#define VDZ_SETTINGS_MAX_BYTES 65536u
/* Characters of a refused value shown in its log line. */
#define VDZ_SETTINGS_SHOWN 48u

enum { VDZ_SETTINGS_BAD = -1, VDZ_SETTINGS_NONE = 0, VDZ_SETTINGS_READ = 1 };

/* Receives each log line instead of the bus when set (tests, tools). */
typedef void (*vdz_settings_log_fn)(void* context, const char* line);

struct vdz_setting_entry {
    const char* key;
    const char* value; /* unquoted, without comment and surrounding blanks */
    unsigned line;
    int used; /* a getter asked for it */
};

struct vdz_settings {
    const char* name; /* starts every log line ("camera") */
    PluginEventFn post;
    uint32_t id; /* the plugin's ID, as the log events' source */
    vdz_settings_log_fn log;
    void* logContext;
    char file[256];   /* as shown in log lines */
    int state;        /* VDZ_SETTINGS_* */
    unsigned badLine; /* the bad line; 0: the file as a whole */
    char reason[96];  /* why it is bad */
    char* text;       /* the file's copy, cut into keys and values */
    struct vdz_setting_entry* entries;
    size_t count, capacity;
};

/* Compiled once into the SDK's settings library; never exported from a
 * plugin. */
#define VDZ_SETTINGS_API __attribute__((visibility("hidden")))

VDZ_SETTINGS_API void vdz_settings_init(struct vdz_settings* s, const char* name,
                                        PluginEventFn post, uint32_t id);

/* Splits `length` bytes of settings text into entries. Returns
 * VDZ_SETTINGS_READ, or VDZ_SETTINGS_BAD with badLine and reason set and no
 * entries. Logs nothing. */
VDZ_SETTINGS_API int vdz_settings_parse(struct vdz_settings* s, const char* data, size_t length);

/* Reads the file at `path`: only a regular file, at most
 * VDZ_SETTINGS_MAX_BYTES. A missing file is no error. Returns the state and
 * logs a bad file. Under the system service every settings file is in one
 * directory, named by systemd's CONFIGURATION_DIRECTORY
 * (ConfigurationDirectory=, so /etc/vudezova): `path` is then read there by
 * its file name alone; without it the path is taken as given. */
VDZ_SETTINGS_API int vdz_settings_read(struct vdz_settings* s, const char* path);

/* The entry of `key` (the last one given), marked as used; NULL when absent
 * or when the file was bad. */
VDZ_SETTINGS_API const struct vdz_setting_entry* vdz_settings_find(struct vdz_settings* s,
                                                                   const char* key);

VDZ_SETTINGS_API int vdz_settings_has(struct vdz_settings* s, const char* key);

/* A number as settings and request topics write them: decimal without
 * leading zeros ("0" itself excepted), or 0x followed by hex digits, the
 * decimal form with an optional '-'. Nothing else: no blanks, no '+', no
 * octal. 1 and *out set when it is one that fits in a long long. */
VDZ_SETTINGS_API int vdz_settings_number(const char* text, long long* out);

/* One log line: the value of entry `e` (from vdz_settings_find) is refused
 * for `why` ("is not a topic root"), and `instead` is used. For checks of a
 * plugin's own beyond the getters'. Nothing when e is NULL. */
VDZ_SETTINGS_API void vdz_settings_refuse(struct vdz_settings* s, const struct vdz_setting_entry* e,
                                          const char* why, const char* instead);

/* The integer `key` in [min, max]; `fallback` when absent, bad or out of
 * range (the last two logged). */
VDZ_SETTINGS_API long long vdz_settings_int(struct vdz_settings* s, const char* key,
                                            long long fallback, long long min, long long max);

/* The text `key` of minLength to maxLength bytes, without control
 * characters; `fallback` when absent or bad (logged). Valid until
 * vdz_settings_done. */
VDZ_SETTINGS_API const char* vdz_settings_text(struct vdz_settings* s, const char* key,
                                               const char* fallback, size_t minLength,
                                               size_t maxLength);

/* The same for a password or key: a log line never shows the value. */
VDZ_SETTINGS_API const char* vdz_settings_secret(struct vdz_settings* s, const char* key,
                                                 const char* fallback, size_t minLength,
                                                 size_t maxLength);

/* Logs the keys no getter asked for and frees what was read. */
VDZ_SETTINGS_API void vdz_settings_done(struct vdz_settings* s);

#ifdef __cplusplus
}
#endif

#endif /* VUDEZOVA_SETTINGS_H */
