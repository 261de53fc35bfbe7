// FFmpeg glue shared by the media plugins.
#include "avglue.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <syslog.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace ox::media {

namespace {

// FFmpeg's log callback is one for the process, and each plugin linking
// this file has its own copy of it: the last plugin set up wins and posts
// every plugin's FFmpeg lines. A camera's thread says which camera by its
// name, which every copy can read.
constexpr char kCameraThreadMark = '@';
constexpr int kBurst = 10;                // lines per window at most
constexpr int64_t kWindowUs = 10'000'000; // then one line counts the rest
constexpr size_t kMaxLine = 512;          // a line's characters at most

// FFmpeg may log from any of its threads, so the target is kept in atomics that PostLine reads
// without a lock. While the function is null, PostLine drops the line.
std::atomic<PluginEventFn> g_LogPost{nullptr};
std::atomic<uint32_t> g_LogId{0};
std::mutex g_RateMutex; // guards the three below
int64_t g_WindowStartUs = 0;
int g_InWindow = 0;
uint64_t g_Suppressed = 0;
// FFmpeg builds a line from several calls; the part so far, per thread.
thread_local std::string t_Pending;

// Sends one finished line to the bus and holds the burst limit for all threads together. The mutex
// covers only the counting: both posts run after it is released, so a slow one does not hold up
// other threads.
void PostLine(int level, const std::string& line) {
    const PluginEventFn post = g_LogPost.load();
    if (post == nullptr)
        return;
    uint64_t suppressed = 0;
    {
        std::lock_guard<std::mutex> lock(g_RateMutex);
        const int64_t now = NowMonoUs();
        if (now - g_WindowStartUs >= kWindowUs) {
            g_WindowStartUs = now;
            g_InWindow = 0;
        }
        if (g_InWindow >= kBurst) {
            ++g_Suppressed;
            return;
        }
        ++g_InWindow;
        // Taken and zeroed under the lock, so a count is reported by one thread only. It goes out
        // with the next line that gets through; until then nothing is posted about it.
        suppressed = g_Suppressed;
        g_Suppressed = 0;
    }
    const uint32_t id = g_LogId.load();
    if (suppressed > 0) {
        const std::string more = "FFmpeg: " + std::to_string(suppressed) +
                                 " more lines were not logged (at most 10 in 10 s)";
        _EventParmsIn in =
            vdz_event(id, EVT_LOG, EVT_TYPE_TEXT, more.data(), uint32_t(more.size()));
        in.detail.log.priority = VDZ_LOG_PRIORITY(LOG_WARNING);
        vdz_post(post, &in);
    }
    _EventParmsIn in = vdz_event(id, EVT_LOG, EVT_TYPE_TEXT, line.data(), uint32_t(line.size()));
    // FFmpeg's levels fall as severity rises: panic 0 and fatal 8 give LOG_CRIT, error 16 gives
    // LOG_ERR and warning 24 gives LOG_WARNING.
    in.detail.log.priority = VDZ_LOG_PRIORITY(level <= AV_LOG_FATAL   ? LOG_CRIT
                                              : level <= AV_LOG_ERROR ? LOG_ERR
                                                                      : LOG_WARNING);
    vdz_post(post, &in);
}

// Joins the parts FFmpeg sends into one line in t_Pending and calls PostLine once a part ends with
// a newline. The buffer is per thread, so lines written by two threads at the same time do not
// mix.
void LogCallback(void* avcl, int level, const char* format, va_list args) {
    // FFmpeg hands a custom callback messages of every level, so the level set in SetUpFfmpeg has
    // to be applied here.
    if (level > av_log_get_level() || format == nullptr)
        return;
    char part[kMaxLine];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(part, sizeof part, format, copy);
    va_end(copy);
    if (t_Pending.size() < kMaxLine)
        t_Pending.append(part, std::min(std::strlen(part), kMaxLine - t_Pending.size()));
    if (t_Pending.empty() || t_Pending.back() != '\n')
        return;
    while (!t_Pending.empty() && (t_Pending.back() == '\n' || t_Pending.back() == '\r'))
        t_Pending.pop_back();
    // Moving leaves the source in an unspecified state; the clear makes sure the next line starts
    // empty.
    const std::string text = std::move(t_Pending);
    t_Pending.clear();
    if (text.empty())
        return;
    const AVClass* cls = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
    const char* component = cls && cls->item_name ? cls->item_name(avcl) : nullptr;
    // Sixteen bytes is Linux's limit for a thread name with its terminator. If the call fails, the
    // name stays empty and the line gets no camera part.
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    PostLine(level, FfmpegLogLine(component, name, text));
}

// When the plugin whose copy is installed goes, its code goes with it:
// FFmpeg is left quiet rather than calling into nothing. The core has
// closed every plugin before it unloads one, so no FFmpeg work is left.
struct CLogReset {
    // Set by SetUpFfmpeg when it installs the callback, so a plugin set up without a post function
    // leaves FFmpeg's logging as it is when it goes.
    bool installed = false;
    ~CLogReset() {
        if (installed) {
            // The default callback obeys this level, so with quiet set first nothing reaches
            // standard error once the callback is switched.
            av_log_set_level(AV_LOG_QUIET);
            av_log_set_callback(av_log_default_callback);
        }
    }
} g_LogReset;

} // namespace

