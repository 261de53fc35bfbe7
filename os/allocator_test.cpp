// The core's malloc thresholds and the environment's over them. glibc reads
// its environment once, at start-up, so each case runs this program again
// with the environment of the case: the child sets the thresholds as the
// core does and reports where a block below the mmap threshold came from
// and whether a freed heap top stayed.
#include "os/os.h"
#include "testsupport.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

const char kChildVariable[] = "VDZ_TUNE_ALLOCATOR_CHILD";

// A block the compiler must not take out with its free.
void Keep(void* block) { __asm__ volatile("" : : "g"(block) : "memory"); }

TEST(TuneAllocator, Child) {
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "run by TuneAllocator.Thresholds";
    ASSERT_TRUE(ox::TuneAllocator());
    // Below our mmap threshold but above glibc's first one.
    const struct mallinfo2 before = mallinfo2();
    void* block = std::malloc(ox::kMmapThreshold / 4);
    Keep(block);
    const bool mapped = mallinfo2().hblks > before.hblks;
    std::free(block);
    // Freed on the main heap's top: kept below our trim threshold.
    void* top = std::malloc(ox::kMmapThreshold * 3 / 4);
    Keep(top);
    std::free(top);
    const bool kept = mallinfo2().keepcost >= ox::kMmapThreshold * 3 / 4;
    std::printf("tune: mapped=%d kept=%d\n", mapped, kept);
}

TEST(TuneAllocator, Thresholds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
    GTEST_SKIP() << "the sanitizers' allocators take no thresholds";
#endif
    struct Case {
        const char* name;
        std::string env;
        const char* report;
    };
    const Case cases[] = {
        {"the core's", "VDZ_TUNE_NONE=1", "tune: mapped=0 kept=1"},
        {"a tunable's mmap threshold", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072",
         "tune: mapped=1 kept=0"},
        {"the variable's trim threshold", "MALLOC_TRIM_THRESHOLD_=131072", "tune: mapped=0 kept=0"},
        {"a tunable's trim threshold beside another tunable",
         "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.trim_threshold=131072",
         "tune: mapped=0 kept=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vdztest::Child child({"/proc/self/exe", "--gtest_filter=TuneAllocator.Child"},
                             {{}, {std::string(kChildVariable) + "=1", c.env}, true});
        ASSERT_EQ(child.Wait(), 0) << child.Stdout() << child.Stderr();
        EXPECT_NE(child.Stdout().find(c.report), std::string::npos) << child.Stdout();
    }
}

} // namespace
