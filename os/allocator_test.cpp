// The core's malloc thresholds and the environment's over them. glibc reads
// its environment once, at start-up, so each case runs this program again
// with the environment of the case: the child sets the thresholds as the
// core does and reports whether a large block is still mapped after one
// was freed, and whether a freed heap top stayed.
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
    // A large block freed: glibc's own threshold would rise to its size and
    // put the next one in the heap.
    const size_t large = size_t{1} << 20;
    void* first = std::malloc(large);
    Keep(first);
    std::free(first);
    const size_t mappedBefore = mallinfo2().hblks;
    void* second = std::malloc(large);
    Keep(second);
    const bool mapped = mallinfo2().hblks > mappedBefore;
    std::free(second);
    // 1 MiB of small blocks on the main heap's top, freed newest first so
    // that each joins the top: kept only below the trim threshold.
    void* small[64];
    for (void*& block : small) {
        block = std::malloc(16 << 10);
        Keep(block);
    }
    for (int i = 63; i >= 0; --i)
        std::free(small[i]);
    const bool kept = mallinfo2().keepcost >= (size_t{1} << 20);
    std::printf("tune: mapped=%d kept=%d\n", mapped, kept);
}

// This test's own file: under a user-mode emulator /proc/self/exe is the
// emulator, while the link it reads names the test.
std::string Self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string("/proc/self/exe");
}

TEST(TuneAllocator, Thresholds) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "glibc's thresholds";
#endif
    if (ox::kSanitizerHeap)
        GTEST_SKIP() << "the sanitizers' allocators take no thresholds";
    struct Case {
        const char* name;
        std::string env;
        const char* report;
    };
    const Case cases[] = {
        {"the core's", "VDZ_TUNE_NONE=1", "tune: mapped=1 kept=0"},
        {"a tunable's mmap threshold", "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304",
         "tune: mapped=0 kept=0"},
        {"the variable's trim threshold", "MALLOC_TRIM_THRESHOLD_=8388608",
         "tune: mapped=1 kept=1"},
        {"a tunable's trim threshold beside another tunable",
         "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.trim_threshold=8388608",
         "tune: mapped=1 kept=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vdztest::Child child({Self(), "--gtest_filter=TuneAllocator.Child"},
                             {{}, {std::string(kChildVariable) + "=1", c.env}, true});
        ASSERT_EQ(child.Wait(), 0) << child.Stdout() << child.Stderr();
        EXPECT_NE(child.Stdout().find(c.report), std::string::npos) << child.Stdout();
    }
}

} // namespace
