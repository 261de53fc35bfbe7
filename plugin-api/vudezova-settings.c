/* vudezova-settings.c - the settings reader of vudezova-settings.h,
 * compiled once into the SDK's settings library. Runs on the thread that
 * loads the plugin. */
#include "vudezova-settings.h"

void vdz_settings_init(struct vdz_settings* s, const char* name, PluginEventFn post, uint32_t id) {
    memset(s, 0, sizeof *s);
    s->name = name;
    s->post = post;
    s->id = id;
}

static void vdz__settings_free(struct vdz_settings* s) {
    free(s->text);
    free(s->entries);
    s->text = NULL;
    s->entries = NULL;
    s->count = s->capacity = 0;
}

/* One log event from the plugin, starting with its name. */
static void vdz__settings_say(const struct vdz_settings* s, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void vdz__settings_say(const struct vdz_settings* s, const char* fmt, ...) {
    char text[1024];
    size_t at = 0;
    if (s->name != NULL && s->name[0] != '\0') {
        int n = snprintf(text, sizeof text, "%s: ", s->name);
        at = n > 0 && (size_t)n < sizeof text ? (size_t)n : 0;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text + at, sizeof text - at, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t length = at + (size_t)n < sizeof text ? at + (size_t)n : sizeof text - 1;
    if (s->log != NULL) {
        s->log(s->logContext, text);
        return;
    }
    if (s->post == NULL)
        return;
    vdz_post_event(s->post, s->id, EVT_LOG, EVT_TYPE_TEXT, text, (uint32_t)length);
}

static int vdz__settings_bad(struct vdz_settings* s, unsigned line, const char* reason) {
    vdz__settings_free(s);
    s->state = VDZ_SETTINGS_BAD;
    s->badLine = line;
    snprintf(s->reason, sizeof s->reason, "%s", reason);
    return VDZ_SETTINGS_BAD;
}

static int vdz__settings_blank(char c) { return c == ' ' || c == '\t'; }

static int vdz__settings_keychar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

/* Splits `length` bytes of settings text into entries. Returns
 * VDZ_SETTINGS_READ, or VDZ_SETTINGS_BAD with badLine and reason set and no
 * entries. Logs nothing. */
int vdz_settings_parse(struct vdz_settings* s, const char* data, size_t length) {
    vdz__settings_free(s);
    s->badLine = 0;
    s->reason[0] = '\0';
    if (length > VDZ_SETTINGS_MAX_BYTES)
        return vdz__settings_bad(s, 0, "is larger than 65536 bytes");
    s->text = (char*)malloc(length + 1);
    if (s->text == NULL)
        return vdz__settings_bad(s, 0, "cannot be read: out of memory");
    if (length > 0)
        memcpy(s->text, data, length);
    s->text[length] = '\0';
    char* p = s->text;
    char* const end = s->text + length;
    if (length >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3; /* a byte-order mark some editors write */
    unsigned line = 0;
    while (p < end) {
        ++line;
        char* eol = (char*)memchr(p, '\n', (size_t)(end - p));
        if (eol == NULL)
            eol = end;
        char* const next = eol < end ? eol + 1 : end;
        if (memchr(p, '\0', (size_t)(eol - p)) != NULL)
            return vdz__settings_bad(s, line, "holds a NUL byte");
        *eol = '\0';
        if (eol > p && eol[-1] == '\r')
            *--eol = '\0';
        while (p < eol && vdz__settings_blank(*p))
            ++p;
        if (p == eol || *p == '#') {
            p = next;
            continue;
        }
        char* const key = p;
        while (p < eol && vdz__settings_keychar(*p))
            ++p;
        char* const keyEnd = p;
        while (p < eol && vdz__settings_blank(*p))
            ++p;
        if (keyEnd == key || p == eol || *p != '=')
            return vdz__settings_bad(s, line, "expected key = value");
        *keyEnd = '\0';
        ++p;
        while (p < eol && vdz__settings_blank(*p))
            ++p;
        char* value = p;
        if (p < eol && *p == '"') {
            char* w = p++;
            for (;;) {
                if (p == eol)
                    return vdz__settings_bad(s, line, "the quoted value has no closing quote");
                if (*p == '\\' && p + 1 < eol && (p[1] == '"' || p[1] == '\\')) {
                    *w++ = p[1];
                    p += 2;
                } else if (*p == '"') {
                    ++p;
                    break;
                } else {
                    *w++ = *p++;
                }
            }
            *w = '\0';
            while (p < eol && vdz__settings_blank(*p))
                ++p;
            if (p < eol && *p != '#')
                return vdz__settings_bad(s, line, "text after the closing quote");
        } else {
            char* q = p;
            while (q < eol && !(*q == '#' && (q == value || vdz__settings_blank(q[-1]))))
                ++q;
            while (q > value && vdz__settings_blank(q[-1]))
                --q;
            *q = '\0';
        }
        if (s->count == s->capacity) {
            size_t capacity = s->capacity ? s->capacity * 2 : 16;
            struct vdz_setting_entry* grown =
                (struct vdz_setting_entry*)realloc(s->entries, capacity * sizeof *grown);
            if (grown == NULL)
                return vdz__settings_bad(s, line, "cannot be read: out of memory");
            s->entries = grown;
            s->capacity = capacity;
        }
        struct vdz_setting_entry* e = &s->entries[s->count++];
        e->key = key;
        e->value = value;
        e->line = line;
        e->used = 0;
        p = next;
    }
    s->state = VDZ_SETTINGS_READ;
    return VDZ_SETTINGS_READ;
}

/* Reads the file at `path`: only a regular file, at most
 * VDZ_SETTINGS_MAX_BYTES. A missing file is no error. Returns the state and
 * logs a bad file. */
/* The file's place under the system service: its name in
 * CONFIGURATION_DIRECTORY when that is set. buf holds the joined path. */
static const char* vdz__settings_path(const char* path, char* buf, size_t size) {
    const char* dir = getenv("CONFIGURATION_DIRECTORY");
    if (dir == NULL || dir[0] != '/' || strchr(dir, ':') != NULL)
        return path;
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const int n = snprintf(buf, size, "%s/%s", dir, name);
    return n > 0 && (size_t)n < size ? buf : path;
}

int vdz_settings_read(struct vdz_settings* s, const char* path) {
    vdz__settings_free(s);
    char joined[PATH_MAX];
    path = vdz__settings_path(path, joined, sizeof joined);
    size_t shown = strlen(path) < sizeof s->file ? strlen(path) : sizeof s->file - 1;
    memcpy(s->file, path, shown); /* a longer path is cut in log lines only */
    s->file[shown] = '\0';
    s->state = VDZ_SETTINGS_NONE;
    char why[96] = "";
#ifdef O_CLOEXEC
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#else
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
#endif
    /* O_NONBLOCK: opening a FIFO must not wait for a writer. */
    int fd = open(path, flags);
    if (fd < 0) {
        if (errno == ENOENT)
            return VDZ_SETTINGS_NONE;
        snprintf(why, sizeof why, "cannot be read: %s", strerror(errno));
        vdz__settings_bad(s, 0, why);
    } else {
        struct stat st;
        char* data = NULL;
        size_t got = 0;
        if (fstat(fd, &st) != 0) {
            snprintf(why, sizeof why, "cannot be read: %s", strerror(errno));
        } else if (!S_ISREG(st.st_mode)) {
            snprintf(why, sizeof why, "is not a regular file");
        } else if (st.st_size > (off_t)VDZ_SETTINGS_MAX_BYTES) {
            snprintf(why, sizeof why, "is larger than 65536 bytes");
        } else if ((data = (char*)malloc(VDZ_SETTINGS_MAX_BYTES + 1)) == NULL) {
            snprintf(why, sizeof why, "cannot be read: out of memory");
        } else {
            /* One byte more than allowed tells a file that grew meanwhile. */
            while (got <= VDZ_SETTINGS_MAX_BYTES) {
                ssize_t n = read(fd, data + got, VDZ_SETTINGS_MAX_BYTES + 1 - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    snprintf(why, sizeof why, "cannot be read: %s", strerror(errno));
                    break;
                }
                if (n == 0)
                    break;
                got += (size_t)n;
            }
            if (why[0] == '\0' && got > VDZ_SETTINGS_MAX_BYTES)
                snprintf(why, sizeof why, "is larger than 65536 bytes");
        }
        close(fd);
        if (why[0] != '\0')
            vdz__settings_bad(s, 0, why);
        else
            vdz_settings_parse(s, data, got);
        free(data);
    }
    if (s->state == VDZ_SETTINGS_BAD) {
        if (s->badLine != 0)
            vdz__settings_say(s, "%s line %u: %s; every setting keeps its default", s->file,
                              s->badLine, s->reason);
        else
            vdz__settings_say(s, "%s %s; every setting keeps its default", s->file, s->reason);
    }
    return s->state;
}

/* The entry of `key` (the last one given), marked as used; NULL when absent
 * or when the file was bad. */
const struct vdz_setting_entry* vdz_settings_find(struct vdz_settings* s, const char* key) {
    const struct vdz_setting_entry* found = NULL;
    if (s->state != VDZ_SETTINGS_READ)
        return NULL;
    for (size_t i = 0; i < s->count; ++i) {
        if (strcmp(s->entries[i].key, key) == 0) {
            s->entries[i].used = 1;
            found = &s->entries[i];
        }
    }
    return found;
}

int vdz_settings_has(struct vdz_settings* s, const char* key) {
    return vdz_settings_find(s, key) != NULL;
}

/* A number as settings and request topics write them: decimal without
 * leading zeros ("0" itself excepted), or 0x followed by hex digits, the
 * decimal form with an optional '-'. Nothing else: no blanks, no '+', no
 * octal. 1 and *out set when it is one that fits in a long long. */
int vdz_settings_number(const char* text, long long* out) {
    const char* p = text;
    int negative = 0;
    unsigned base = 10;
    if (*p == '-') {
        negative = 1;
        ++p;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && !negative) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && p[1] != '\0') {
        return 0;
    }
    if (*p == '\0')
        return 0;
    unsigned long long v = 0;
    for (; *p != '\0'; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned)(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = (unsigned)(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = (unsigned)(*p - 'A' + 10);
        else
            return 0;
        if (v > (ULLONG_MAX - d) / base)
            return 0;
        v = v * base + d;
    }
    if (negative) {
        if (v > (unsigned long long)LLONG_MAX + 1u)
            return 0;
        *out = v == (unsigned long long)LLONG_MAX + 1u ? LLONG_MIN : -(long long)v;
    } else {
        if (v > (unsigned long long)LLONG_MAX)
            return 0;
        *out = (long long)v;
    }
    return 1;
}

/* The value as the log line shows it: cut, control bytes as '?'. */
static void vdz__settings_shown(const char* value, int secret, char* out, size_t size) {
    if (secret) {
        snprintf(out, size, "(hidden)");
        return;
    }
    size_t n = strlen(value), k = 0;
    for (; k < n && k < VDZ_SETTINGS_SHOWN && k + 1 < size; ++k) {
        unsigned char c = (unsigned char)value[k];
        out[k] = c < 0x20 || c == 0x7F ? '?' : (char)c;
    }
    out[k] = '\0';
    if (k < n)
        snprintf(out + k, size - k, "... (%zu characters)", n);
}

static void vdz__settings_refused(struct vdz_settings* s, const struct vdz_setting_entry* e,
                                  int secret, const char* why, const char* instead) {
    if (e == NULL)
        return;
    char shown[VDZ_SETTINGS_SHOWN + 32];
    vdz__settings_shown(e->value, secret, shown, sizeof shown);
    vdz__settings_say(s, "%s line %u: %s = %s %s; using %s", s->file, e->line, e->key, shown, why,
                      instead);
}

/* One log line: the value of entry `e` (from vdz_settings_find) is refused
 * for `why` ("is not a topic root"), and `instead` is used. For checks of a
 * plugin's own beyond the getters'. Nothing when e is NULL. */
void vdz_settings_refuse(struct vdz_settings* s, const struct vdz_setting_entry* e, const char* why,
                         const char* instead) {
    vdz__settings_refused(s, e, 0, why, instead);
}

/* The integer `key` in [min, max]; `fallback` when absent, bad or out of
 * range (the last two logged). */
long long vdz_settings_int(struct vdz_settings* s, const char* key, long long fallback,
                           long long min, long long max) {
    const struct vdz_setting_entry* e = vdz_settings_find(s, key);
    long long v = 0;
    if (e == NULL)
        return fallback;
    char why[80], instead[24];
    if (!vdz_settings_number(e->value, &v))
        snprintf(why, sizeof why, "is not a number (decimal or 0x hex)");
    else if (v < min || v > max)
        snprintf(why, sizeof why, "is out of range (%lld to %lld)", min, max);
    else
        return v;
    snprintf(instead, sizeof instead, "%lld", fallback);
    vdz_settings_refuse(s, e, why, instead);
    return fallback;
}

static const char* vdz__settings_text(struct vdz_settings* s, const char* key, const char* fallback,
                                      size_t minLength, size_t maxLength, int secret) {
    const struct vdz_setting_entry* e = vdz_settings_find(s, key);
    if (e == NULL)
        return fallback;
    const char* why = NULL;
    size_t n = strlen(e->value);
    for (size_t i = 0; i < n && why == NULL; ++i) {
        unsigned char c = (unsigned char)e->value[i];
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            why = "holds a control character";
    }
    char range[64];
    if (why == NULL && (n < minLength || n > maxLength)) {
        if (minLength == maxLength)
            snprintf(range, sizeof range, "must have %zu characters", minLength);
        else
            snprintf(range, sizeof range, "must have %zu to %zu characters", minLength, maxLength);
        why = range;
    }
    if (why == NULL)
        return e->value;
    if (secret) {
        vdz__settings_refused(s, e, 1, why, "the default");
    } else {
        char instead[VDZ_SETTINGS_SHOWN + 32];
        vdz__settings_shown(fallback != NULL ? fallback : "", 0, instead + 1, sizeof instead - 2);
        instead[0] = '"';
        strcat(instead, "\"");
        vdz__settings_refused(s, e, 0, why, instead);
    }
    return fallback;
}

/* The text `key` of minLength to maxLength bytes, without control
 * characters; `fallback` when absent or bad (logged). Valid until
 * vdz_settings_done. */
const char* vdz_settings_text(struct vdz_settings* s, const char* key, const char* fallback,
                              size_t minLength, size_t maxLength) {
    return vdz__settings_text(s, key, fallback, minLength, maxLength, 0);
}

/* The same for a password or key: a log line never shows the value. */
const char* vdz_settings_secret(struct vdz_settings* s, const char* key, const char* fallback,
                                size_t minLength, size_t maxLength) {
    return vdz__settings_text(s, key, fallback, minLength, maxLength, 1);
}

/* Logs the keys no getter asked for and frees what was read. */
void vdz_settings_done(struct vdz_settings* s) {
    char list[640];
    size_t at = 0, unknown = 0;
    list[0] = '\0';
    for (size_t i = 0; i < s->count; ++i) {
        const struct vdz_setting_entry* e = &s->entries[i];
        int first = 1;
        for (size_t j = 0; j < i && first; ++j)
            first = strcmp(s->entries[j].key, e->key) != 0;
        if (e->used || !first)
            continue;
        ++unknown;
        if (at + 1 < sizeof list) {
            int n = snprintf(list + at, sizeof list - at, "%s%.64s (line %u)",
                             unknown > 1 ? ", " : "", e->key, e->line);
            at = n < 0 ? sizeof list : at + (size_t)n;
        }
    }
    if (unknown > 0)
        vdz__settings_say(s, "%s: unknown settings ignored: %s", s->file, list);
    vdz__settings_free(s);
    s->state = VDZ_SETTINGS_NONE;
}
