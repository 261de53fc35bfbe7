/*
 * vudezova-media.h - the convention media plugins follow on the vuDezova
 * bus: how a camera's packets, its codec parameters, playback and the
 * recorder's segment documents travel. Self-contained on top of
 * vudezova-plugin.h; builds as C11 and as C++. The core knows nothing of
 * this: it reads only the key-frame byte.
 *
 * Packets cross the bus as the camera sent them (no transcoding): one live
 * EVT_VIDEO event per compressed video packet, its time stamps in the
 * record's detail bytes (struct _MediaPacketDetail).
 *
 * Codec parameters: the source posts a parameters event (EVT_VIDEO,
 * VDZ_MEDIA_TYPE_PARAMS, payload struct _MediaParams and the codec's
 * extradata) before the first packet of every generation and again right
 * before every key frame, from the same thread, so it is queued just ahead
 * of that key frame. The core admits a stream only from a key frame, so
 * whoever starts late, or a recorder after a reconnect, always holds the
 * parameters before the first packet it can use, without asking for them.
 * They cost a hundred bytes or so every few seconds. A receiver keeps the
 * latest per source; a new generation (or different bytes) means new
 * parameters.
 *
 * Generation: a number per source that changes whenever its stream
 * restarts (the source reopened its input after an outage, or a looping
 * file began a new pass). Time stamps are continuous only within one
 * generation; a recorder starts a new segment when it changes.
 *
 * Who calls what: sources post from their own threads; receivers get these
 * events through Write on the dispatcher thread (live packets and
 * parameters, documents) or as replies to their request (playback).
 *
 * Type words (the plugins' own; match keys as vudezova-plugin.h forms
 * them). Each key has the media family bit 0x00100000 and one bit of its
 * own, so the masks below serve nothing but these keys.
 *
 *   VDZ_MEDIA_TYPE_PACKET       EVT_VIDEO, live, posted by a source with
 *                               its camera's ID as sourceId: one packet;
 *                               detail: struct _MediaPacketDetail
 *   VDZ_MEDIA_TYPE_PARAMS       EVT_VIDEO, posted by a source: its codec
 *                               parameters (struct _MediaParams + extradata)
 *   VDZ_MEDIA_TYPE_PLAY_REQUEST EVT_SUB3 request (no source, a reply key of
 *                               the requester's): struct _MediaPlayRequest
 *   VDZ_MEDIA_TYPE_PLAY_PARAMS  EVT_VIDEO reply: parameters of the packets
 *                               that follow (one per recorded segment)
 *   VDZ_MEDIA_TYPE_PLAY_PACKET  EVT_VIDEO reply: one recorded packet with
 *                               its time stamps as recorded in the segment
 *                               file (detail: struct _MediaPacketDetail)
 *   VDZ_MEDIA_TYPE_PLAY_END     EVT_VIDEO reply, last: struct _MediaPlayEnd
 *   VDZ_MEDIA_TYPE_SEGMENT      EVT_SUB4, posted by a recorder when it
 *                               closed a segment: the segment document;
 *                               on the bus (never in the catalogue) it may
 *                               add "recorder": {deletedForQuota,
 *                               deletedForFreeSpace, writeErrors,
 *                               queueBytes}, the recorder's counts so far
 *   VDZ_MEDIA_TYPE_CAMERA       EVT_SUB4, posted by a source when a
 *                               camera's state changes: the camera document
 *
 * Playback: the player serves a request with replies under its reply key,
 * paced by the core (each payload-carrying reply waits until the previous
 * one was consumed): for every segment that overlaps [fromUs, toUs) a
 * PLAY_PARAMS reply, then its packets from the last key frame at or before
 * fromUs up to the last one before toUs, then one PLAY_END. Blocking the
 * reply key stops it early. In PLAY_PACKET detail, generation is the
 * number of the segment within this reply (from 0), wallUs the packet's
 * wall-clock time on the recording's time line.
 *
 * Segment document (UTF-8 JSON, one object; the same text is one line of
 * the camera's catalogue):
 *   {"camera":65537,"name":"front","start":"2026-12-18T20:15:00.000Z",
 *    "end":"2026-12-18T20:15:10.040Z","frames":250,"bytes":123456,
 *    "file":"front-20261218T201500.000Z.mp4","dir":"/var/lib/x/front"}
 *   camera  the source ID (decimal); name  the camera's configured name;
 *   start, end  UTC, milliseconds, from the packets' time line (end is the
 *           last packet's time plus its duration);
 *   frames  packets written into the file; bytes  the file's size;
 *   file    the file name, a fragmented MP4 (ISO BMFF) that stays readable
 *           up to its last complete fragment if recording stops abruptly;
 *   dir     the camera's directory where the recorder wrote it.
 * Catalogue: "catalogue.jsonl" in the camera's directory, one segment
 * document per line, oldest first; a reader joins "file" to the
 * catalogue's own directory. The recorder rewrites it whole (write to a
 * temporary file, then rename) when it deletes segments.
 *
 * Camera document (UTF-8 JSON, one object):
 *   {"camera":65537,"name":"front","state":"streaming","generation":2,
 *    "codec":"h264","width":1920,"height":1080,"frames":1234,"refused":0}
 *   state  "connecting", "streaming", "retrying" (the input went away; it
 *          is reopened with a growing back-off), "ended" (a file that does
 *          not loop reached its end) or "stopped" (the plugin closed);
 *   frames  packets the core admitted; refused  packets it refused, all
 *          generations together.
 */
