/*
 * vudezova-plugin.h - the binary interface between the vuDezova core and its
 * plugin modules. Self-contained; builds as C11 and as C++.
 *
 * A plugin is an ELF shared object named *.so in "plugins" or
 * "protected-plugins" beside the core executable. It exports, unmangled, the
 * entry points below, each of type PluginEntryFn: (in-block, out-block) -> int.
 *
 * Rules for every block:
 *  - it starts with a u32 size (bytes of the whole block) and a u32 version;
 *    the core writes version 1 everywhere except 3 in _LoadParmsIn;
 *  - the caller owns both blocks of a call, zeroes and fills them, and frees
 *    them; never keep a pointer to a block after your entry point returns;
 *  - reserved words are 0 and never read.
 *
 * Layout: the tables of the 32-bit ARM EABI target (pointers 4 bytes) are
 * asserted below. On targets with 8-byte pointers the same field order is
 * kept with natural alignment; those sizes and offsets are asserted too.
 * Core and plugins must be built for the same target.
 *
 * Entry points and who calls them:
 *  "Load"   main thread, once, first. Fill _LoadParmsOut (id, masks, flags).
 *           Return 0 and leave `error` 0 to be accepted. You may post events
 *           from here on; keep _LoadParmsIn.core/eventCallback if you like.
 *  "Unload" main thread, once, last, after every plugin was closed. Every
 *           thread the core ran for you must have returned by now; the
 *           library is closed right after.
 *  "Open"   main thread, once, after all plugins loaded. The result is shown
 *           in the inventory only.
 *  "Close"  main thread, once, at stop; the dispatcher has already ended.
 *           Make your worker IOCTL and your Read calls return.
 *  "Read"   only if wantsAsyncReader: on a thread of its own, once for the
 *           asynchronous reader (replyKey 0) and once per matching request.
 *           Several Read calls may run at once. data is a private copy,
 *           valid until you return.
 *  "Write"  only if wantsWriteEvents: the dispatcher thread, one event at a
 *           time, in posting order. Set keep to hold the payload past the
 *           call, then give it back with an EVT_RELEASE event.
 *  "Seek"   never called.
 *  "IOCTL"  the dispatcher thread with code 2 (broadcast) or 3 (forced);
 *           with code 1 on your worker thread if wantsWorkerThread, for as
 *           long as you keep it - so it can run on two threads at once.
 *           keep works as for Write (ignored for code 1).
 *
 * FlatPluginEvent may be called from any thread, from the start of Load to
 * the end of Unload. Its return is always 0; read _EventParmsOut.result.
 * A thread of yours that calls it after the core has gone (one the stop left
 * behind) touches nothing of the core and gets EVR_REFUSED.
 *
 * Payloads: the core's copy of a payload (data in Write, IOCTL codes 2 and
 * 3, and Read's private copy) starts on a 16-byte boundary, so it may be
 * read as a struct of 8- or 16-byte fields whatever the alignment of the
 * poster's buffer.
 *
 * Threads: every thread the core starts for you (worker, asynchronous
 * reader, each request's Read) has a stack of 256 KiB, or the "ThreadStack"
 * KiB (64 to 16384) of the "Plugins" element of core.xml. Keep large buffers
 * off the stack.
 *
 * Slow calls: a dispatcher call (Write, IOCTL code 2 or 3) that has not
 * returned after 5 s, or the "SlowCallMs" ms (100 to 3600000) of the
 * "Plugins" element, is logged as a warning naming the plugin and the entry
 * point, again each time its length doubles, and once when it returns.
 * Every other plugin's events wait for it meanwhile.
 *
 * The stop's bounds: the dispatcher's last drain delivers what was queued
 * and at most 1024 events posted during it, and waits at most 5 s for a
 * call to return; a call still inside then is left running, the plugin is
 * neither closed nor unloaded and its library stays loaded. After Unload
 * the core waits at most 5 s in all for the threads it ran for plugins;
 * a library whose threads still run stays loaded. Each is logged.
 */
