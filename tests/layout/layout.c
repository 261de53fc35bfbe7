/* Prints every block's size and field offsets of the plugin interface and
 * checks them against the interface tables of the build's pointer width.
 * Built for the host and, cross-compiled, for armhf under qemu. */
#include "vudezova-media.h"
#include "vudezova-plugin.h"

#include <stdio.h>
#include <string.h>

/* One row of the table: the printed name, the value this compiler produced, and the value wanted
   for 4-byte and for 8-byte pointers. */
struct check {
    const char* what;
    size_t got;
    size_t want32;
    size_t want64;
};

/* The table is laid out by hand. */
/* clang-format off */
#define S(T, w32, w64) {#T, sizeof(struct T), w32, w64}
/* The name is printed as written in the row, so a named index such as masks[PLUGIN_MASK_ALARM]
   shows up by its name. Those rows repeat the offsets of the numbered ones and so tie each
   constant to its slot: ALARM at 20 is masks[2]. */
#define O(T, f, w32, w64) {#T "." #f, offsetof(struct T, f), w32, w64}

/* The columns differ where a pointer comes before or inside the measured part. In _EventParmsIn,
   length ends at 12; a 4-byte pointer fits there and sourceId follows at 16, while an 8-byte one
   is aligned to 16 and puts sourceId at 24, so later offsets are 8 higher. The detail takes 152
   bytes in both widths: 32 + 152 = 184 and 40 + 152 = 192. _MediaPacketDetail has the same 152. A
   new row needs both values, but a run tests only the column of its own width. */