#ifndef VUDEZOVA_MEDIA_H
#define VUDEZOVA_MEDIA_H

#include "vudezova-plugin.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VDZ_MEDIA_VERSION 1u

/* ---- type words and masks ---------------------------------------------- */

#define VDZ_MEDIA_TYPE_PACKET       (EVT_TYPE_LIVE | 0x00101000u)
#define VDZ_MEDIA_TYPE_PARAMS       0x00102000u
#define VDZ_MEDIA_TYPE_PLAY_PACKET  0x00104000u
#define VDZ_MEDIA_TYPE_PLAY_PARAMS  0x00108000u
#define VDZ_MEDIA_TYPE_PLAY_END     0x00110000u
#define VDZ_MEDIA_TYPE_PLAY_REQUEST 0x00120000u
#define VDZ_MEDIA_TYPE_SEGMENT      0x00140000u
#define VDZ_MEDIA_TYPE_CAMERA       0x00180000u

/* masks[0] (EVT_VIDEO) of a recorder or any receiver of live video. */
#define VDZ_MEDIA_MASK_LIVE \
    (VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PACKET) | VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PARAMS))
/* masks[0] of a playback client. */
#define VDZ_MEDIA_MASK_PLAY \
    (VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_PACKET) | VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_PARAMS) | \
     VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_END))
/* masks[3] (EVT_SUB3) of a player. */
#define VDZ_MEDIA_MASK_REQUEST VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_PLAY_REQUEST)
/* masks[4] (EVT_SUB4) of whoever shows segments and cameras. */
#define VDZ_MEDIA_MASK_DOCUMENTS \
    (VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_SEGMENT) | VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_CAMERA))

#define VDZ_MEDIA_CATALOGUE "catalogue.jsonl"

/* ---- codecs ------------------------------------------------------------ */

#define VDZ_CODEC_UNKNOWN 0u
#define VDZ_CODEC_H264    1u
#define VDZ_CODEC_H265    2u
#define VDZ_CODEC_MJPEG   3u
#define VDZ_CODEC_MPEG4   4u /* MPEG-4 Part 2 */

/* ---- a packet's detail bytes ------------------------------------------- */

#define VDZ_NO_TIMESTAMP INT64_MIN

#define VDZ_PACKET_DISCONTINUITY 0x1u /* first packet of a generation */
#define VDZ_PACKET_CORRUPT       0x2u /* the demuxer marked it damaged */

/* The record's detail, for VDZ_MEDIA_TYPE_PACKET and _PLAY_PACKET. The
 * detail union has no alignment of its own: copy it in and out with the
 * two functions below rather than casting. */