#ifndef VUDEZOVA_PLUGIN_H
#define VUDEZOVA_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#define VDZ_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VDZ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- interface version ------------------------------------------------- */

/* The interface this header describes: the major number changes when a
 * block, a rule or a meaning changes (a plugin must be rebuilt), the minor
 * number when something is only added. The SDK's package has the same
 * major and minor numbers. Test it as
 *   #if VDZ_PLUGIN_INTERFACE_VERSION >= VDZ_PLUGIN_VERSION_OF(1, 0)  */
#define VDZ_PLUGIN_INTERFACE_MAJOR          1
#define VDZ_PLUGIN_INTERFACE_MINOR          0
#define VDZ_PLUGIN_VERSION_OF(major, minor) (((major) << 16) | (minor))
#define VDZ_PLUGIN_INTERFACE_VERSION \
    VDZ_PLUGIN_VERSION_OF(VDZ_PLUGIN_INTERFACE_MAJOR, VDZ_PLUGIN_INTERFACE_MINOR)

/* ---- entry points ------------------------------------------------------ */

typedef int (*PluginEntryFn)(void* in, void* out);

/* Symbol names, in the order of their entry index. */
#define PLUGIN_SYM_LOAD   "Load"
#define PLUGIN_SYM_UNLOAD "Unload"
#define PLUGIN_SYM_OPEN   "Open"
#define PLUGIN_SYM_CLOSE  "Close"
#define PLUGIN_SYM_READ   "Read"
#define PLUGIN_SYM_WRITE  "Write"
#define PLUGIN_SYM_SEEK   "Seek"
#define PLUGIN_SYM_IOCTL  "IOCTL"

enum {
    PLUGIN_ENTRY_LOAD = 0,
    PLUGIN_ENTRY_UNLOAD = 1,
    PLUGIN_ENTRY_OPEN = 2,
    PLUGIN_ENTRY_CLOSE = 3,
    PLUGIN_ENTRY_READ = 4,
    PLUGIN_ENTRY_WRITE = 5,
    PLUGIN_ENTRY_SEEK = 6,
    PLUGIN_ENTRY_IOCTL = 7
};

/* ---- event classes, type words, result codes, IDs ---------------------- */

#define EVT_VIDEO       0x1u
#define EVT_SUB1        0x2u
#define EVT_ALARM       0x4u
#define EVT_SUB3        0x8u
#define EVT_SUB4        0x10u
#define EVT_SUB5        0x20u
#define EVT_LOG         0x40u
#define EVT_SUB7        0x80u
#define EVT_BROADCAST   0x100u /* IOCTL code 2 to all but the source */
#define EVT_RELEASE     0x200u /* exactly this: give back a kept payload */
#define EVT_SUB8        0x400u
#define EVT_FORCED      0x800u  /* IOCTL code 3 whatever the masks */
#define EVT_BLOCK_REPLY 0x1000u /* exactly this, no source: block a reply key */

/* The nine classes that have a subscription mask, in masks[] order. */
#define EVT_SUBSCRIBABLE 0x4FFu

#define EVT_TYPE_LIVE 0x01000000u /* with EVT_VIDEO: a live frame */
#define EVT_TYPE_XML  0x01000010u /* the core's XML documents */
#define EVT_TYPE_TEXT 0x01000002u /* the core's log lines */

#define EVR_OK             0
#define EVR_REFUSED        1 /* reply key blocked, or not a registered reader */
#define EVR_NO_STREAM      3 /* live frame without a running stream */
#define EVR_STREAM_DROPPED 4 /* 766 frames followed the last key frame */
#define EVR_THROTTLED      5 /* memory is low: live video refused */
#define EVR_NO_MEMORY      (-1)

#define PLUGIN_ID_CORE  0x80000000u /* source of the core's own events */
#define PLUGIN_ID_FRONT 0x60000u    /* stands first in the plugin list */
#define PLUGIN_ID_NONE  0u          /* as sourceId: an event without source */