// With component "h264", thread "@gate" and text "no frame" this gives "FFmpeg h264 (camera gate):
// no frame". A null or empty component is left out, and so is the camera for a thread name without
// the mark or with nothing after it.
std::string FfmpegLogLine(const char* component, const char* threadName, const std::string& text) {
    std::string line = "FFmpeg";
    if (component != nullptr && component[0] != '\0')
        line += std::string(" ") + component;
    if (threadName != nullptr && threadName[0] == kCameraThreadMark && threadName[1] != '\0')
        line += std::string(" (camera ") + (threadName + 1) + ")";
    return line + ": " + text;
}

void NameThreadForCamera(const std::string& camera) {
    // The mark and 14 bytes make 15, which with the terminator fill the 16 a Linux thread name may
    // take. A longer name would be refused whole and the thread would keep its old one.
    const std::string name = kCameraThreadMark + camera.substr(0, 14);
    pthread_setname_np(pthread_self(), name.c_str());
}

bool SetUpFfmpeg(PluginEventFn post, uint32_t id) {
    av_log_set_level(AV_LOG_WARNING);
    if (post != nullptr) {
        // The id goes in before the function and the callback comes last, so at the first set-up a
        // thread that finds the function also finds its id.
        g_LogId.store(id);
        g_LogPost.store(post);
        av_log_set_callback(LogCallback);
        g_LogReset.installed = true;
    } else {
        av_log_set_level(AV_LOG_ERROR);
    }
    // One symbol of each library names its file; reopening that file with
    // RTLD_NODELETE pins it and, through it, what it depends on.
    const void* symbols[] = {reinterpret_cast<const void*>(&avutil_version),
                             reinterpret_cast<const void*>(&avcodec_version),
                             reinterpret_cast<const void*>(&avformat_version),
                             reinterpret_cast<const void*>(&avdevice_version)};
    bool pinned = true;
    for (const void* symbol : symbols) {
        Dl_info info{};
        void* handle = nullptr;
        // dladdr finds the file a symbol was loaded from. RTLD_NOLOAD then reopens that library
        // only if it is already mapped and does not load a second one.
        if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr)
            handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        // One failure does not end the loop: the other libraries still get their pin, and the
        // result says that not all of them did.
        if (handle == nullptr)
            pinned = false;
        // The pin stays; this drops only the count the reopening added.
        else if (dlclose(handle) != 0)
            pinned = false;
    }
    return pinned;
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(code, text, sizeof text) < 0)
        snprintf(text, sizeof text, "error %d", code);
    return text;
}