struct _MediaPacketDetail {
    uint32_t size;       /* VDZ_MEDIA_PACKET_SIZE: the bytes in use */
    uint32_t version;    /* VDZ_MEDIA_VERSION */
    uint32_t generation; /* see above */
    uint32_t codec;      /* VDZ_CODEC_* */
    uint8_t flags;       /* VDZ_PACKET_* */
    uint8_t reserved1;
    uint8_t keyFrame; /* EVT_KEYFRAME_OFFSET: 1 exactly on key packets */
    uint8_t reserved2;
    uint32_t sequence; /* packet number within the generation, from 0 */
    int64_t pts;       /* in timeBase units, or VDZ_NO_TIMESTAMP */
    int64_t dts;       /* in timeBase units, or VDZ_NO_TIMESTAMP */
    int64_t duration;  /* in timeBase units; 0 when unknown */
    uint32_t timeBaseNum;
    uint32_t timeBaseDen;
    int64_t wallUs; /* UTC microseconds since 1970 on the stream's time
                            line, anchored to the clock (see "the time
                            line" below) */
    uint8_t reserved[88];
};

#define VDZ_MEDIA_PACKET_SIZE 64u

static inline void vdz_media_put_packet(union _EventDetail* detail,
                                        const struct _MediaPacketDetail* packet) {
    memcpy(detail->bytes, packet, sizeof *packet);
}

/* 1 when detail holds a packet detail of this version, 0 otherwise. */
static inline int vdz_media_get_packet(const union _EventDetail* detail,
                                       struct _MediaPacketDetail* packet) {
    memcpy(packet, detail->bytes, sizeof *packet);
    return packet->size >= VDZ_MEDIA_PACKET_SIZE && packet->version == VDZ_MEDIA_VERSION &&
           packet->timeBaseNum != 0 && packet->timeBaseDen != 0;
}

/* ---- payloads ---------------------------------------------------------- */

/* Payload of VDZ_MEDIA_TYPE_PARAMS and _PLAY_PARAMS, followed directly by
 * extradataLength bytes of the codec's extradata as the demuxer gave it
 * (H.264 avcC or Annex B parameter sets, H.265 hvcC or Annex B). When
 * the demuxer has none (parameter sets only in band), the source takes
 * them from the first key frame that holds them; until then it is empty. */
struct _MediaParams {
    uint32_t size;    /* sizeof(struct _MediaParams) */
    uint32_t version; /* VDZ_MEDIA_VERSION */
    uint32_t generation;
    uint32_t codec; /* VDZ_CODEC_* */
    uint32_t width;
    uint32_t height;
    uint32_t timeBaseNum; /* of the packets' time stamps */
    uint32_t timeBaseDen;
    uint32_t frameRateNum; /* 0/0 when unknown */
    uint32_t frameRateDen;
    int32_t profile;          /* codec profile, -99 when unknown */
    int32_t level;            /* codec level, -99 when unknown */
    uint32_t videoDelay;      /* frames of reordering (B-frames), 0 none */
    uint32_t sampleAspectNum; /* 0/0 (or 0/1) when unknown */
    uint32_t sampleAspectDen;
    uint32_t extradataLength; /* bytes after this block */
    char name[32];            /* the camera's name, NUL-terminated */
};

/* Payload of a VDZ_MEDIA_TYPE_PLAY_REQUEST. */
struct _MediaPlayRequest {
    uint32_t size;    /* sizeof(struct _MediaPlayRequest) */
    uint32_t version; /* VDZ_MEDIA_VERSION */
    uint32_t camera;  /* source ID of the camera */
    uint32_t reserved;
    int64_t fromUs; /* UTC microseconds since 1970 */
    int64_t toUs;   /* exclusive; 0: to the end of the recordings */
};

#define VDZ_PLAY_OK      0u /* everything in the range was sent */
#define VDZ_PLAY_NOTHING 1u /* nothing recorded in the range */
#define VDZ_PLAY_BAD     2u /* the request was malformed */
#define VDZ_PLAY_FAILED  3u /* a segment could not be read; sent up to it */

/* Payload of the VDZ_MEDIA_TYPE_PLAY_END reply. */
struct _MediaPlayEnd {
    uint32_t size;     /* sizeof(struct _MediaPlayEnd) */
    uint32_t version;  /* VDZ_MEDIA_VERSION */
    uint32_t status;   /* VDZ_PLAY_* */
    uint32_t segments; /* PLAY_PARAMS replies sent */
    uint32_t packets;  /* PLAY_PACKET replies sent */
    uint32_t reserved;
};