#define EVT_MAX_LIVE_FRAMES 766u /* frames allowed after one key frame */

#define IOCTL_CODE_WORKER    1u
#define IOCTL_CODE_BROADCAST 2u
#define IOCTL_CODE_FORCED    3u

/* How the core matches an event's type word with a subscription mask: a
 * queued event (delivered by the dispatcher) and a request (served by Read
 * threads) turn the type into a key differently; a mask serves the key when
 * it has every bit of it. */
#define VDZ_DISPATCH_KEY(type) \
    (((((uint32_t)(type)) << 1) & 0xFE000000u) | (((uint32_t)(type)) & 0x00FFFFFFu))
#define VDZ_REQUEST_KEY(type) \
    (((((uint32_t)(type)) >> 1) & 0x7F800000u) | (((uint32_t)(type)) & 0x00FFFFFFu))
#define VDZ_MASK_CONTAINS(mask, key) ((((uint32_t)(key)) & ~((uint32_t)(mask))) == 0u)

/* Defines an entry point with the name, linkage and visibility the core
 * looks for, in C and in C++:  VDZ_PLUGIN_ENTRY(Load) { ... }  */
#ifdef __cplusplus
#define VDZ_PLUGIN_ENTRY(name) \
    extern "C" __attribute__((visibility("default"))) int name(void* in, void* out)
#else
#define VDZ_PLUGIN_ENTRY(name) __attribute__((visibility("default"))) int name(void* in, void* out)
#endif

/* Exports an entry point that does nothing and returns 0, for each one a
 * plugin does not need (the core looks up all eight and logs an error for
 * each one missing):  VDZ_PLUGIN_NOOP(Seek)
 * Not for Load: a Load that fills nothing is refused as ID 0 twice. */
#define VDZ_PLUGIN_NOOP(name) \
    VDZ_PLUGIN_ENTRY(name) { \
        (void)in; \
        (void)out; \
        return 0; \
    }

/* ---- the event record -------------------------------------------------- */

#define EVT_DETAIL_SIZE         152
#define EVT_KEYFRAME_OFFSET     18 /* inside detail */
#define EVT_LOG_PRIORITY_OFFSET 0  /* inside detail */

/* detail is the plugins' own; the core reads nothing but keyFrame (1 marks
 * a key frame, any other value does not). */
union _EventDetail {
    uint8_t bytes[EVT_DETAIL_SIZE];
    struct {
        uint8_t reserved[EVT_KEYFRAME_OFFSET];
        uint8_t keyFrame;
    } video;
    /* A log line (EVT_LOG, EVT_TYPE_TEXT) may say how grave it is for the
     * system log: VDZ_LOG_PRIORITY(LOG_WARNING) and so on (the <syslog.h>
     * numbers 0..7). 0, as a zeroed record has it, leaves the priority to
     * whoever writes the line out. */
    struct {
        uint8_t priority;
    } log;
};

#define VDZ_LOG_PRIORITY_SET 0x80u
#define VDZ_LOG_PRIORITY(p)  ((uint8_t)(VDZ_LOG_PRIORITY_SET | ((unsigned)(p)&7u)))
/* The priority a log line asks for, or `fallback` when it names none. */
#define VDZ_LOG_PRIORITY_OF(detail, fallback) \
    (((detail).log.priority & VDZ_LOG_PRIORITY_SET) ? ((detail).log.priority & 7) : (fallback))

/* Posted through FlatPluginEvent. For a post or a request, data is your own
 * buffer; the core copies what it needs before it returns. For a release,
 * data is the core's payload pointer you kept. */