namespace {
// One row ties a bus codec to FFmpeg's id and a name. FromAv searches by id and RowOf by codec,
// and the first match wins, so both values must be unique within a table.
struct CodecRow {
    uint32_t codec;
    AVCodecID id;
    const char* name;
};
constexpr CodecRow kCodecs[] = {
    {VDZ_CODEC_H264, AV_CODEC_ID_H264, "h264"},
    {VDZ_CODEC_H265, AV_CODEC_ID_HEVC, "hevc"},
    {VDZ_CODEC_MJPEG, AV_CODEC_ID_MJPEG, "mjpeg"},
    {VDZ_CODEC_MPEG4, AV_CODEC_ID_MPEG4, "mpeg4"},
};
} // namespace

template <size_t N> uint32_t FromAv(const CodecRow (&rows)[N], AVCodecID id) {
    for (const CodecRow& r : rows)
        if (r.id == id)
            return r.codec;
    return VDZ_CODEC_UNKNOWN;
}

// Null means the codec is not in this table; the callers turn that into AV_CODEC_ID_NONE or
// "unknown".
template <size_t N> const CodecRow* RowOf(const CodecRow (&rows)[N], uint32_t codec) {
    for (const CodecRow& r : rows)
        if (r.codec == codec)
            return &r;
    return nullptr;
}

uint32_t CodecFromAv(AVCodecID id) { return FromAv(kCodecs, id); }

AVCodecID CodecToAv(uint32_t codec) {
    const CodecRow* r = RowOf(kCodecs, codec);
    return r ? r->id : AV_CODEC_ID_NONE;
}

const char* CodecName(uint32_t codec) {
    const CodecRow* r = RowOf(kCodecs, codec);
    return r ? r->name : "unknown";
}

namespace {
// A parameters block followed by its extradata.
std::vector<uint8_t> Payload(const void* block, size_t size, const std::vector<uint8_t>& extra) {
    // The receiver finds the extradata by the block's size alone, so nothing may stand between the
    // two: a block of 100 bytes with 40 bytes of extradata makes 140.
    std::vector<uint8_t> out(size + extra.size());
    std::memcpy(out.data(), block, size);
    if (!extra.empty())
        std::memcpy(out.data() + size, extra.data(), extra.size());
    return out;
}

// FFmpeg's readers may read past the end: the copy is padded.
bool SetExtradata(AVCodecParameters& par, const std::vector<uint8_t>& extra) {
    // Frees what par held before and leaves pointer and size at null and 0, so par stays
    // consistent when extra is empty or the allocation fails.
    av_freep(&par.extradata);
    par.extradata_size = 0;
    if (extra.empty())
        return true;
    // av_mallocz zeroes the padding, as FFmpeg asks. The memory must come from FFmpeg's own
    // allocator because FFmpeg frees extradata itself.
    par.extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par.extradata == nullptr)
        return false;
    std::memcpy(par.extradata, extra.data(), extra.size());
    par.extradata_size = int(extra.size());
    return true;
}
} // namespace

StreamParams ParamsFromStream(const AVStream& st, uint32_t generation, const std::string& name) {
    const AVCodecParameters& par = *st.codecpar;
    StreamParams p;
    p.generation = generation;
    p.codec = CodecFromAv(par.codec_id);
    p.width = par.width > 0 ? uint32_t(par.width) : 0;
    p.height = par.height > 0 ? uint32_t(par.height) : 0;
    p.timeBase = st.time_base;
    // avg_frame_rate has a zero numerator when no average is known; r_frame_rate then stands in.
    p.frameRate = st.avg_frame_rate.num > 0 ? st.avg_frame_rate : st.r_frame_rate;
    p.profile = par.profile;
    p.level = par.level;
    p.videoDelay = par.video_delay > 0 ? uint32_t(par.video_delay) : 0;
    p.sampleAspect = par.sample_aspect_ratio;
    if (par.extradata && par.extradata_size > 0)
        p.extradata.assign(par.extradata, par.extradata + par.extradata_size);
    p.name = name.substr(0, 31);
    return p;
}