/* ==== the time line and bounded playback (one block of additions) =========
 *
 * Time line. A packet's wallUs comes from the clock, never from the
 * camera's stamps alone: each generation is anchored to the clock when its first packet
 * arrives and follows the camera's dts only while it increases and stays
 * within the source's tolerance of the clock. A dts that goes back,
 * stands still or jumps past it, or a clock that steps, begins a new
 * generation (VDZ_PACKET_DISCONTINUITY | VDZ_PACKET_TIMELINE), anchored
 * to the clock again. Its packets continue the same stream: only their
 * stamps start over, so a receiver may carry the ones before the next key
 * frame on in what it writes, their stamps moved on from the last. A
 * packet without stamps is dated by its arrival (VDZ_PACKET_ARRIVAL); a
 * file without them is given stamps paced by its frame rate. */
#define VDZ_PACKET_TIMELINE 0x4u /* this generation began as the stamps broke */
#define VDZ_PACKET_ARRIVAL  0x8u /* no stamps: wallUs is the arrival time */

/* Bounded playback: a player serves a few requests at once (a setting);
 * one more is answered at once with a PLAY_END of this status. */
#define VDZ_PLAY_BUSY 4u /* too many requests being served: ask again later */
/* ==== end of the additions =============================================== */

/* ---- layout checks ----------------------------------------------------- */

#define VDZ_MSZ(T, n)    VDZ_STATIC_ASSERT(sizeof(struct T) == (n), #T " size")
#define VDZ_MAT(T, f, n) VDZ_STATIC_ASSERT(offsetof(struct T, f) == (n), #T "." #f " offset")

/* No pointers and every field at its natural alignment: one layout for
 * 32-bit (ARM EABI) and 64-bit targets, asserted here for whichever the
 * build is for (the layout test runs it on both). */
VDZ_MSZ(_MediaPacketDetail, EVT_DETAIL_SIZE);
VDZ_MAT(_MediaPacketDetail, version, 4);
VDZ_MAT(_MediaPacketDetail, generation, 8);
VDZ_MAT(_MediaPacketDetail, codec, 12);
VDZ_MAT(_MediaPacketDetail, flags, 16);
VDZ_MAT(_MediaPacketDetail, reserved1, 17);
VDZ_MAT(_MediaPacketDetail, keyFrame, EVT_KEYFRAME_OFFSET);
VDZ_MAT(_MediaPacketDetail, reserved2, 19);
VDZ_MAT(_MediaPacketDetail, sequence, 20);
VDZ_MAT(_MediaPacketDetail, pts, 24);
VDZ_MAT(_MediaPacketDetail, dts, 32);
VDZ_MAT(_MediaPacketDetail, duration, 40);
VDZ_MAT(_MediaPacketDetail, timeBaseNum, 48);
VDZ_MAT(_MediaPacketDetail, timeBaseDen, 52);
VDZ_MAT(_MediaPacketDetail, wallUs, 56);
VDZ_MAT(_MediaPacketDetail, reserved, VDZ_MEDIA_PACKET_SIZE);
VDZ_MSZ(_MediaParams, 96);
VDZ_MAT(_MediaParams, version, 4);
VDZ_MAT(_MediaParams, generation, 8);
VDZ_MAT(_MediaParams, codec, 12);
VDZ_MAT(_MediaParams, width, 16);
VDZ_MAT(_MediaParams, height, 20);
VDZ_MAT(_MediaParams, timeBaseNum, 24);
VDZ_MAT(_MediaParams, timeBaseDen, 28);
VDZ_MAT(_MediaParams, frameRateNum, 32);
VDZ_MAT(_MediaParams, frameRateDen, 36);
VDZ_MAT(_MediaParams, profile, 40);
VDZ_MAT(_MediaParams, level, 44);
VDZ_MAT(_MediaParams, videoDelay, 48);
VDZ_MAT(_MediaParams, sampleAspectNum, 52);
VDZ_MAT(_MediaParams, sampleAspectDen, 56);
VDZ_MAT(_MediaParams, extradataLength, 60);
VDZ_MAT(_MediaParams, name, 64);
VDZ_MSZ(_MediaPlayRequest, 32);
VDZ_MAT(_MediaPlayRequest, version, 4);
VDZ_MAT(_MediaPlayRequest, camera, 8);
VDZ_MAT(_MediaPlayRequest, reserved, 12);
VDZ_MAT(_MediaPlayRequest, fromUs, 16);
VDZ_MAT(_MediaPlayRequest, toUs, 24);
VDZ_MSZ(_MediaPlayEnd, 24);
VDZ_MAT(_MediaPlayEnd, version, 4);
VDZ_MAT(_MediaPlayEnd, status, 8);
VDZ_MAT(_MediaPlayEnd, segments, 12);
VDZ_MAT(_MediaPlayEnd, packets, 16);
VDZ_MAT(_MediaPlayEnd, reserved, 20);
/* The packet detail fills the record's detail exactly; the key-frame byte
 * is where the core reads it, in the record as well. */
