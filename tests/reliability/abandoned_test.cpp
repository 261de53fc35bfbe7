// A plugin whose worker, asynchronous reader and request thread ignore
// Close and go on posting and replying until the process ends. The stop
// abandons them after its bounded wait and the core is destroyed under
// them: their late calls are refused and touch nothing of it (run under
// AddressSanitizer to see that), and the process still ends normally with
// them running.
#include "reltest.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace reltest;

namespace {

TEST(Abandoned, ThreadsThatOutliveTheCoreAreRefused) {
    CPluginDir dir;
    CLogCapture log;
    const fs::path library = dir.Install("hx_forever", "forever.so");
    auto says = [&](const std::string& what) {
        const auto lines = dir.Lines("hostile.txt");
        return std::find(lines.begin(), lines.end(), "forever.so " + what) != lines.end();
    };
    {
        CStartedCore core(dir.ExeName());
        ASSERT_EQ(Post(Event(0, EVT_SUB1, 0, nullptr, 0, 5)), EVR_OK);
        ASSERT_TRUE(vdztest::WaitUntil([&] {
            return says("worker forever") && says("reader forever") && says("request forever");
        }));
        core.Stop();
        EXPECT_FALSE(log.Texts(wxLOG_Warning, "still runs threads").empty());
    }
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the library was unmapped under its threads";
    auto refused = reinterpret_cast<long (*)()>(dlsym(handle, "HxRefused"));
    ASSERT_NE(refused, nullptr);
    // All three go on calling the core that is gone, and are turned away.
    const long before = refused();
    EXPECT_TRUE(vdztest::WaitUntil([&] { return refused() > before + 300; }));
    dlclose(handle);
}

} // namespace