std::vector<uint8_t> EncodeParams(const StreamParams& p) {
    _MediaParams h;
    // Clears the bytes no field below sets, among them the last byte of name, which strncpy does
    // not write and which ends the string.
    std::memset(&h, 0, sizeof h);
    h.size = sizeof h;
    h.version = VDZ_MEDIA_VERSION;
    h.generation = p.generation;
    h.codec = p.codec;
    h.width = p.width;
    h.height = p.height;
    // DecodeParams refuses a time base with a part that is 0 or above INT32_MAX, so the default
    // 0/1 does not get through, and -1 becomes 4294967295 and is refused too. Frame rate and
    // aspect may be unset and travel as 0.
    h.timeBaseNum = uint32_t(p.timeBase.num);
    h.timeBaseDen = uint32_t(p.timeBase.den);
    h.frameRateNum = p.frameRate.num > 0 ? uint32_t(p.frameRate.num) : 0;
    h.frameRateDen = p.frameRate.den > 0 ? uint32_t(p.frameRate.den) : 0;
    h.profile = p.profile;
    h.level = p.level;
    h.videoDelay = p.videoDelay;
    h.sampleAspectNum = p.sampleAspect.num > 0 ? uint32_t(p.sampleAspect.num) : 0;
    h.sampleAspectDen = p.sampleAspect.den > 0 ? uint32_t(p.sampleAspect.den) : 0;
    h.extradataLength = uint32_t(p.extradata.size());
    std::strncpy(h.name, p.name.c_str(), sizeof h.name - 1);
    return Payload(&h, sizeof h, p.extradata);
}

bool DecodeParams(const void* data, uint32_t length, StreamParams& out) {
    _MediaParams h;
    if (data == nullptr || length < sizeof h)
        return false;
    std::memcpy(&h, data, sizeof h);
    // The length must match to the byte: with a header of 100 bytes and a length of 140,
    // extradataLength must be 40. This lets the extradata be copied below without a check of its
    // own. A refused payload leaves out as it was.
    if (h.size != sizeof h || h.version != VDZ_MEDIA_VERSION ||
        h.extradataLength != length - sizeof h || h.timeBaseNum == 0 || h.timeBaseDen == 0 ||
        h.timeBaseNum > INT32_MAX || h.timeBaseDen > INT32_MAX)
        return false;
    out = StreamParams();
    out.generation = h.generation;
    out.codec = h.codec;
    out.width = h.width;
    out.height = h.height;
    out.timeBase = AVRational{int(h.timeBaseNum), int(h.timeBaseDen)};
    // A frame rate too large for int leaves the default in place and does not make the payload
    // invalid; the aspect below is treated alike.
    if (h.frameRateNum <= INT32_MAX && h.frameRateDen <= INT32_MAX)
        out.frameRate = AVRational{int(h.frameRateNum), int(h.frameRateDen)};
    out.profile = h.profile;
    out.level = h.level;
    out.videoDelay = h.videoDelay;
    if (h.sampleAspectNum <= INT32_MAX && h.sampleAspectDen <= INT32_MAX)
        out.sampleAspect = AVRational{int(h.sampleAspectNum), int(h.sampleAspectDen)};
    const uint8_t* extra = static_cast<const uint8_t*>(data) + sizeof h;
    out.extradata.assign(extra, extra + h.extradataLength);
    out.name.assign(h.name, strnlen(h.name, sizeof h.name));
    return true;
}

// Only the allocation in SetExtradata can make this false. A codec that is not in the table gives
// AV_CODEC_ID_NONE and still true.
bool ToCodecParameters(const StreamParams& p, AVCodecParameters& par) {
    par.codec_type = AVMEDIA_TYPE_VIDEO;
    par.codec_id = CodecToAv(p.codec);
    par.codec_tag = 0;
    par.width = int(p.width);
    par.height = int(p.height);
    par.profile = p.profile;
    par.level = p.level;
    par.video_delay = int(p.videoDelay);
    if (p.sampleAspect.num > 0 && p.sampleAspect.den > 0)
        par.sample_aspect_ratio = p.sampleAspect;
    return SetExtradata(par, p.extradata);
}