VDZ_STATIC_ASSERT(sizeof(struct _MediaPacketDetail) == sizeof(union _EventDetail),
                  "packet detail fills the detail bytes");
VDZ_STATIC_ASSERT(offsetof(struct _MediaPacketDetail, keyFrame) ==
                      offsetof(union _EventDetail, video.keyFrame),
                  "packet detail keyFrame is the core's");
VDZ_STATIC_ASSERT(VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_LIVE, VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PACKET)) &&
                      !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_LIVE,
                                         VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_PACKET)) &&
                      !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_PLAY,
                                         VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PARAMS)),
                  "live and playback masks are apart");

#undef VDZ_MSZ
#undef VDZ_MAT

/* ==== audio (begin) ======================================================
 *
 * A camera's audio crosses the bus beside its video, under type words of
 * its own, so a receiver of VDZ_MEDIA_MASK_LIVE or _PLAY alone never sees
 * an audio packet: it opts in with VDZ_MEDIA_MASK_LIVE_AUDIO (masks[0],
 * with VDZ_MEDIA_MASK_LIVE) or asks a player for it (VDZ_PLAY_WITH_AUDIO).
 *
 *   VDZ_MEDIA_TYPE_AUDIO        EVT_VIDEO, live, posted by a source with its
 *                               camera's ID as sourceId: one audio packet;
 *                               detail: struct _MediaPacketDetail, its
 *                               keyFrame always 0, so the core admits it
 *                               exactly while the camera's video is admitted
 *                               and it never starts or restarts a stream (it
 *                               counts toward EVT_MAX_LIVE_FRAMES after the
 *                               key frame, as video does: a source leaves
 *                               audio out where the rest of the video's
 *                               group of pictures needs the room)
 *   VDZ_MEDIA_TYPE_AUDIO_PARAMS EVT_VIDEO, posted by a source right after
 *                               every VDZ_MEDIA_TYPE_PARAMS of a camera that
 *                               has audio: struct _MediaAudioParams and the
 *                               codec's extradata
 *   VDZ_MEDIA_TYPE_PLAY_AUDIO   EVT_VIDEO reply: one recorded audio packet
 *                               (detail as for PLAY_PACKET)
 *   VDZ_MEDIA_TYPE_PLAY_AUDIO_PARAMS  EVT_VIDEO reply: the parameters of the
 *                               audio packets of a segment, right after its
 *                               PLAY_PARAMS (none for a segment without audio)
 *
 * In an audio packet's detail, generation, sequence (its own count), wallUs
 * and the flags mean what they do for video; wallUs is on the video's time
 * line: the video's anchor to the clock plus the camera's distance between
 * the two streams' stamps, re-dated by its arrival where that strays past
 * the source's tolerance. codec is a VDZ_CODEC_ of the audio range below.
 * The detail's first two reserved bytes (zero from every older sender)
 * say which stream a packet is of: VDZ_DETAIL_MEDIA_OFFSET holds
 * VDZ_MEDIA_VIDEO (0) or VDZ_MEDIA_AUDIO, VDZ_DETAIL_STREAM_OFFSET the
 * input's stream index (0 for video from older senders).
 *
 * Playback: _MediaPlayRequest.reserved holds flags; older requesters send
 * 0 and get video only. With VDZ_PLAY_WITH_AUDIO, each segment's
 * PLAY_PARAMS is followed by its PLAY_AUDIO_PARAMS, and its audio packets
 * come interleaved with the video by time from the first key frame sent on;
 * PLAY_END's packets counts both.
 *
 * Bounds: a source posts no audio packet above VDZ_MEDIA_MAX_AUDIO_PACKET
 * bytes nor extradata above VDZ_MEDIA_MAX_AUDIO_EXTRADATA; a receiver
 * refuses parameters outside these bounds and the rates and channel counts
 * below.
 */
