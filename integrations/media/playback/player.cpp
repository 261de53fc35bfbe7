// Playback of recorded segments on a request's Read thread.
#include "player.h"

#include "segmentreader.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace fs = std::filesystem;

namespace ox::media {

// Reports the totals over all segments served so far, so a playback that failed midway still tells
// how much was sent.
bool CPlayer::End(uint32_t status) {
    _MediaPlayEnd end;
    std::memset(&end, 0, sizeof end);
    end.size = sizeof end;
    end.version = VDZ_MEDIA_VERSION;
    end.status = status;
    end.segments = m_Segments;
    end.packets = m_Packets;
    return m_Reply(VDZ_MEDIA_TYPE_PLAY_END, &end, sizeof end, nullptr) == EVR_OK;
}

bool ParsePlayRequest(const void* data, uint32_t length, _MediaPlayRequest& req, std::string& why) {
    // The length first: nothing of a payload that is not one is copied.
    if (data == nullptr || length != sizeof req) {
        why = "a playback request of " + std::to_string(length) + " bytes is not one";
        return false;
    }
    std::memcpy(&req, data, sizeof req);
    if (req.size != sizeof req || req.version != VDZ_MEDIA_VERSION) {
        why = "a playback request of another size or version";
        return false;
    }
    // toUs 0 means no end and passes. Equal bounds are refused, as the range is half open and
    // would hold nothing.
    if (req.toUs != 0 && req.toUs <= req.fromUs) {
        why = "a playback request whose range ends before it begins";
        return false;
    }
    return true;
}

// Sends each segment found as its parameters followed by its packets, in the index's order, and
// closes with End. Only a malformed request returns false; an empty range, a failure or a refused
// reply returns true.
bool CPlayer::Serve(const void* data, uint32_t length, std::string& why) {
    _MediaPlayRequest req;
    if (!ParsePlayRequest(data, length, req, why)) {
        End(VDZ_PLAY_BAD);
        return false;
    }
    std::vector<SegmentDoc> segments = m_Index.Find(req.camera, req.fromUs, req.toUs, m_Log);
    if (segments.empty()) {
        End(VDZ_PLAY_NOTHING);
        return true;
    }
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) {
        End(VDZ_PLAY_FAILED);
        return true;
    }
    const AVRational micro{1, 1000000};
    uint32_t status = VDZ_PLAY_OK;
    // Both flags stop the two loops, but refused also suppresses the closing End, while done still
    // lets it go out with the current status.
    bool refused = false, done = false;
    for (size_t i = 0; i < segments.size() && !refused && !done; ++i) {
        const SegmentDoc& seg = segments[i];
        const std::string path = seg.dir + "/" + seg.file;
        CSegmentReader reader;
        std::string error;
        // A segment that does not open ends the whole playback; what earlier segments sent stands,
        // and End carries the failure.
        if (!reader.Open(path, error)) {
            m_Log("cannot read " + path + ": " + error);
            status = VDZ_PLAY_FAILED;
            break;
        }
        StreamParams params = reader.Params();
        // The generation is the segment's position in this playback. Its packets carry the same
        // number, which ties them to these parameters.
        params.generation = uint32_t(i);
        params.name = seg.name;
        std::vector<uint8_t> payload = EncodeParams(params);
        if (m_Reply(VDZ_MEDIA_TYPE_PLAY_PARAMS, payload.data(), uint32_t(payload.size()),
                    nullptr) != EVR_OK) {
            refused = true;
            break;
        }
        ++m_Segments;
        const bool audio = (req.reserved & VDZ_PLAY_WITH_AUDIO) && reader.HasAudio();
        AudioParams audioParams = reader.Audio();
        if (audio) {
            audioParams.generation = uint32_t(i);
            payload = EncodeAudioParams(audioParams);
            if (m_Reply(VDZ_MEDIA_TYPE_PLAY_AUDIO_PARAMS, payload.data(), uint32_t(payload.size()),
                        nullptr) != EVR_OK) {
                refused = true;
                break;
            }
        }
        // Packets before fromUs are held back from their key frame on, so
        // that playback starts where a decoder can.
        std::deque<AVPacket*> held;
        // This state is per segment: sequence numbers restart at 0, and time is anchored anew to
        // the segment's own startUs.
        bool started = false, first = true, videoDone = false;
        int64_t firstDts = 0;
        uint32_t sequence = 0, audioSequence = 0;
        // Timestamps go out in the stream's own time base, unchanged; only wallUs places the
        // packet in real time. Video and audio are numbered separately.
        auto send = [&](AVPacket* p, int64_t wallUs) {
            const bool isAudio = reader.IsAudio(p);
            const AVRational base = isAudio ? audioParams.timeBase : params.timeBase;
            _MediaPacketDetail d;
            std::memset(&d, 0, sizeof d);
            d.size = VDZ_MEDIA_PACKET_SIZE;
            d.version = VDZ_MEDIA_VERSION;
            d.generation = uint32_t(i);
            d.codec = isAudio ? audioParams.codec : params.codec;
            // Audio packets commonly carry the key flag too, so it is passed on for video alone.
            d.keyFrame = !isAudio && (p->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
            if (isAudio)
                vdz_media_set_packet_stream(&d, VDZ_MEDIA_AUDIO, uint8_t(p->stream_index));
            d.sequence = isAudio ? audioSequence++ : sequence++;
            d.pts = p->pts == AV_NOPTS_VALUE ? VDZ_NO_TIMESTAMP : p->pts;
            d.dts = p->dts == AV_NOPTS_VALUE ? VDZ_NO_TIMESTAMP : p->dts;
            d.duration = p->duration;
            d.timeBaseNum = uint32_t(base.num);
            d.timeBaseDen = uint32_t(base.den);
            d.wallUs = wallUs;
            int rc = m_Reply(isAudio ? VDZ_MEDIA_TYPE_PLAY_AUDIO : VDZ_MEDIA_TYPE_PLAY_PACKET,
                             p->data, uint32_t(p->size), &d);
            if (rc == EVR_OK)
                ++m_Packets;
            return rc == EVR_OK;
        };
        while (!refused && !done) {
            if (m_Stop) {
                refused = true; // closing: no end reply either
                break;
            }
            if (!(audio ? reader.NextAny(pkt) : reader.Next(pkt))) {
                // End of file and damage both leave only this segment's loop; the next segment is
                // still played unless the range's end was reached.
                if (!reader.Error().empty())
                    m_Log(path + ": read up to damage: " + reader.Error());
                break;
            }
            int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
            // Each stream is rescaled to microseconds before subtracting, since their time bases
            // differ. Audio dts 96000 at 1/48000 is 2 s and a firstDts of 90000 at 1/90000 is 1 s,
            // so the packet falls at startUs + 1 s. INT64_MIN marks a packet with no usable time.
            if (reader.IsAudio(pkt)) {
                // On the video's time line; before its first packet, or
                // past the range's end, there is no picture to go with it.
                const int64_t at = first || dts == AV_NOPTS_VALUE
                                       ? INT64_MIN
                                       : seg.startUs +
                                             av_rescale_q(dts, audioParams.timeBase, micro) -
                                             av_rescale_q(firstDts, params.timeBase, micro);
                // videoDone is only ever set when toUs is not 0, so the bound needs no check for
                // an open end here.
                if (videoDone && (at == INT64_MIN || at >= req.toUs)) {
                    done = true;
                    av_packet_unref(pkt);
                    break;
                }
                if (at == INT64_MIN || (req.toUs != 0 && at >= req.toUs) ||
                    (!started && held.empty())) {
                    av_packet_unref(pkt);
                    continue;
                }
                // Until playback starts, audio is queued among the held video in file order. The
                // clone keeps its own reference to the data, so pkt can be reused. A failed clone
                // costs one audio packet, whereas for video it ends the playback.
                if (!started) {
                    AVPacket* copy = av_packet_clone(pkt);
                    av_packet_unref(pkt);
                    if (copy != nullptr)
                        held.push_back(copy);
                    continue;
                }
                if (!send(pkt, at))
                    refused = true;
                av_packet_unref(pkt);
                continue;
            }
            // The first video packet defines the segment's zero: its dts maps to seg.startUs,
            // whatever value the file starts at.
            if (first)
                firstDts = dts, first = false;
            int64_t wallUs = seg.startUs + av_rescale_q(dts - firstDts, params.timeBase, micro);
            if ((req.toUs != 0 && wallUs >= req.toUs) || videoDone) {
                // A fragment holds its video before its audio: the audio up
                // to the end is still to come.
                av_packet_unref(pkt);
                videoDone = true;
                if (!audio) {
                    done = true;
                    break;
                }
                continue;
            }
            if (!started && wallUs < req.fromUs) {
                // A new key frame makes everything held before it needless, audio included. With
                // key frames at 0, 2 and 4 s and fromUs at 5 s, only the packets from 4 s on
                // remain to be sent.
                if (pkt->flags & AV_PKT_FLAG_KEY) {
                    for (AVPacket* h : held)
                        av_packet_free(&h);
                    held.clear();
                }
                AVPacket* copy = av_packet_clone(pkt);
                av_packet_unref(pkt);
                if (copy == nullptr) {
                    status = VDZ_PLAY_FAILED;
                    done = true;
                    break;
                }
                // Video before the first key frame cannot be decoded, so holding begins only with
                // one.
                if (!held.empty() || (copy->flags & AV_PKT_FLAG_KEY))
                    held.push_back(copy);
                else
                    av_packet_free(&copy);
                continue;
            }
            // The first video packet inside the range releases the held ones ahead of it, with
            // their true times, which lie before fromUs. In a segment that starts after fromUs
            // nothing is held and this only sets started.
            if (!started) {
                started = true;
                int64_t base = seg.startUs;
                for (AVPacket* h : held) {
                    int64_t hd = h->dts != AV_NOPTS_VALUE ? h->dts : h->pts;
                    const int64_t at =
                        reader.IsAudio(h)
                            ? base + av_rescale_q(hd, audioParams.timeBase, micro) -
                                  av_rescale_q(firstDts, params.timeBase, micro)
                            : base + av_rescale_q(hd - firstDts, params.timeBase, micro);
                    // After a refusal the loop runs on without sending, so that the remaining
                    // packets are still freed.
                    if (!refused && !send(h, at))
                        refused = true;
                    av_packet_free(&h);
                }
                held.clear();
            }
            if (!refused && !send(pkt, wallUs))
                refused = true;
            av_packet_unref(pkt);
        }
        // Packets are left here when the segment ended, or the loop was left, before playback
        // started. Once released above, held is empty, so none is freed twice.
        for (AVPacket* h : held)
            av_packet_free(&h);
        // The file may run out while audio up to the end is still awaited; the range is over all
        // the same, and no further segment is opened.
        done |= videoDone;
    }
    av_packet_free(&pkt);
    if (!refused)
        End(status);
    return true;
}

} // namespace ox::media