namespace {
constexpr CodecRow kAudioCodecs[] = {
    {VDZ_CODEC_AAC, AV_CODEC_ID_AAC, "aac"},
    {VDZ_CODEC_OPUS, AV_CODEC_ID_OPUS, "opus"},
    {VDZ_CODEC_PCM_MULAW, AV_CODEC_ID_PCM_MULAW, "pcm_mulaw"},
    {VDZ_CODEC_PCM_ALAW, AV_CODEC_ID_PCM_ALAW, "pcm_alaw"},
    {VDZ_CODEC_G722, AV_CODEC_ID_ADPCM_G722, "g722"},
    {VDZ_CODEC_G726, AV_CODEC_ID_ADPCM_G726, "g726"},
    {VDZ_CODEC_MP3, AV_CODEC_ID_MP3, "mp3"},
    {VDZ_CODEC_PCM_S16BE, AV_CODEC_ID_PCM_S16BE, "pcm_s16be"},
};

// Shared by AudioParamsFromStream and DecodeAudioParams, so both sides hold codec, rate, channels
// and extradata to the same limits. Refusing 0 also catches a rate or channel count that FFmpeg
// did not know.
bool AudioInBounds(uint32_t codec, uint32_t rate, uint32_t channels, size_t extradata) {
    return AudioCodecToAv(codec) != AV_CODEC_ID_NONE && rate > 0 &&
           rate <= VDZ_MEDIA_MAX_SAMPLE_RATE && channels > 0 &&
           channels <= VDZ_MEDIA_MAX_CHANNELS && extradata <= VDZ_MEDIA_MAX_AUDIO_EXTRADATA;
}
} // namespace

uint32_t AudioCodecFromAv(AVCodecID id) { return FromAv(kAudioCodecs, id); }

AVCodecID AudioCodecToAv(uint32_t codec) {
    const CodecRow* r = RowOf(kAudioCodecs, codec);
    return r ? r->id : AV_CODEC_ID_NONE;
}

const char* AudioCodecName(uint32_t codec) {
    const CodecRow* r = RowOf(kAudioCodecs, codec);
    return r ? r->name : "unknown";
}

// out is filled before the checks, so on false it holds the refused stream's values. why is
// written only on false.
bool AudioParamsFromStream(const AVStream& st, uint32_t generation, AudioParams& out,
                           std::string& why) {
    const AVCodecParameters& par = *st.codecpar;
    out = AudioParams();
    out.generation = generation;
    out.codec = AudioCodecFromAv(par.codec_id);
    out.stream = uint32_t(st.index);
    out.sampleRate = par.sample_rate > 0 ? uint32_t(par.sample_rate) : 0;
    out.channels = par.ch_layout.nb_channels > 0 ? uint32_t(par.ch_layout.nb_channels) : 0;
    out.frameSize = par.frame_size > 0 ? uint32_t(par.frame_size) : 0;
    out.timeBase = st.time_base;
    out.profile = par.profile;
    out.bitsPerSample = par.bits_per_coded_sample > 0 ? uint32_t(par.bits_per_coded_sample) : 0;
    out.blockAlign = par.block_align > 0 ? uint32_t(par.block_align) : 0;
    // The bus's field has 32 bits: a rate above 4294967295 becomes 0, as an unset one does, and
    // does not wrap to a wrong small number.
    out.bitRate =
        par.bit_rate > 0 && par.bit_rate <= INT64_C(0xFFFFFFFF) ? uint32_t(par.bit_rate) : 0;
    if (par.extradata && par.extradata_size > 0)
        out.extradata.assign(par.extradata, par.extradata + par.extradata_size);
    // The codec is tested first because AudioInBounds refuses an unknown one too and would put the
    // blame on the rate or the sizes.
    if (out.codec == VDZ_CODEC_UNKNOWN)
        why = std::string("its codec ") + avcodec_get_name(par.codec_id) + " is not carried";
    else if (out.timeBase.num <= 0 || out.timeBase.den <= 0)
        why = "it has no time base";
    else if (!AudioInBounds(out.codec, out.sampleRate, out.channels, out.extradata.size()))
        why = "its rate, channels or extradata are out of bounds";
    else
        return true;
    return false;
}