#define VDZ_MEDIA_TYPE_AUDIO             (EVT_TYPE_LIVE | 0x00100800u)
#define VDZ_MEDIA_TYPE_AUDIO_PARAMS      0x00100400u
#define VDZ_MEDIA_TYPE_PLAY_AUDIO        0x00100200u
#define VDZ_MEDIA_TYPE_PLAY_AUDIO_PARAMS 0x00100100u

/* masks[0] (with VDZ_MEDIA_MASK_LIVE) of a receiver of live audio. */
#define VDZ_MEDIA_MASK_LIVE_AUDIO \
    (VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_AUDIO) | VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_AUDIO_PARAMS))
/* masks[0] (with VDZ_MEDIA_MASK_PLAY) of a playback client that asks for audio. */
#define VDZ_MEDIA_MASK_PLAY_AUDIO \
    (VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_AUDIO) | \
     VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_AUDIO_PARAMS))

#define VDZ_PLAY_WITH_AUDIO 0x1u /* in _MediaPlayRequest.reserved */

#define VDZ_MEDIA_VIDEO          0u
#define VDZ_MEDIA_AUDIO          1u
#define VDZ_DETAIL_MEDIA_OFFSET  64u /* in the detail: VDZ_MEDIA_VIDEO or _AUDIO */
#define VDZ_DETAIL_STREAM_OFFSET 65u /* in the detail: the input's stream index */

#define VDZ_CODEC_AAC         16u /* MPEG-4 AAC, raw frames; extradata: AudioSpecificConfig */
#define VDZ_CODEC_OPUS        17u /* extradata: the OpusHead */
#define VDZ_CODEC_PCM_MULAW   18u /* G.711 mu-law */
#define VDZ_CODEC_PCM_ALAW    19u /* G.711 A-law */
#define VDZ_CODEC_G722        20u
#define VDZ_CODEC_G726        21u
#define VDZ_CODEC_MP3         22u
#define VDZ_CODEC_PCM_S16BE   23u /* L16 */
#define VDZ_CODEC_AUDIO_FIRST VDZ_CODEC_AAC

#define VDZ_MEDIA_MAX_AUDIO_PACKET    65536u
#define VDZ_MEDIA_MAX_AUDIO_EXTRADATA 1024u
#define VDZ_MEDIA_MAX_SAMPLE_RATE     384000u
#define VDZ_MEDIA_MAX_CHANNELS        16u

/* Payload of VDZ_MEDIA_TYPE_AUDIO_PARAMS and _PLAY_AUDIO_PARAMS, followed
 * directly by extradataLength bytes of the codec's extradata. */
struct _MediaAudioParams {
    uint32_t size;       /* sizeof(struct _MediaAudioParams) */
    uint32_t version;    /* VDZ_MEDIA_VERSION */
    uint32_t generation; /* the video's */
    uint32_t codec;      /* VDZ_CODEC_*, from VDZ_CODEC_AUDIO_FIRST */
    uint32_t stream;     /* the input's stream index, as in the detail */
    uint32_t sampleRate; /* Hz */
    uint32_t channels;
    uint32_t frameSize;   /* samples per packet, 0 when it varies or is unknown */
    uint32_t timeBaseNum; /* of the audio packets' time stamps */
    uint32_t timeBaseDen;
    int32_t profile;        /* codec profile, -99 when unknown */
    uint32_t bitsPerSample; /* coded, 0 when unknown */
    uint32_t blockAlign;    /* 0 when unknown */
    uint32_t bitRate;       /* bits per second, 0 when unknown */
    uint32_t reserved;
    uint32_t extradataLength; /* bytes after this block */
};

/* The stream a packet's detail is of: VDZ_MEDIA_VIDEO or _AUDIO. */
static inline uint8_t vdz_media_packet_media(const struct _MediaPacketDetail* packet) {
    return packet->reserved[VDZ_DETAIL_MEDIA_OFFSET - VDZ_MEDIA_PACKET_SIZE];
}
static inline uint8_t vdz_media_packet_stream(const struct _MediaPacketDetail* packet) {
    return packet->reserved[VDZ_DETAIL_STREAM_OFFSET - VDZ_MEDIA_PACKET_SIZE];
}
static inline void vdz_media_set_packet_stream(struct _MediaPacketDetail* packet, uint8_t media,
                                               uint8_t stream) {
    packet->reserved[VDZ_DETAIL_MEDIA_OFFSET - VDZ_MEDIA_PACKET_SIZE] = media;
    packet->reserved[VDZ_DETAIL_STREAM_OFFSET - VDZ_MEDIA_PACKET_SIZE] = stream;
}

