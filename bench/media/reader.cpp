// The floor of the side-by-side media benchmark: one process that reads
// every camera's RTSP stream with libavformat, one thread per camera as the
// source plugin does, and discards the packets. What a recorder costs above
// it is its own. Runs until a line or the end of standard input; then
// prints "URL packets" per camera.
//   vdz_media_reader URL...
extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<bool> g_bStop{false};

int Interrupted(void*) { return g_bStop.load() ? 1 : 0; }

void Read(const std::string& url, uint64_t& packets) {
    AVFormatContext* input = avformat_alloc_context();
    AVPacket* pkt = av_packet_alloc();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    if (input == nullptr || pkt == nullptr) {
        std::fprintf(stderr, "%s: out of memory\n", url.c_str());
        av_packet_free(&pkt);
        avformat_free_context(input);
        av_dict_free(&options);
        return;
    }
    input->interrupt_callback = {&Interrupted, nullptr};
    int rc = avformat_open_input(&input, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc >= 0)
        rc = avformat_find_stream_info(input, nullptr);
    if (rc < 0) {
        char text[128];
        av_strerror(rc, text, sizeof text);
        std::fprintf(stderr, "%s: %s\n", url.c_str(), text);
    }
    while (rc >= 0 && !g_bStop.load() && av_read_frame(input, pkt) >= 0) {
        if (input->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            ++packets;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&input);
}
} // namespace

int main(int argc, char** argv) {
    avformat_network_init();
    std::vector<uint64_t> packets(size_t(argc), 0);
    std::vector<std::thread> threads;
    for (int i = 1; i < argc; ++i)
        threads.emplace_back(Read, std::string(argv[i]), std::ref(packets[size_t(i)]));
    std::getchar();
    g_bStop = true;
    for (std::thread& t : threads)
        t.join();
    for (int i = 1; i < argc; ++i)
        std::printf("%s %llu\n", argv[i], static_cast<unsigned long long>(packets[size_t(i)]));
    return 0;
}