struct _EventParmsIn {
    uint32_t size;     /* sizeof(struct _EventParmsIn) */
    uint32_t version;  /* 1 */
    uint32_t length;   /* payload bytes, 0 for none */
    void* data;        /* payload or NULL */
    uint32_t sourceId; /* your plugin ID; 0: a request (no source) */
    uint32_t replyKey; /* 0: none */
    uint32_t classes;  /* EVT_* bits */
    uint32_t type;     /* your type word; EVT_TYPE_LIVE marks live video */
    union _EventDetail detail;
};

struct _EventParmsOut {
    uint32_t size;    /* 12 */
    uint32_t version; /* 1 */
    int32_t result;   /* EVR_* */
};

/* The record from `length` on, as Write receives it. */
struct _EventFields {
    uint32_t length;
    void* data;
    uint32_t sourceId;
    uint32_t replyKey;
    uint32_t classes;
    uint32_t type;
    union _EventDetail detail;
};

typedef int (*PluginEventFn)(struct _EventParmsIn* in, struct _EventParmsOut* out);

/* Exported by the core executable; also handed over in _LoadParmsIn. */
int FlatPluginEvent(struct _EventParmsIn* in, struct _EventParmsOut* out);

/* A record to post: size and version set, the given fields, the rest zero
 * (no reply key, no detail). */
static inline struct _EventParmsIn vdz_event(uint32_t sourceId, uint32_t classes, uint32_t type,
                                             const void* data, uint32_t length) {
    struct _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.length = length;
    in.data = (void*)data;
    in.sourceId = sourceId;
    in.classes = classes;
    in.type = type;
    return in;
}

/* Posts a record through post (the eventCallback of _LoadParmsIn, or
 * FlatPluginEvent) and returns the core's result, EVR_*. The result starts
 * at INT32_MIN, which no EVR_ code has, so a result never written shows.
 * Any thread; the core has copied what it needs when this returns. */
static inline int32_t vdz_post(PluginEventFn post, struct _EventParmsIn* in) {
    struct _EventParmsOut out;
    out.size = sizeof out;
    out.version = 1;
    out.result = INT32_MIN;
    post(in, &out);
    return out.result;
}

/* Both in one: posts data of length bytes (NULL and 0 for none). */
static inline int32_t vdz_post_event(PluginEventFn post, uint32_t sourceId, uint32_t classes,
                                     uint32_t type, const void* data, uint32_t length) {
    struct _EventParmsIn in = vdz_event(sourceId, classes, type, data, length);
    return vdz_post(post, &in);
}

/* ---- lifecycle blocks -------------------------------------------------- */

struct _LoadParmsIn {
    uint32_t size;    /* sizeof(struct _LoadParmsIn) */
    uint32_t version; /* 3 */
    void* core;       /* opaque */
    PluginEventFn eventCallback;
};

#define PLUGIN_MASKS 9

/* Index into _LoadParmsOut.masks of each subscribable class. */
enum {
    PLUGIN_MASK_VIDEO = 0, /* EVT_VIDEO */
    PLUGIN_MASK_SUB1 = 1,  /* EVT_SUB1 */
    PLUGIN_MASK_ALARM = 2, /* EVT_ALARM */
    PLUGIN_MASK_SUB3 = 3,  /* EVT_SUB3 */
    PLUGIN_MASK_SUB4 = 4,  /* EVT_SUB4 */
    PLUGIN_MASK_SUB5 = 5,  /* EVT_SUB5; also orders closing */
    PLUGIN_MASK_LOG = 6,   /* EVT_LOG */
    PLUGIN_MASK_SUB7 = 7,  /* EVT_SUB7 */
    PLUGIN_MASK_SUB8 = 8   /* EVT_SUB8 */
};

/* Every type word: the mask that serves any key. */
#define PLUGIN_MASK_ALL 0xFFFFFFFFu

