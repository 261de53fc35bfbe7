// Our bus end to end: a real dvrcore started from a temporary directory
// whose plugins/ holds copies of the benchmark plugins (producers posting
// from their worker threads, consumers taking Write calls, a replier).
// Main thread only.
#include "host/dvrcore.h"
#include "system.h"

#include <filesystem>
#include <wx/filename.h>

namespace fs = std::filesystem;

namespace bench {
namespace {

class COurBus : public CSystem {
public:
    explicit COurBus(std::string pluginDir) : m_PluginDir(std::move(pluginDir)) {}
    std::string Name() const override { return "vuDezova"; }

    void Open(const CWorkload& work) override {
        char pattern[] = "/tmp/vdzbench.XXXXXX";
        m_Home = mkdtemp(pattern);
        const fs::path plugins = m_Home / "plugins";
        fs::create_directories(plugins);
        // Loaded in file name order: producers, consumers, the replier.
        for (int p = 0; p < work.producers; ++p)
            fs::copy_file(m_PluginDir + "/bench_producer.so", plugins / Numbered("a", p));
        for (int c = 0; c < work.consumers; ++c)
            fs::copy_file(m_PluginDir + "/bench_consumer.so", plugins / Numbered("b", c));
        fs::copy_file(m_PluginDir + "/bench_replier.so", plugins / "c.so");
        CRunShared& s = *VdzBenchShared();
        s.nextProducer = 0;
        s.nextConsumer = 0;
        m_pCore = std::make_unique<dvrcore>(wxFileName((m_Home / "vuDezova").string()));
        m_pCore->Start();
    }

    void Request() override {
        _EventParmsIn ev;
        std::memset(&ev, 0, sizeof ev);
        ev.size = sizeof ev;
        ev.version = 1;
        ev.classes = EVT_SUB1;
        ev.type = 1;
        ev.replyKey = ++m_ReplyKey;
        _EventParmsOut out{sizeof out, 1, 0};
        FlatPluginEvent(&ev, &out);
    }

    void Close() override {
        m_pCore->Stop();
        m_pCore.reset();
        std::error_code ignored;
        fs::remove_all(m_Home, ignored);
    }

private:
    static std::string Numbered(const char* prefix, int i) {
        char name[32];
        snprintf(name, sizeof name, "%s%02d.so", prefix, i);
        return name;
    }

    std::string m_PluginDir;
    fs::path m_Home;
    std::unique_ptr<dvrcore> m_pCore;
    uint32_t m_ReplyKey = 0;
};

} // namespace

std::unique_ptr<CSystem> MakeOurBus(const std::string& pluginDir) {
    return std::make_unique<COurBus>(pluginDir);
}

} // namespace bench