static const struct check checks[] = {
    S(_LoadParmsIn, 16, 24), O(_LoadParmsIn, version, 4, 4), O(_LoadParmsIn, core, 8, 8),
    O(_LoadParmsIn, eventCallback, 12, 16),
    S(_LoadParmsOut, 64, 64), O(_LoadParmsOut, version, 4, 4), O(_LoadParmsOut, id, 8, 8),
    O(_LoadParmsOut, masks[0], 12, 12), O(_LoadParmsOut, masks[1], 16, 16),
    O(_LoadParmsOut, masks[2], 20, 20), O(_LoadParmsOut, masks[3], 24, 24),
    O(_LoadParmsOut, masks[4], 28, 28), O(_LoadParmsOut, masks[5], 32, 32),
    O(_LoadParmsOut, masks[6], 36, 36), O(_LoadParmsOut, masks[7], 40, 40),
    O(_LoadParmsOut, masks[8], 44, 44), O(_LoadParmsOut, reserved1, 48, 48),
    O(_LoadParmsOut, wantsWorkerThread, 52, 52), O(_LoadParmsOut, reserved2, 53, 53),
    O(_LoadParmsOut, wantsAsyncReader, 54, 54), O(_LoadParmsOut, wantsWriteEvents, 55, 55),
    O(_LoadParmsOut, reserved3, 56, 56), O(_LoadParmsOut, error, 60, 60),
    S(_OpenParmsIn, 20, 20), O(_OpenParmsIn, reserved[0], 8, 8), O(_OpenParmsIn, reserved[2], 16, 16),
    S(_OpenParmsOut, 16, 16), O(_OpenParmsOut, reserved[1], 12, 12),
    S(_CloseParmsIn, 12, 12), O(_CloseParmsIn, reserved, 8, 8),
    S(_CloseParmsOut, 12, 12), O(_CloseParmsOut, reserved, 8, 8),
    S(_UnloadParmsIn, 8, 8), O(_UnloadParmsIn, version, 4, 4),
    S(_UnloadParmsOut, 12, 12), O(_UnloadParmsOut, reserved, 8, 8),
    S(_ReadParmsIn, 28, 40), O(_ReadParmsIn, reserved, 8, 8), O(_ReadParmsIn, async, 12, 12),
    O(_ReadParmsIn, length, 16, 16), O(_ReadParmsIn, data, 20, 24), O(_ReadParmsIn, replyKey, 24, 32),
    S(_ReadParmsOut, 20, 20), O(_ReadParmsOut, reserved[2], 16, 16),
    S(_WriteParmsIn, 192, 200), O(_WriteParmsIn, async, 12, 12), O(_WriteParmsIn, event, 16, 16),
    O(_WriteParmsIn, event.length, 16, 16), O(_WriteParmsIn, event.data, 20, 24),
    O(_WriteParmsIn, event.sourceId, 24, 32), O(_WriteParmsIn, event.replyKey, 28, 36),
    O(_WriteParmsIn, event.classes, 32, 40), O(_WriteParmsIn, event.type, 36, 44),
    O(_WriteParmsIn, event.detail, 40, 48),
    S(_WriteParmsOut, 24, 24), O(_WriteParmsOut, keep, 20, 20),
    S(_IOCTLParmsIn, 28, 32), O(_IOCTLParmsIn, code, 8, 8), O(_IOCTLParmsIn, argSize, 12, 12),
    O(_IOCTLParmsIn, argVersion, 16, 16), O(_IOCTLParmsIn, length, 20, 20), O(_IOCTLParmsIn, data, 24, 24),
    S(_IOCTLParmsOut, 28, 28), O(_IOCTLParmsOut, code, 8, 8), O(_IOCTLParmsOut, reserved, 12, 12),
    O(_IOCTLParmsOut, keep, 16, 16), O(_IOCTLParmsOut, resSize, 20, 20),
    O(_IOCTLParmsOut, resVersion, 24, 24),
    S(_PIParmsIn, 204, 216), O(_PIParmsIn, entry, 8, 8), O(_PIParmsIn, parms, 12, 16),
    S(_PIParmsOut, 76, 76), O(_PIParmsOut, entry, 8, 8), O(_PIParmsOut, parms, 12, 12),
    S(_EventParmsIn, 184, 192), O(_EventParmsIn, version, 4, 4), O(_EventParmsIn, length, 8, 8),
    O(_EventParmsIn, data, 12, 16), O(_EventParmsIn, sourceId, 16, 24),
    O(_EventParmsIn, replyKey, 20, 28), O(_EventParmsIn, classes, 24, 32),
    O(_EventParmsIn, type, 28, 36), O(_EventParmsIn, detail, 32, 40),
    O(_EventParmsIn, detail.video.keyFrame, 50, 58),
    O(_EventParmsIn, detail.log.priority, 32, 40), O(_WriteParmsIn, event.detail.log.priority, 40, 48),
    S(_EventParmsOut, 12, 12), O(_EventParmsOut, result, 8, 8),
    O(_LoadParmsOut, masks[PLUGIN_MASK_VIDEO], 12, 12), O(_LoadParmsOut, masks[PLUGIN_MASK_SUB1], 16, 16),
    O(_LoadParmsOut, masks[PLUGIN_MASK_ALARM], 20, 20), O(_LoadParmsOut, masks[PLUGIN_MASK_SUB3], 24, 24),
    O(_LoadParmsOut, masks[PLUGIN_MASK_SUB4], 28, 28), O(_LoadParmsOut, masks[PLUGIN_MASK_SUB5], 32, 32),
    O(_LoadParmsOut, masks[PLUGIN_MASK_LOG], 36, 36), O(_LoadParmsOut, masks[PLUGIN_MASK_SUB7], 40, 40),
    O(_LoadParmsOut, masks[PLUGIN_MASK_SUB8], 44, 44),
    /* the media convention */
    S(_MediaPacketDetail, 152, 152), O(_MediaPacketDetail, generation, 8, 8),
    O(_MediaPacketDetail, codec, 12, 12), O(_MediaPacketDetail, flags, 16, 16),
    O(_MediaPacketDetail, keyFrame, 18, 18), O(_MediaPacketDetail, sequence, 20, 20),
    O(_MediaPacketDetail, pts, 24, 24), O(_MediaPacketDetail, dts, 32, 32),
    O(_MediaPacketDetail, duration, 40, 40), O(_MediaPacketDetail, timeBaseNum, 48, 48),
    O(_MediaPacketDetail, timeBaseDen, 52, 52), O(_MediaPacketDetail, wallUs, 56, 56),
    O(_MediaPacketDetail, reserved, 64, 64),
    S(_MediaParams, 96, 96), O(_MediaParams, generation, 8, 8), O(_MediaParams, codec, 12, 12),
    O(_MediaParams, width, 16, 16), O(_MediaParams, height, 20, 20),
    O(_MediaParams, timeBaseNum, 24, 24), O(_MediaParams, timeBaseDen, 28, 28),
    O(_MediaParams, frameRateNum, 32, 32), O(_MediaParams, frameRateDen, 36, 36),
    O(_MediaParams, profile, 40, 40), O(_MediaParams, level, 44, 44),
    O(_MediaParams, videoDelay, 48, 48), O(_MediaParams, sampleAspectNum, 52, 52),
    O(_MediaParams, sampleAspectDen, 56, 56), O(_MediaParams, extradataLength, 60, 60),
    O(_MediaParams, name, 64, 64),
    S(_MediaPlayRequest, 32, 32), O(_MediaPlayRequest, camera, 8, 8),
    O(_MediaPlayRequest, fromUs, 16, 16), O(_MediaPlayRequest, toUs, 24, 24),
    S(_MediaPlayEnd, 24, 24), O(_MediaPlayEnd, status, 8, 8), O(_MediaPlayEnd, segments, 12, 12),
    O(_MediaPlayEnd, packets, 16, 16),
};
/* clang-format on */