#define VDZ_AMAT(f, n) \
    VDZ_STATIC_ASSERT(offsetof(struct _MediaAudioParams, f) == (n), \
                      "_MediaAudioParams." #f " offset")
VDZ_STATIC_ASSERT(sizeof(struct _MediaAudioParams) == 64, "_MediaAudioParams size");
VDZ_AMAT(version, 4);
VDZ_AMAT(generation, 8);
VDZ_AMAT(codec, 12);
VDZ_AMAT(stream, 16);
VDZ_AMAT(sampleRate, 20);
VDZ_AMAT(channels, 24);
VDZ_AMAT(frameSize, 28);
VDZ_AMAT(timeBaseNum, 32);
VDZ_AMAT(timeBaseDen, 36);
VDZ_AMAT(profile, 40);
VDZ_AMAT(bitsPerSample, 44);
VDZ_AMAT(blockAlign, 48);
VDZ_AMAT(bitRate, 52);
VDZ_AMAT(reserved, 56);
VDZ_AMAT(extradataLength, 60);
#undef VDZ_AMAT
/* Both bytes sit in the packet detail's reserved bytes, clear of the
 * key-frame byte; the play flag in the request's reserved word. */
VDZ_STATIC_ASSERT(offsetof(struct _MediaPacketDetail, reserved) == VDZ_MEDIA_PACKET_SIZE &&
                      VDZ_DETAIL_STREAM_OFFSET < EVT_DETAIL_SIZE,
                  "stream bytes in the detail's reserved bytes");
VDZ_STATIC_ASSERT(offsetof(struct _MediaPlayRequest, reserved) == 12,
                  "play flags in the request's reserved word");
VDZ_STATIC_ASSERT(
    !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_LIVE, VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_AUDIO)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_LIVE, VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_AUDIO_PARAMS)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_PLAY, VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_AUDIO)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_PLAY,
                           VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_AUDIO_PARAMS)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_LIVE_AUDIO, VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PACKET)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_PLAY_AUDIO,
                           VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_PACKET)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_LIVE_AUDIO,
                           VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_PLAY_AUDIO)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_DOCUMENTS, VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_AUDIO)),
    "audio keys stay apart from video's");

/* ==== audio (end) ======================================================== */

/* ==== motion events (begin) =============================================
 *
 * VDZ_MEDIA_TYPE_MOTION  EVT_SUB4, posted by a motion detector when motion
 *                        starts on a camera and when it ends: the motion
 *                        document (payload only, no detail).
 *
 * Motion document (UTF-8 JSON, one object; the same text is one line of
 * the camera's events catalogue):
 *   {"camera":65537,"name":"front","state":"start",
 *    "start":"2026-12-18T20:15:03.200Z","score":0.042,
 *    "box":{"x":0.125,"y":0.333,"w":0.15,"h":0.2},
 *    "snapshot":"front-20261218T201503.200Z.jpg","dir":"/var/lib/x/front"}
 *   camera  the camera's source ID (decimal); name  its configured name;
 *   state   "start", or "end" with "end" added;
 *   start   UTC, milliseconds: the first analysed picture that showed the
 *           motion, on the packets' time line (as segments are);
 *   end     UTC, milliseconds: the last analysed picture that showed it
 *           (posted once the camera was quiet for the configured time);
 *   score   share of the watched picture that changed, 0..1: at "start"
 *           of the picture that started the event, at "end" the largest;
 *   box     the changed area in picture coordinates (0..1 from the top
 *           left): at "start" the starting picture's, at "end" the union
 *           over the event;
 *   snapshot  JPEG of the picture that started the event, a file name in
 *           dir (absent when it could not be written);
 *   dir     the camera's directory, where the recorder writes too.
 * Events catalogue: "events.jsonl" in the camera's directory, one motion
 * document per line, oldest first, a start line and later its end line
 * (the same "start"); the last line of a "start" holds. Bounded: the
 * detector rewrites it (temporary file, then rename) without its oldest
 * events, whose snapshots it deletes.
 */