std::vector<uint8_t> EncodeAudioParams(const AudioParams& p) {
    _MediaAudioParams h;
    std::memset(&h, 0, sizeof h);
    h.size = sizeof h;
    h.version = VDZ_MEDIA_VERSION;
    h.generation = p.generation;
    h.codec = p.codec;
    h.stream = p.stream;
    h.sampleRate = p.sampleRate;
    h.channels = p.channels;
    h.frameSize = p.frameSize;
    h.timeBaseNum = uint32_t(p.timeBase.num);
    h.timeBaseDen = uint32_t(p.timeBase.den);
    h.profile = p.profile;
    h.bitsPerSample = p.bitsPerSample;
    h.blockAlign = p.blockAlign;
    h.bitRate = p.bitRate;
    h.extradataLength = uint32_t(p.extradata.size());
    return Payload(&h, sizeof h, p.extradata);
}

bool DecodeAudioParams(const void* data, uint32_t length, AudioParams& out) {
    _MediaAudioParams h;
    if (data == nullptr || length < sizeof h)
        return false;
    std::memcpy(&h, data, sizeof h);
    if (h.size != sizeof h || h.version != VDZ_MEDIA_VERSION ||
        h.extradataLength != length - sizeof h || h.timeBaseNum == 0 || h.timeBaseDen == 0 ||
        h.timeBaseNum > INT32_MAX || h.timeBaseDen > INT32_MAX ||
        !AudioInBounds(h.codec, h.sampleRate, h.channels, h.extradataLength) ||
        h.frameSize > VDZ_MEDIA_MAX_AUDIO_PACKET * 8 || h.blockAlign > VDZ_MEDIA_MAX_AUDIO_PACKET ||
        h.bitsPerSample > 64)
        return false;
    out = AudioParams();
    out.generation = h.generation;
    out.codec = h.codec;
    out.stream = h.stream;
    out.sampleRate = h.sampleRate;
    out.channels = h.channels;
    out.frameSize = h.frameSize;
    out.timeBase = AVRational{int(h.timeBaseNum), int(h.timeBaseDen)};
    out.profile = h.profile;
    out.bitsPerSample = h.bitsPerSample;
    out.blockAlign = h.blockAlign;
    out.bitRate = h.bitRate;
    const uint8_t* extra = static_cast<const uint8_t*>(data) + sizeof h;
    out.extradata.assign(extra, extra + h.extradataLength);
    return true;
}

bool ToCodecParameters(const AudioParams& p, AVCodecParameters& par) {
    par.codec_type = AVMEDIA_TYPE_AUDIO;
    par.codec_id = AudioCodecToAv(p.codec);
    par.codec_tag = 0;
    par.sample_rate = int(p.sampleRate);
    av_channel_layout_uninit(&par.ch_layout);
    // Only the channel count travels in the payload, so the layout is FFmpeg's default for it: 1
    // gives mono, 2 gives stereo. The old layout is released first because it may own a channel
    // map.
    av_channel_layout_default(&par.ch_layout, int(p.channels));
    par.frame_size = int(p.frameSize);
    par.profile = p.profile;
    par.bits_per_coded_sample = int(p.bitsPerSample);
    par.block_align = int(p.blockAlign);
    par.bit_rate = p.bitRate;
    return SetExtradata(par, p.extradata);
}

bool Mp4CarriesAudio(uint32_t codec) {
    const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
    const AVCodecID id = AudioCodecToAv(codec);
    // The query gives 1 for yes, 0 for no and a negative value when FFmpeg cannot tell. Comparing
    // with 1 makes "cannot tell" a no.
    return mp4 != nullptr && id != AV_CODEC_ID_NONE &&
           avformat_query_codec(mp4, id, FF_COMPLIANCE_NORMAL) == 1;
}

int64_t NowWallUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// This clock does not jump when the date is set, so it suits intervals such as PostLine's window;
// its values mean nothing as a date.
int64_t NowMonoUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace ox::media