/* Zeroed by the core before Load; copied whole after a successful Load. */
struct _LoadParmsOut {
    uint32_t size;    /* 64 */
    uint32_t version; /* 1 */
    uint32_t id;      /* unique among loaded plugins */
    /* one mask per subscribable class: 0x1 0x2 0x4 0x8 0x10 0x20 0x40 0x80
     * 0x400. masks[5] also orders closing: the largest closes first. */
    uint32_t masks[PLUGIN_MASKS];
    uint32_t reserved1;
    uint8_t wantsWorkerThread; /* IOCTL code 1 on a thread right after Load */
    uint8_t reserved2;
    uint8_t wantsAsyncReader; /* Read on the async reader and for requests */
    uint8_t wantsWriteEvents; /* matching queued events through Write */
    uint32_t reserved3;
    int32_t error; /* non-zero rejects the plugin */
};

/* clang-format off */
struct _OpenParmsIn { uint32_t size, version, reserved[3]; };    /* 20 */
struct _OpenParmsOut { uint32_t size, version, reserved[2]; };   /* 16 */
struct _CloseParmsIn { uint32_t size, version, reserved; };      /* 12 */
struct _CloseParmsOut { uint32_t size, version, reserved; };     /* 12 */
struct _UnloadParmsIn { uint32_t size, version; };               /* 8 */
struct _UnloadParmsOut { uint32_t size, version, reserved; };    /* 12 */
/* clang-format on */

/* ---- data blocks of Read, Write and IOCTL ------------------------------ */

struct _ReadParmsIn {
    uint32_t size;    /* sizeof(struct _ReadParmsIn) */
    uint32_t version; /* 1 */
    uint32_t reserved;
    uint8_t async; /* always 1 */
    uint8_t padding[3];
    uint32_t length;
    void* data;        /* your thread's private copy, or NULL */
    uint32_t replyKey; /* non-zero: reply with it; replies are paced */
};

struct _ReadParmsOut {
    uint32_t size, version, reserved[3];
}; /* 20 */

struct _WriteParmsIn {
    uint32_t size;    /* sizeof(struct _WriteParmsIn) */
    uint32_t version; /* 1 */
    uint32_t reserved;
    uint8_t async; /* 0 from the dispatcher */
    uint8_t padding[3];
    struct _EventFields event; /* data: the core's counted copy */
};

struct _WriteParmsOut {
    uint32_t size;    /* 24 */
    uint32_t version; /* 1 */
    uint32_t reserved[3];
    uint32_t keep; /* non-zero: keep the payload; release it later */
};

struct _IOCTLParmsIn {
    uint32_t size;       /* sizeof(struct _IOCTLParmsIn) */
    uint32_t version;    /* 1 */
    uint32_t code;       /* IOCTL_CODE_* */
    uint32_t argSize;    /* 8 for code 1, 16 for codes 2 and 3 */
    uint32_t argVersion; /* 1 */
    uint32_t length;
    void* data; /* the core's counted copy, NULL for code 1 */
};

struct _IOCTLParmsOut {
    uint32_t size;    /* 28 */
    uint32_t version; /* 1 */
    uint32_t code;
    uint32_t reserved;
    uint32_t keep;       /* as in _WriteParmsOut; ignored for code 1 */
    uint32_t resSize;    /* 8 */
    uint32_t resVersion; /* 1 */
};

/* ---- thread envelopes (read by the core only) -------------------------- */

struct _PIParmsIn {
    uint32_t size;    /* sizeof(struct _PIParmsIn) */
    uint32_t version; /* 1 */
    uint32_t entry;   /* PLUGIN_ENTRY_READ, _WRITE or _IOCTL */
    union {
        struct _ReadParmsIn read;
        struct _WriteParmsIn write;
        struct _IOCTLParmsIn ioctl;
        uint8_t bytes[sizeof(struct _WriteParmsIn)];
    } parms;
};

struct _PIParmsOut {
    uint32_t size;    /* 76 */
    uint32_t version; /* 1 */
    uint32_t entry;
    union {
        struct _ReadParmsOut read;
        struct _WriteParmsOut write;
        struct _IOCTLParmsOut ioctl;
        uint8_t bytes[64];
    } parms;
};

