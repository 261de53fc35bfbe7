// What every media plugin needs around FFmpeg: its set-up at load, error
// texts, the codec table, and codec parameters to and from the bus's
// parameters payload. Pure functions, any thread, except SetUpFfmpeg.
#pragma once

#include "vudezova-media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace ox::media {

// Called from each media plugin's Load (main thread): sends FFmpeg's
// warnings and errors to the bus as log lines of that plugin (post, id)
// instead of standard error, at most a few a second, and keeps FFmpeg's
// libraries mapped for the life of the process. Their
// dependencies (libavdevice pulls in libavfilter and its filters' libraries)
// keep static state that is never freed; unmapped with the last media
// plugin, that state is lost and its exit handlers would point nowhere.
// False when a library could not be pinned (it is then unloaded as usual).
bool SetUpFfmpeg(PluginEventFn post = nullptr, uint32_t id = 0);

// Names the calling thread after a camera (its first 14 characters), so
// that FFmpeg's lines from it say which camera they are about. Any thread.
void NameThreadForCamera(const std::string& camera);

// FFmpeg's line as the bus gets it: "FFmpeg <component> (camera <name>):
// <text>", the camera part only from a camera's thread. Exposed for tests.
std::string FfmpegLogLine(const char* component, const char* threadName, const std::string& text);

// "Invalid data found when processing input" for an AVERROR code.
std::string AvError(int code);

uint32_t CodecFromAv(AVCodecID id);    // VDZ_CODEC_UNKNOWN if not carried
AVCodecID CodecToAv(uint32_t codec);   // AV_CODEC_ID_NONE if unknown
const char* CodecName(uint32_t codec); // "h264", "hevc", ... "unknown"

// The parameters payload (struct _MediaParams and the extradata).
struct StreamParams {
    uint32_t generation = 0;
    uint32_t codec = VDZ_CODEC_UNKNOWN;
    uint32_t width = 0, height = 0;
    AVRational timeBase{0, 1};
    AVRational frameRate{0, 0};
    int profile = -99, level = -99;
    uint32_t videoDelay = 0;
    AVRational sampleAspect{0, 1};
    std::vector<uint8_t> extradata;
    std::string name;

    bool SameStream(const StreamParams& o) const {
        return codec == o.codec && width == o.width && height == o.height &&
               extradata == o.extradata;
    }
};

StreamParams ParamsFromStream(const AVStream& st, uint32_t generation, const std::string& name);
std::vector<uint8_t> EncodeParams(const StreamParams& p);
// False for a payload that is not a parameters block of this version.
bool DecodeParams(const void* data, uint32_t length, StreamParams& out);
// Fills codec parameters for a muxer or decoder; false when out of memory.
bool ToCodecParameters(const StreamParams& p, AVCodecParameters& par);

// A camera's audio stream: the audio parameters payload (struct
// _MediaAudioParams and the extradata).
struct AudioParams {
    uint32_t generation = 0;
    uint32_t codec = VDZ_CODEC_UNKNOWN;
    uint32_t stream = 0;
    uint32_t sampleRate = 0, channels = 0, frameSize = 0;
    AVRational timeBase{0, 1};
    int profile = -99;
    uint32_t bitsPerSample = 0, blockAlign = 0, bitRate = 0;
    std::vector<uint8_t> extradata;

    bool SameStream(const AudioParams& o) const {
        return codec == o.codec && sampleRate == o.sampleRate && channels == o.channels &&
               extradata == o.extradata && av_cmp_q(timeBase, o.timeBase) == 0;
    }
};

uint32_t AudioCodecFromAv(AVCodecID id);  // VDZ_CODEC_UNKNOWN if not carried
AVCodecID AudioCodecToAv(uint32_t codec); // AV_CODEC_ID_NONE if unknown
const char* AudioCodecName(uint32_t codec);
// False, with why set, for a stream the bus does not carry (its codec, or
// sizes out of the header's bounds).
bool AudioParamsFromStream(const AVStream& st, uint32_t generation, AudioParams& out,
                           std::string& why);
std::vector<uint8_t> EncodeAudioParams(const AudioParams& p);
// False for a payload that is not an audio parameters block of this
// version or lies outside the header's bounds.
bool DecodeAudioParams(const void* data, uint32_t length, AudioParams& out);
bool ToCodecParameters(const AudioParams& p, AVCodecParameters& par);
// True when FFmpeg's MP4 muxer takes this audio codec.
bool Mp4CarriesAudio(uint32_t codec);

int64_t NowWallUs();
int64_t NowMonoUs();

} // namespace ox::media