#define VDZ_MEDIA_TYPE_MOTION 0x00900000u /* the media family bit and its own */
/* masks[4] (EVT_SUB4) of whoever shows motion events. */
#define VDZ_MEDIA_MASK_MOTION VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_MOTION)
#define VDZ_MEDIA_EVENTS      "events.jsonl"

VDZ_STATIC_ASSERT(!VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_DOCUMENTS,
                                     VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_MOTION)) &&
                      !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_MOTION,
                                         VDZ_DISPATCH_KEY(VDZ_MEDIA_TYPE_SEGMENT)),
                  "motion events and documents are apart");

/* ==== motion events (end) =============================================== */

/* ==== pins (begin) =======================================================
 *
 * VDZ_MEDIA_TYPE_PIN_REQUEST  EVT_SUB3 request to a recorder (a reply key
 *                        of the requester's): pins or unpins footage, which
 *                        retention then never deletes. Payload (UTF-8 JSON,
 *                        at most 4096 bytes):
 *   {"action":"pin","camera":"front","start":"2026-12-18T20:00:00Z",
 *    "end":"2026-12-18T20:30:00Z","note":"break-in"}   a time range, or
 *   {"action":"unpin","camera":"front","file":"front-20261218T201500.000Z.mp4"}
 *                        one segment; "unpin" takes away the pins of
 *                        exactly that range or file.
 * Reply (EVT_SUB3, the same type): {"ok":true,"pins":3} (the camera's pins
 * now) or {"ok":false,"error":"..."}. The pins are "pins.jsonl" in the
 * camera's directory, one pin a line as in the request (without "action"
 * and "camera"), which an operator may also edit.
 */
#define VDZ_MEDIA_TYPE_PIN_REQUEST 0x00300000u /* the media family bit and its own */
#define VDZ_MEDIA_MASK_PIN         VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_PIN_REQUEST)
#define VDZ_MEDIA_PINS             "pins.jsonl"

VDZ_STATIC_ASSERT(!VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_REQUEST,
                                     VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_PIN_REQUEST)) &&
                      !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_PIN,
                                         VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_PLAY_REQUEST)),
                  "pin and play requests are apart");

/* ==== pins (end) ========================================================= */

/* ==== clips on demand (begin) ============================================
 *
 * VDZ_MEDIA_TYPE_CLIP_REQUEST  EVT_SUB3 request to whoever serves recorded
 *                        ranges over HTTP (a reply key of the requester's):
 *                        where to download a clip of one camera. Payload
 *                        (UTF-8 JSON, at most 4096 bytes):
 *   {"camera":"front","from":"2026-12-18T20:15:00Z","to":"2026-12-18T20:16:00Z"}
 *                        camera: its configured name, its ID as "0x00010001"
 *                        or as a number; from < to, UTC.
 * Reply (EVT_SUB3, the same type):
 *   {"ok":true,"camera":"0x00010001","name":"front",
 *    "from":"2026-12-18T20:15:00.000Z","to":"2026-12-18T20:16:00.000Z",
 *    "url":"http://127.0.0.1:8090/cameras/0x00010001/recording.mp4?from=...&to=...&download=1"}
 * or {"ok":false,"error":"..."}. The URL names the camera and the time,
 * never a file, so it stays good until retention deletes the footage; the
 * clip is built when it is first fetched.
 */
#define VDZ_MEDIA_TYPE_CLIP_REQUEST 0x00500000u /* the media family bit and its own */
#define VDZ_MEDIA_MASK_CLIP         VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_CLIP_REQUEST)
#define VDZ_MEDIA_MAX_CLIP_REQUEST  4096u

VDZ_STATIC_ASSERT(
    !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_CLIP, VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_PLAY_REQUEST)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_CLIP, VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_PIN_REQUEST)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_PIN, VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_CLIP_REQUEST)) &&
        !VDZ_MASK_CONTAINS(VDZ_MEDIA_MASK_REQUEST, VDZ_REQUEST_KEY(VDZ_MEDIA_TYPE_CLIP_REQUEST)),
    "clip, pin and play requests are apart");

/* ==== clips on demand (end) ============================================== */

#ifdef __cplusplus
}
#endif

#endif /* VUDEZOVA_MEDIA_H */
