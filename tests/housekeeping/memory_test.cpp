// The real memory probe, and the whole throttling path: a plugin that takes
// more than 190 MiB makes the running core refuse its live frames, and once
// it gives the memory back a key frame is admitted again.
#include "hktest.h"
#include "testsupport.h"

#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr unsigned long kThreshold = 0x0BE00000;
constexpr size_t kMiB = 1024 * 1024;

// The fixture's own functions, found in the copy the core loaded.
struct Memhog {
    explicit Memhog(const fs::path& path) {
        m_Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (m_Handle == nullptr)
            return;
        postFrame = reinterpret_cast<int (*)(int)>(dlsym(m_Handle, "hk_post_frame"));
        hog = reinterpret_cast<int (*)(size_t)>(dlsym(m_Handle, "hk_hog"));
        release = reinterpret_cast<void (*)()>(dlsym(m_Handle, "hk_release"));
        reads = reinterpret_cast<int (*)()>(dlsym(m_Handle, "hk_reads"));
        saw = reinterpret_cast<int (*)(const char*)>(dlsym(m_Handle, "hk_saw"));
    }
    // Drops only the reference taken here; the core closes its own.
    ~Memhog() {
        if (m_Handle)
            dlclose(m_Handle);
    }
    bool ok() const { return m_Handle && postFrame && hog && release && reads && saw; }

    void* m_Handle = nullptr;
    int (*postFrame)(int) = nullptr;
    int (*hog)(size_t) = nullptr;
    void (*release)() = nullptr;
    int (*reads)() = nullptr;
    int (*saw)(const char*) = nullptr;
};

} // namespace

TEST(MemoryProbe, ReadsTheResidentSizeOfTheProcess) {
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    const unsigned long before = GetHeapAllocatedBytes();
    ASSERT_GT(before, 0u);
    EXPECT_EQ(before % page, 0u);

    const size_t size = 64 * kMiB;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 1, size);
    const unsigned long touched = GetHeapAllocatedBytes();
    munmap(block, size);
    const unsigned long after = GetHeapAllocatedBytes();

    EXPECT_GE(touched, before + size - 4 * kMiB);
    EXPECT_LE(after, touched - size + 4 * kMiB);
    // The default services probe the same way.
    EXPECT_NEAR(static_cast<double>(DefaultOsServices().ResidentBytes()),
                static_cast<double>(GetHeapAllocatedBytes()), 8.0 * kMiB);
}

TEST(MemoryThrottling, PluginHoggingMemoryHasItsLiveFramesRefusedUntilItLetsGo) {
    vdztest::TempDir dir;
    const fs::path hogPath = vdztest::InstallFixture("hk_memhog", dir.path(), "memhog.so");
    const fs::path quietPath = vdztest::InstallFixture("hk_noreader", dir.path(), "noreader.so");
    vdztest::ScopedCwd cwd(dir.path());
    if (GetHeapAllocatedBytes() > kThreshold - 64 * kMiB)
        GTEST_SKIP() << "this process is already too large to show the threshold";

    dvrcore core(wxFileName((dir / "vuDezova").string()));
    core.Start();
    struct Stopper {
        dvrcore& core;
        ~Stopper() { core.Stop(); }
    } stopper{core};

    Memhog hog(hogPath);
    Memhog quiet(quietPath);
    ASSERT_TRUE(hog.ok());
    ASSERT_TRUE(quiet.ok());

    // The scheduler started the reader that only one of them asked for, and
    // rewrote the missing settings with throttling enabled.
    EXPECT_TRUE(vdztest::WaitUntil([&] { return hog.reads() >= 1; }, 30s));
    EXPECT_TRUE(vdztest::WaitUntil(
        [&] { return vdztest::ReadFile(dir / "core.xml") == hktest::SavedSettings(1); }, 30s));
    EXPECT_EQ(quiet.reads(), 0);

    EXPECT_EQ(hog.postFrame(1), EVR_OK);
    EXPECT_EQ(hog.postFrame(0), EVR_OK);

    ASSERT_EQ(hog.hog(200 * kMiB), 0);
    const bool throttled = vdztest::WaitUntil([&] { return core.m_bThrottling.load(); }, 30s);
    if (!throttled)
        hog.release();
    ASSERT_TRUE(throttled);
    EXPECT_EQ(hog.postFrame(0), EVR_THROTTLED); // ends the running stream
    EXPECT_EQ(hog.postFrame(0), EVR_NO_STREAM);
    EXPECT_EQ(hog.postFrame(1), EVR_THROTTLED);

    // Both subscribe to log lines and alarms: the start-up status and the
    // start of the episode reached them.
    const std::string alarm = "<?xml ?><Rook><Memory ID=\"-2147483648\" Throttling=\"";
    for (const Memhog* m : {&hog, &quiet}) {
        EXPECT_TRUE(vdztest::WaitUntil(
            [&] { return m->saw("available system memory is low, throttling video") == 1; }, 30s));
        EXPECT_TRUE(
            vdztest::WaitUntil([&] { return m->saw((alarm + "0\" Time=\"").c_str()) == 1; }, 30s));
        EXPECT_TRUE(
            vdztest::WaitUntil([&] { return m->saw((alarm + "1\" Time=\"").c_str()) == 1; }, 30s));
    }

    hog.release();
    ASSERT_TRUE(vdztest::WaitUntil([&] { return !core.m_bThrottling.load(); }, 30s));
    EXPECT_EQ(hog.postFrame(0), EVR_NO_STREAM);
    EXPECT_EQ(hog.postFrame(1), EVR_OK);
    EXPECT_EQ(hog.postFrame(0), EVR_OK);
}