/* ---- layout checks ----------------------------------------------------- */

#define VDZ_SZ(T, n)    VDZ_STATIC_ASSERT(sizeof(struct T) == (n), #T " size")
#define VDZ_AT(T, f, n) VDZ_STATIC_ASSERT(offsetof(struct T, f) == (n), #T "." #f " offset")

/* Blocks without pointers: one layout everywhere. */
VDZ_SZ(_EventParmsOut, 12);
VDZ_AT(_EventParmsOut, result, 8);
VDZ_SZ(_LoadParmsOut, 64);
VDZ_AT(_LoadParmsOut, id, 8);
VDZ_AT(_LoadParmsOut, masks, 12);
VDZ_AT(_LoadParmsOut, masks[5], 32);
VDZ_AT(_LoadParmsOut, masks[8], 44);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_VIDEO], 12);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_SUB1], 16);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_ALARM], 20);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_SUB3], 24);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_SUB4], 28);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_SUB5], 32);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_LOG], 36);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_SUB7], 40);
VDZ_AT(_LoadParmsOut, masks[PLUGIN_MASK_SUB8], 44);
VDZ_STATIC_ASSERT(PLUGIN_MASK_SUB8 == PLUGIN_MASKS - 1, "one index per mask");
VDZ_AT(_LoadParmsOut, reserved1, 48);
VDZ_AT(_LoadParmsOut, wantsWorkerThread, 52);
VDZ_AT(_LoadParmsOut, reserved2, 53);
VDZ_AT(_LoadParmsOut, wantsAsyncReader, 54);
VDZ_AT(_LoadParmsOut, wantsWriteEvents, 55);
VDZ_AT(_LoadParmsOut, reserved3, 56);
VDZ_AT(_LoadParmsOut, error, 60);
VDZ_SZ(_OpenParmsIn, 20);
VDZ_SZ(_OpenParmsOut, 16);
VDZ_SZ(_CloseParmsIn, 12);
VDZ_SZ(_CloseParmsOut, 12);
VDZ_SZ(_UnloadParmsIn, 8);
VDZ_SZ(_UnloadParmsOut, 12);
VDZ_SZ(_ReadParmsOut, 20);
VDZ_SZ(_WriteParmsOut, 24);
VDZ_AT(_WriteParmsOut, keep, 20);
VDZ_SZ(_IOCTLParmsOut, 28);
VDZ_AT(_IOCTLParmsOut, code, 8);
VDZ_AT(_IOCTLParmsOut, keep, 16);
VDZ_AT(_IOCTLParmsOut, resSize, 20);
VDZ_AT(_IOCTLParmsOut, resVersion, 24);
VDZ_SZ(_PIParmsOut, 76);
VDZ_AT(_PIParmsOut, entry, 8);
VDZ_AT(_PIParmsOut, parms, 12);
VDZ_AT(_EventParmsIn, length, 8);
VDZ_AT(_ReadParmsIn, async, 12);
VDZ_AT(_ReadParmsIn, length, 16);
VDZ_AT(_WriteParmsIn, async, 12);
VDZ_AT(_WriteParmsIn, event, 16);
VDZ_AT(_IOCTLParmsIn, code, 8);
VDZ_AT(_IOCTLParmsIn, argSize, 12);
VDZ_AT(_IOCTLParmsIn, argVersion, 16);
VDZ_AT(_IOCTLParmsIn, length, 20);
VDZ_STATIC_ASSERT(sizeof(union _EventDetail) == EVT_DETAIL_SIZE, "detail size");
VDZ_STATIC_ASSERT(offsetof(union _EventDetail, video.keyFrame) == EVT_KEYFRAME_OFFSET,
                  "keyFrame offset");
VDZ_STATIC_ASSERT(offsetof(union _EventDetail, log.priority) == EVT_LOG_PRIORITY_OFFSET,
                  "log priority offset");

