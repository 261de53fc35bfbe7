// Nothing throws across the plugin boundary: with every allocation of the
// core's own tables failing (a live stream's entry, a blocked reply key),
// FlatPluginEvent refuses the post with the no-memory code and the core
// goes on as before once memory is back.
#include "host/dvrcore.h"
#include "testsupport.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

namespace {
std::atomic<bool> g_FailNew{false};
} // namespace

// Fails on demand; every other allocation of the program as usual.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    if (g_FailNew.load())
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

int PostFailing(const _EventParmsIn& event) {
    g_FailNew = true;
    const int result = vdztest::Post(event);
    g_FailNew = false;
    return result;
}

TEST(NoThrow, AllocationFailuresInAPostAreRefusedNotThrown) {
    vdztest::TempDir dir;
    dvrcore core(wxFileName((dir / "vuDezova").string()));
    _EventParmsIn key = vdztest::Event(0x10000, EVT_VIDEO, EVT_TYPE_LIVE);
    key.detail.video.keyFrame = 1;
    const _EventParmsIn block = vdztest::Event(0, EVT_BLOCK_REPLY, 0, nullptr, 0, 42);
    EXPECT_EQ(PostFailing(key), EVR_NO_MEMORY) << "a new stream's entry";
    EXPECT_EQ(PostFailing(block), EVR_NO_MEMORY) << "a blocked key's entry";
    // Memory back: the same posts go through.
    EXPECT_EQ(vdztest::Post(key), EVR_OK);
    EXPECT_EQ(vdztest::Post(block), EVR_OK);
    core.DiscardQueued();
    core.Stop();
}

} // namespace