/* The no-op export builds in C and C++ and answers 0. */
VDZ_PLUGIN_NOOP(Seek)

int main(void) {
    /* Counts rows that differ and also the separate checks further down; a failure does not stop
       the run, so one run reports them all. */
    int failed = 0;
    /* Selects the column. Any width other than 8 bytes is compared with the 32-bit values. */
    const int wide = sizeof(void*) == 8;
    printf("pointer width %u bytes\n", (unsigned)sizeof(void*));
    for (size_t i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
        size_t want = wide ? checks[i].want64 : checks[i].want32;
        int ok = checks[i].got == want;
        failed += !ok;
        /* The casts are needed because %u takes an unsigned int, while size_t is wider on a 64-bit
           host. */
        printf("%-34s %4u%s\n", checks[i].what, (unsigned)checks[i].got, ok ? "" : "  MISMATCH");
        if (!ok)
            printf("    expected %u\n", (unsigned)want);
    }
    /* The match keys, as the dispatcher and the request route form them. */
    if (VDZ_DISPATCH_KEY(0x01000010u) != 0x02000010u || VDZ_DISPATCH_KEY(0x80000000u) != 0 ||
        VDZ_REQUEST_KEY(0x01000010u) != 0x00800010u ||
        VDZ_REQUEST_KEY(0xFF000001u) != 0x7F800001u ||
        !VDZ_MASK_CONTAINS(0x02000010u, 0x02000010u) || VDZ_MASK_CONTAINS(0x02000000u, 0x10u)) {
        /* The expected values fix both directions. From 0x01000010 the dispatch key has the high
           bit one place up, 0x02000010, and the request key one place down, 0x00800010, while the
           low 0x10 stays put in both. 0x80000000 is pushed out at the top and leaves 0. */
        printf("match keys differ\n");
        ++failed;
    }
    printf("interface version %d.%d\n", VDZ_PLUGIN_INTERFACE_MAJOR, VDZ_PLUGIN_INTERFACE_MINOR);
    {
        union _EventDetail d;
        /* With all bytes zero the priority counts as not set, so the macro must answer with the
           fallback of 6 it was given. */
        memset(&d, 0, sizeof d);
        int unset = VDZ_LOG_PRIORITY_OF(d, 6);
        /* Priority 0 is a real value and must differ from an unset field. It is therefore stored
           as 0x80, and reading it back gives 0 and not the fallback; the byte view checks that it
           lies at the published offset. */
        d.log.priority = VDZ_LOG_PRIORITY(0);
        if (unset != 6 || VDZ_LOG_PRIORITY_OF(d, 6) != 0 ||
            d.bytes[EVT_LOG_PRIORITY_OFFSET] != 0x80) {
            printf("log priority wrong\n");
            ++failed;
        }
    }
    /* Called with NULL for both arguments, so the generated function has to answer without using
       them. */
    if (Seek(NULL, NULL) != 0) {
        printf("the no-op entry point does not answer 0\n");
        ++failed;
    }
    /* The media keys, and a packet's key-frame byte where the core reads it. */
    {
        union _EventDetail detail;
        struct _MediaPacketDetail packet;
        /* Cleared first, so the key-frame byte set below is the only one in the packet that is not
           zero. */
        memset(&packet, 0, sizeof packet);
        packet.keyFrame = 1;
        vdz_media_put_packet(&detail, &packet);
        /* The packet is written through one layout and read through another. This works because
           both put the byte at the same place: keyFrame is at 18 in _MediaPacketDetail, and
           detail.video.keyFrame at 50 in _EventParmsIn, whose detail starts at 32. The masks are
           compared as plain numbers, so a changed definition shows up here. */
        if (VDZ_MEDIA_MASK_LIVE != 0x02103000u || VDZ_MEDIA_MASK_PLAY != 0x0011C000u ||
            VDZ_MEDIA_MASK_REQUEST != 0x00120000u || detail.video.keyFrame != 1) {
            printf("media keys differ\n");
            ++failed;
        }
    }
    /* Write's event part is a byte copy of the record from length on. */
    if (offsetof(struct _WriteParmsIn, event) + sizeof(struct _EventFields) !=
        sizeof(struct _WriteParmsIn)) {
        /* The event part starts at 16 and must fill the rest without padding: 192 - 16 = 176 bytes
           with 4-byte pointers, 200 - 16 = 184 with 8-byte ones. _EventParmsIn from length at 8
           onward has the same sizes, 184 - 8 and 192 - 8, which the byte copy relies on. */
        printf("_WriteParmsIn does not end with the event part\n");
        ++failed;
    }
    printf("%d passed, %d failed\n", (int)(sizeof checks / sizeof checks[0]) - failed, failed);
    /* Returns 0 or 1 and not the count, since an exit status keeps only eight bits and 256
       failures would read as success. */
    return failed != 0;
}