/* Write's event part is the record from `length` on, byte for byte. */
#define VDZ_SAME(f) \
    VDZ_STATIC_ASSERT(offsetof(struct _EventFields, f) == \
                          offsetof(struct _EventParmsIn, f) - \
                              offsetof(struct _EventParmsIn, length), \
                      "_EventFields." #f " mirrors the record")
VDZ_SAME(data);
VDZ_SAME(sourceId);
VDZ_SAME(replyKey);
VDZ_SAME(classes);
VDZ_SAME(type);
VDZ_SAME(detail);
VDZ_STATIC_ASSERT(sizeof(struct _EventFields) ==
                      sizeof(struct _EventParmsIn) - offsetof(struct _EventParmsIn, length),
                  "_EventFields covers the rest of the record");
#undef VDZ_SAME

#if UINTPTR_MAX == 0xFFFFFFFFu
/* The 32-bit target: the interface tables, byte for byte. */
VDZ_SZ(_EventParmsIn, 184);
VDZ_AT(_EventParmsIn, data, 12);
VDZ_AT(_EventParmsIn, sourceId, 16);
VDZ_AT(_EventParmsIn, replyKey, 20);
VDZ_AT(_EventParmsIn, classes, 24);
VDZ_AT(_EventParmsIn, type, 28);
VDZ_AT(_EventParmsIn, detail, 32);
VDZ_AT(_EventParmsIn, detail.video.keyFrame, 50);
VDZ_AT(_EventParmsIn, detail.log.priority, 32);
VDZ_SZ(_EventFields, 176);
VDZ_SZ(_LoadParmsIn, 16);
VDZ_AT(_LoadParmsIn, core, 8);
VDZ_AT(_LoadParmsIn, eventCallback, 12);
VDZ_SZ(_ReadParmsIn, 28);
VDZ_AT(_ReadParmsIn, data, 20);
VDZ_AT(_ReadParmsIn, replyKey, 24);
VDZ_SZ(_WriteParmsIn, 192);
VDZ_SZ(_IOCTLParmsIn, 28);
VDZ_AT(_IOCTLParmsIn, data, 24);
VDZ_SZ(_PIParmsIn, 204);
VDZ_AT(_PIParmsIn, entry, 8);
VDZ_AT(_PIParmsIn, parms, 12);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* 64-bit targets: same order, natural alignment. The record gains 4 bytes
 * of padding before data; the envelopes' inner block starts at 16. */
VDZ_SZ(_EventParmsIn, 192);
VDZ_AT(_EventParmsIn, data, 16);
VDZ_AT(_EventParmsIn, sourceId, 24);
VDZ_AT(_EventParmsIn, replyKey, 28);
VDZ_AT(_EventParmsIn, classes, 32);
VDZ_AT(_EventParmsIn, type, 36);
VDZ_AT(_EventParmsIn, detail, 40);
VDZ_AT(_EventParmsIn, detail.video.keyFrame, 58);
VDZ_AT(_EventParmsIn, detail.log.priority, 40);
VDZ_SZ(_EventFields, 184);
VDZ_SZ(_LoadParmsIn, 24);
VDZ_AT(_LoadParmsIn, core, 8);
VDZ_AT(_LoadParmsIn, eventCallback, 16);
VDZ_SZ(_ReadParmsIn, 40);
VDZ_AT(_ReadParmsIn, data, 24);
VDZ_AT(_ReadParmsIn, replyKey, 32);
VDZ_SZ(_WriteParmsIn, 200);
VDZ_SZ(_IOCTLParmsIn, 32);
VDZ_AT(_IOCTLParmsIn, data, 24);
VDZ_SZ(_PIParmsIn, 216);
VDZ_AT(_PIParmsIn, entry, 8);
VDZ_AT(_PIParmsIn, parms, 16);
#else
#error "unsupported pointer width"
#endif

#undef VDZ_SZ
#undef VDZ_AT

#ifdef __cplusplus
}
#endif

#endif /* VUDEZOVA_PLUGIN_H */
