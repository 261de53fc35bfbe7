// Plugin threads: private copies of the envelopes and the payload, the
// blocks the entry point receives, registration around Read, self-deletion,
// the live-thread count, and the starters' exact blocks.
#include "bus/pluginthread.h"
#include "bus/readregistry.h"
#include "host/dvrcore.h"
#include "testsupport.h"
#include "threads/threadcount.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

// Any non-zero value serves here. ReadIsRegisteredOnlyDuringTheCall shows that key 0 leaves a Read
// thread unregistered and its reply refused.
constexpr uint32_t KEY = 0x515;

// What the entry point saw, filled on the plugin thread.
struct Probe {
    // Guards the fields below, which the plugin thread writes and the test thread reads. Tests
    // take it even after WaitIdle when they look at the fields directly.
    std::mutex mutex;
    std::condition_variable cond;
    // Closing the gate before a launch holds the entry at its first step, so a test can act
    // between the start of the thread and the moment the entry looks at its blocks.
    bool open = true; // entries wait until it is
    int calls = 0;
    std::vector<unsigned char> inEnvelope, outEnvelope; // as seen through the pointers
    // This and data are kept as addresses to compare. Once the thread has ended they point into
    // freed memory, so the bytes themselves are copied into payload during the call.
    void* in = nullptr;
    void* data = nullptr;
    uint32_t length = 0;
    std::string payload;
    // Stays -100 after a Write or IOCTL call, since Entry asks for a reply only when the envelope
    // says Read.
    int replyResult = -100; // AdmitReply from inside a Read call

    // Call this only when no plugin thread is running: a late entry from the previous round would
    // count itself into the new one.
    void Reset(bool gateOpen) {
        std::lock_guard<std::mutex> lock(mutex);
        open = gateOpen;
        calls = 0;
        inEnvelope.clear();
        outEnvelope.clear();
        in = data = nullptr;
        length = 0;
        payload.clear();
        replyResult = -100;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
    // Takes the lock itself, and std::mutex is not recursive, so a test already holding it must
    // read calls directly.
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
} g_Probe;

// The entry point: records both blocks with the envelope headers in front of
// them, so the test sees whether it got the inner blocks of the envelopes.
int Entry(void* in, void* out) {
    std::unique_lock<std::mutex> lock(g_Probe.mutex);
    // The wait releases the mutex, which lets Open get in. The 30-second limit means a gate that
    // is never opened delays the thread but cannot hang it; the entry then carries on as if it had
    // been opened.
    g_Probe.cond.wait_for(lock, std::chrono::seconds(30), [] { return g_Probe.open; });
    // PluginThread passes the address of the parms member, so stepping back by its offset lands on
    // the start of the envelope. This holds only while the pointer really lies inside an envelope,
    // which is what the tests check through the header fields.
    auto* envIn = reinterpret_cast<const unsigned char*>(in) - offsetof(_PIParmsIn, parms);
    auto* envOut = reinterpret_cast<const unsigned char*>(out) - offsetof(_PIParmsOut, parms);
    g_Probe.inEnvelope.assign(envIn, envIn + sizeof(_PIParmsIn));
    // Taken before the memset further down, so the snapshot shows the out-block as it was handed
    // over, including its first 8 bytes.
    g_Probe.outEnvelope.assign(envOut, envOut + sizeof(_PIParmsOut));
    g_Probe.in = in;
    // The entry gets no argument telling which call it is, so it reads the kind from the recovered
    // header. An IOCTL matches neither branch and leaves data, length and payload as Reset set
    // them.
    const auto* header = reinterpret_cast<const _PIParmsIn*>(envIn);
    if (header->entry == PLUGIN_ENTRY_READ) {
        auto* read = static_cast<_ReadParmsIn*>(in);
        g_Probe.data = read->data;
        g_Probe.length = read->length;
        // Asked while the thread is still inside its Read, the only time its key is registered.
        // cleanup removes the registration after the entry returns.
        g_Probe.replyResult = g_pDVRCore->AdmitReply(read->replyKey, nullptr);
    } else if (header->entry == PLUGIN_ENTRY_WRITE) {
        auto* write = static_cast<_WriteParmsIn*>(in);
        g_Probe.data = write->event.data;
        g_Probe.length = write->event.length;
    }
    if (g_Probe.data)
        g_Probe.payload.assign(static_cast<const char*>(g_Probe.data), g_Probe.length);
    std::memset(out, 0xA5, 8); // the out-block is the plugin's to write
    ++g_Probe.calls;
    // An arbitrary result: PluginThread::execute discards what the entry point returns.
    return 7;
}

// Builds the in-envelope a caller would hand to Launch. replyKey is used for Read alone; Write and
// IOCTL ignore it, so tests may pass KEY for every kind.
_PIParmsIn InEnvelope(uint32_t entry, void* data, uint32_t length, uint32_t replyKey = 0) {
    _PIParmsIn in;
    // Clears padding and unused parts of parms too. Without it the memcmp checks against the
    // envelope the entry saw would compare indeterminate bytes.
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.entry = entry;
    if (entry == PLUGIN_ENTRY_READ) {
        in.parms.read.size = sizeof in.parms.read;
        in.parms.read.version = 1;
        in.parms.read.async = 1;
        in.parms.read.length = length;
        in.parms.read.data = data;
        in.parms.read.replyKey = replyKey;
    } else if (entry == PLUGIN_ENTRY_WRITE) {
        in.parms.write.size = sizeof in.parms.write;
        in.parms.write.version = 1;
        in.parms.write.async = 1;
        in.parms.write.event.length = length;
        in.parms.write.event.data = data;
    } else {
        in.parms.ioctl.size = sizeof in.parms.ioctl;
        in.parms.ioctl.version = 1;
        in.parms.ioctl.length = length;
        in.parms.ioctl.data = data;
    }
    return in;
}

// Fills in the header only. The inner block stays zero, so a test that checks its size or version
// sets them itself first.
_PIParmsOut OutEnvelope(uint32_t entry) {
    _PIParmsOut out;
    std::memset(&out, 0, sizeof out);
    out.size = sizeof out;
    out.version = 1;
    out.entry = entry;
    return out;
}

// The core's allocator and thread permission, counted; either can refuse.
struct CCountingOs : COsServices {
    // Counts the attempt before deciding whether to refuse, so failed allocations show up in the
    // total as well.
    void* Allocate(size_t n) override {
        ++allocations;
        return failAllocation ? nullptr : COsServices::Allocate(n);
    }
    void Free(void* block) override {
        // Null is left out because FreePayload runs twice for a thread that ran: cleanup frees the
        // copy and nulls the field, then the destructor passes that null. Counting it would make
        // frees exceed allocations.
        if (block != nullptr)
            ++frees;
        COsServices::Free(block);
    }
    bool MayStartThread(ThreadRole) override { return !refuseThreads; }
    // Atomic because the copy is allocated on the launching thread but normally freed on the
    // plugin thread.
    std::atomic<int> allocations{0};
    std::atomic<int> frees{0};
    std::atomic<bool> failAllocation{false};
    std::atomic<bool> refuseThreads{false};
};

struct PluginThreads : ::testing::Test {
    // Members are destroyed in reverse order, so declaring os before core is what keeps it alive
    // for the core's whole life.
    CCountingOs os; // outlives the core, which frees through it
    dvrcore core{wxFileName("/tmp/vdz-primitives/vuDezova")};
    std::shared_ptr<CThreadCount> count = std::make_shared<CThreadCount>();

    void SetUp() override {
        g_Probe.Reset(true);
        core.SetOsServices(&os);
    }
    void TearDown() override {
        // A test that failed early may have left the gate closed. Opening it first lets the
        // waiting entry finish, and the wait then keeps the fixture from being destroyed under a
        // running thread.
        g_Probe.Open();
        EXPECT_TRUE(count->WaitIdle(30000)) << "a plugin thread did not end";
    }
    size_t Readers() {
        // Plugin threads register and unregister themselves concurrently, so the size is read
        // under the core's own mutex.
        CMutexLock lock(core.m_ReadMutex);
        return core.m_Readers.size();
    }
};

TEST_F(PluginThreads, PosterChangingOrFreeingItsBufferDoesNotReachTheEntry) {
    for (uint32_t entry : {PLUGIN_ENTRY_READ, PLUGIN_ENTRY_WRITE}) {
        SCOPED_TRACE(entry == PLUGIN_ENTRY_READ ? "Read" : "Write");
        // With the gate closed the entry cannot read its payload until the poster's buffer has
        // been overwritten and freed. With it open, the entry might finish first and the test
        // would prove nothing.
        g_Probe.Reset(false);
        char* buffer = static_cast<char*>(std::malloc(5));
        std::memcpy(buffer, "frame", 5);
        // Saved as an integer because the pointer's value may not be used once the buffer has been
        // freed.
        const auto posted = reinterpret_cast<uintptr_t>(buffer);
        _PIParmsIn in = InEnvelope(entry, buffer, 5, KEY);
        _PIParmsOut out = OutEnvelope(entry);
        ASSERT_NE(PluginThread::Launch(&core, &Entry, &in, &out, count), nullptr);
        // The poster reuses its buffer and envelopes, then frees the buffer.
        std::memset(buffer, 'X', 5);
        std::memset(&in, 0xEE, sizeof in);
        std::free(buffer);
        g_Probe.Open();
        ASSERT_TRUE(count->WaitIdle(30000));
        std::lock_guard<std::mutex> lock(g_Probe.mutex);
        EXPECT_EQ(g_Probe.calls, 1);
        EXPECT_EQ(g_Probe.payload, "frame");
        EXPECT_EQ(g_Probe.length, 5u);
        // The copy was allocated while the poster's buffer was still live, so the two addresses
        // must differ even though the buffer is freed later.
        EXPECT_NE(reinterpret_cast<uintptr_t>(g_Probe.data), posted);
    }
}

TEST_F(PluginThreads, EntryReceivesTheInnerBlocksOfItsOwnEnvelopes) {
    // The payload is null on purpose: a real one would have its pointer replaced by that of the
    // copy, and the whole-envelope memcmp below would fail.
    _PIParmsIn in = InEnvelope(PLUGIN_ENTRY_READ, nullptr, 0, KEY);
    _PIParmsOut out = OutEnvelope(PLUGIN_ENTRY_READ);
    out.parms.read.size = sizeof out.parms.read;
    out.parms.read.version = 1;
    ASSERT_NE(PluginThread::Launch(&core, &Entry, &in, &out, count), nullptr);
    ASSERT_TRUE(count->WaitIdle(30000));
    std::lock_guard<std::mutex> lock(g_Probe.mutex);
    ASSERT_EQ(g_Probe.calls, 1);
    _PIParmsIn seenIn;
    std::memcpy(&seenIn, g_Probe.inEnvelope.data(), sizeof seenIn);
    // In front of the block the entry got stands a whole envelope header.
    EXPECT_EQ(seenIn.size, sizeof(_PIParmsIn));
    EXPECT_EQ(seenIn.entry, uint32_t(PLUGIN_ENTRY_READ));
    EXPECT_EQ(seenIn.parms.read.size, sizeof(_ReadParmsIn));
    EXPECT_EQ(seenIn.parms.read.replyKey, KEY);
    EXPECT_EQ(std::memcmp(&seenIn, &in, sizeof in), 0);
    _PIParmsOut seenOut;
    std::memcpy(&seenOut, g_Probe.outEnvelope.data(), sizeof seenOut);
    EXPECT_EQ(seenOut.size, sizeof(_PIParmsOut));
    EXPECT_EQ(seenOut.entry, uint32_t(PLUGIN_ENTRY_READ));
    EXPECT_EQ(seenOut.parms.read.size, sizeof(_ReadParmsOut));
    // Private copies: the starter's blocks are not where the entry looked.
    EXPECT_NE(g_Probe.in, static_cast<void*>(&in.parms));
}

// A copy depends on the pointer, not on the length. Null with length 10 allocates nothing and
// passes the 10 through unchanged; a non-null pointer with length 0 allocates one byte, so the
// entry still sees a non-null address of its own.
TEST_F(PluginThreads, PayloadCopies) {
    struct Case {
        const char* name;
        uint32_t entry;
        bool withData;
        uint32_t length;
        int allocations;  // made for the thread
        bool privateData; // the entry sees a buffer of its own
    };
    char poster[16] = "0123456789";
    const Case cases[] = {
        {"Read, null payload with a length", PLUGIN_ENTRY_READ, false, 10, 0, false},
        {"Write, null payload with a length", PLUGIN_ENTRY_WRITE, false, 10, 0, false},
        {"Read, empty payload", PLUGIN_ENTRY_READ, true, 0, 1, true},
        {"Write, empty payload", PLUGIN_ENTRY_WRITE, true, 0, 1, true},
        {"Read, ten bytes", PLUGIN_ENTRY_READ, true, 10, 1, true},
        {"IOCTL copies nothing", PLUGIN_ENTRY_IOCTL, true, 10, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Probe.Reset(true);
        // The fixture lives for the whole table, so the counters restart for each case. The
        // previous thread has ended by then, so no late Free can slip in.
        os.allocations = 0;
        os.frees = 0;
        _PIParmsIn in = InEnvelope(c.entry, c.withData ? poster : nullptr, c.length);
        _PIParmsOut out = OutEnvelope(c.entry);
        ASSERT_NE(PluginThread::Launch(&core, &Entry, &in, &out, count), nullptr);
        ASSERT_TRUE(count->WaitIdle(30000));
        EXPECT_EQ(os.allocations.load(), c.allocations);
        EXPECT_EQ(os.frees.load(), c.allocations);
        std::lock_guard<std::mutex> lock(g_Probe.mutex);
        EXPECT_EQ(g_Probe.calls, 1);
        // Entry records no data or length for an IOCTL, which leaves only the call and the
        // allocation counts to check.
        if (c.entry == PLUGIN_ENTRY_IOCTL)
            continue;
        EXPECT_EQ(g_Probe.length, c.length);
        if (c.privateData) {
            EXPECT_NE(g_Probe.data, nullptr);
            EXPECT_NE(g_Probe.data, static_cast<void*>(poster));
            EXPECT_EQ(g_Probe.payload, std::string(poster, c.length));
        } else {
            EXPECT_EQ(g_Probe.data, nullptr);
        }
    }
}

TEST_F(PluginThreads, PayloadThatCannotBeCopiedStartsNothing) {
    os.failAllocation = true;
    char poster[4] = "abc";
    for (uint32_t entry : {PLUGIN_ENTRY_READ, PLUGIN_ENTRY_WRITE}) {
        _PIParmsIn in = InEnvelope(entry, poster, 3, KEY);
        _PIParmsOut out = OutEnvelope(entry);
        EXPECT_EQ(PluginThread::Launch(&core, &Entry, &in, &out, count), nullptr);
        // The constructor enters the count even when the copy fails; Launch then deletes the
        // object, whose destructor leaves it again.
        EXPECT_EQ(count->Count(), 0);
        // Built directly, it says so, holds no pointer to the poster's
        // buffer, and would not call its entry point.
        auto* thread = new PluginThread(&core, &Entry, &in, &out, count);
        // These checks come before start, because the running thread deletes itself and the
        // pointer must not be followed afterwards.
        EXPECT_FALSE(thread->HasPayloadCopy());
        EXPECT_EQ(count->Count(), 1);
        thread->start();
        ASSERT_TRUE(count->WaitIdle(30000));
    }
    // Two kinds of entry, each tried once through Launch and once directly, make 2 x 2 = 4 refused
    // attempts. Nothing was obtained, so nothing is freed.
    EXPECT_EQ(os.allocations.load(), 4);
    EXPECT_EQ(os.frees.load(), 0);
    EXPECT_EQ(g_Probe.Calls(), 0);
    EXPECT_EQ(Readers(), 0u);
}

// Launch asks for permission only after constructing the object, so the payload copy already
// exists when the refusal comes. Deleting the unstarted thread has to free it.
TEST_F(PluginThreads, ThreadThatCannotStartFreesItsCopyAndRunsNothing) {
    os.refuseThreads = true;
    char poster[4] = "abc";
    for (uint32_t entry : {PLUGIN_ENTRY_READ, PLUGIN_ENTRY_WRITE, PLUGIN_ENTRY_IOCTL}) {
        _PIParmsIn in = InEnvelope(entry, poster, 3, KEY);
        _PIParmsOut out = OutEnvelope(entry);
        EXPECT_EQ(PluginThread::Launch(&core, &Entry, &in, &out, count), nullptr);
        EXPECT_EQ(count->Count(), 0);
    }
    // Read and Write make one copy each; the IOCTL makes none.
    EXPECT_EQ(os.allocations.load(), 2);
    EXPECT_EQ(os.frees.load(), 2);
    EXPECT_EQ(g_Probe.Calls(), 0);
    EXPECT_EQ(Readers(), 0u);
}

// The null check comes before any object is built, so the count is not even entered for a moment.
TEST_F(PluginThreads, NullEntryPointStartsNothing) {
    _PIParmsIn in = InEnvelope(PLUGIN_ENTRY_READ, nullptr, 0, KEY);
    _PIParmsOut out = OutEnvelope(PLUGIN_ENTRY_READ);
    EXPECT_EQ(PluginThread::Launch(&core, nullptr, &in, &out, count), nullptr);
    EXPECT_EQ(count->Count(), 0);
}

TEST_F(PluginThreads, ReadIsRegisteredOnlyDuringTheCall) {
    struct Case {
        uint32_t key;
        int replyInside;
    };
    for (Case c : {Case{KEY, EVR_OK}, Case{0, EVR_REFUSED}}) {
        SCOPED_TRACE(c.key);
        g_Probe.Reset(false);
        _PIParmsIn in = InEnvelope(PLUGIN_ENTRY_READ, nullptr, 0, c.key);
        _PIParmsOut out = OutEnvelope(PLUGIN_ENTRY_READ);
        ASSERT_NE(PluginThread::Launch(&core, &Entry, &in, &out, count), nullptr);
        // The closed gate holds the thread inside its Read, so a registration stays visible until
        // Open. For key 0 the expected size is 0, which may already be true before the thread has
        // run.
        EXPECT_TRUE(vdztest::WaitUntil([&] { return Readers() == (c.key ? 1u : 0u); }));
        g_Probe.Open();
        ASSERT_TRUE(count->WaitIdle(30000));
        EXPECT_EQ(Readers(), 0u);
        std::lock_guard<std::mutex> lock(g_Probe.mutex);
        EXPECT_EQ(g_Probe.replyResult, c.replyInside);
    }
}

// Records, while the thread object is being deleted, what has already
// happened and what has not.
class ObservedThread : public PluginThread {
public:
    // The base is initialised before the members, so it must receive a copy of count; only the
    // member may take the moved-from parameter. The two atomics belong to the test and have to
    // outlive the thread.
    ObservedThread(dvrcore* core, _PIParmsIn* in, _PIParmsOut* out,
                   std::shared_ptr<CThreadCount> count, std::atomic<int>* countAtDeletion,
                   std::atomic<int>* readersAtDeletion)
        : PluginThread(core, &Entry, in, out, count), m_pCore(core), m_pCount(std::move(count)),
          m_pCountAtDeletion(countAtDeletion), m_pReadersAtDeletion(readersAtDeletion) {}
    // Runs before the base destructor, which is where the count is left. At this point cleanup is
    // over but the thread must still be counted.
    ~ObservedThread() override {
        CMutexLock lock(m_pCore->m_ReadMutex);
        *m_pReadersAtDeletion = static_cast<int>(m_pCore->m_Readers.size());
        *m_pCountAtDeletion = m_pCount->Count();
    }

private:
    dvrcore* m_pCore;
    std::shared_ptr<CThreadCount> m_pCount;
    std::atomic<int>* m_pCountAtDeletion;
    std::atomic<int>* m_pReadersAtDeletion;
};

TEST_F(PluginThreads, DeletesItselfAndLeavesTheCountLast) {
    // Starting at -1 tells a destructor that never ran apart from one that saw 0.
    std::atomic<int> countAtDeletion{-1}, readersAtDeletion{-1};
    char poster[4] = "abc";
    _PIParmsIn in = InEnvelope(PLUGIN_ENTRY_READ, poster, 3, KEY);
    _PIParmsOut out = OutEnvelope(PLUGIN_ENTRY_READ);
    auto* thread =
        new ObservedThread(&core, &in, &out, count, &countAtDeletion, &readersAtDeletion);
    EXPECT_EQ(count->Count(), 1) << "entered at construction";
    thread->start();
    ASSERT_TRUE(count->WaitIdle(30000));
    // The object was being deleted, after cleanup, while still counted.
    EXPECT_EQ(countAtDeletion.load(), 1);
    EXPECT_EQ(readersAtDeletion.load(), 0);
    EXPECT_EQ(g_Probe.Calls(), 1);
}

std::atomic<size_t> g_StackSize{0};

// Asks the running thread for its actual stack size rather than trusting the requested one. If the
// query fails the size stays 0, and the lower bound in the test fails.
int StackEntry(void*, void*) {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
    }
    g_StackSize = size;
    return 0;
}

// Every plugin thread gets the stack the setting names, whatever entry it
// runs, rather than the process's default of several MiB.
TEST_F(PluginThreads, StackIsTheSettingsSize) {
    EXPECT_EQ(core.PluginStackKiB(), kDefaultPluginStackKiB);
    for (size_t kib : {kMinPluginStackKiB, kDefaultPluginStackKiB, size_t{1024}})
        for (uint32_t entry : {PLUGIN_ENTRY_READ, PLUGIN_ENTRY_WRITE, PLUGIN_ENTRY_IOCTL}) {
            core.SetPluginStackKiB(kib);
            // Cleared so that a size left by the previous round cannot satisfy this one.
            g_StackSize = 0;
            _PIParmsIn in = InEnvelope(entry, nullptr, 0, 0);
            _PIParmsOut out = OutEnvelope(entry);
            ASSERT_NE(PluginThread::Launch(&core, &StackEntry, &in, &out, count), nullptr);
            ASSERT_TRUE(count->WaitIdle(30000));
            // ThreadSanitizer adds room of its own to every stack it starts.
            EXPECT_GE(g_StackSize.load(), kib * 1024) << kib << " KiB, entry " << entry;
            // Allows less than 1 MiB of extra room: for a setting of 1024 KiB, sizes from 1 MiB up
            // to just under 2 MiB pass.
            EXPECT_LT(g_StackSize.load(), kib * 1024 + (1u << 20))
                << kib << " KiB, entry " << entry;
        }
}

// Pointers to members let one body drive all three starter, stopper, entry point and slot
// combinations. The expected envelopes are written out by hand, so a changed field in a starter
// shows up here.
TEST_F(PluginThreads, StartersBuildTheirBlocksAndSlotOperationsForget) {
    struct Case {
        const char* name;
        uint32_t entry;
        int (dvrcore::*start)(PLUGININFO&);
        int (dvrcore::*stop)(PLUGININFO&);
        PluginEntryFn PLUGININFO::*fn;
        PluginThread* PLUGININFO::*slot;
    };
    const Case cases[] = {
        {"worker", PLUGIN_ENTRY_IOCTL, &dvrcore::ProvideWorkerThread, &dvrcore::DeleteWorkerThread,
         &PLUGININFO::ioctl, &PLUGININFO::workerThread},
        {"asynchronous reader", PLUGIN_ENTRY_READ, &dvrcore::StartAsyncReader,
         &dvrcore::StopAsyncReader, &PLUGININFO::read, &PLUGININFO::asyncReader},
        {"asynchronous writer", PLUGIN_ENTRY_WRITE, &dvrcore::StartAsyncWriter,
         &dvrcore::StopAsyncWriter, &PLUGININFO::write, &PLUGININFO::asyncWriter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Key 0, null data and length 0 match what the starters send: they set no payload and no
        // reply key.
        _PIParmsIn in = InEnvelope(c.entry, nullptr, 0);
        _PIParmsOut out = OutEnvelope(c.entry);
        if (c.entry == PLUGIN_ENTRY_IOCTL) {
            in.parms.ioctl.code = IOCTL_CODE_WORKER;
            in.parms.ioctl.argSize = 8;
            in.parms.ioctl.argVersion = 1;
            out.parms.ioctl = {sizeof(_IOCTLParmsOut), 1, IOCTL_CODE_WORKER, 0, 0, 8, 1};
        } else if (c.entry == PLUGIN_ENTRY_READ) {
            out.parms.read.size = sizeof(_ReadParmsOut);
            out.parms.read.version = 1;
        } else {
            out.parms.write.size = sizeof(_WriteParmsOut);
            out.parms.write.version = 1;
        }

        // Without its entry point nothing starts.
        PLUGININFO missing;
        missing.threads = count;
        // The starter returns 1 here as well, so the result does not tell whether a thread exists;
        // only the slot does.
        EXPECT_EQ((core.*c.start)(missing), 1);
        EXPECT_EQ(missing.*c.slot, nullptr);
        EXPECT_EQ(count->Count(), 0);

        g_Probe.Reset(true);
        PLUGININFO plugin;
        plugin.*c.fn = &Entry;
        plugin.threads = count;
        EXPECT_EQ((core.*c.start)(plugin), 1);
        // The thread may already have ended and deleted itself, so the slot is only compared with
        // null and never followed.
        EXPECT_NE(plugin.*c.slot, nullptr);
        ASSERT_TRUE(count->WaitIdle(30000));
        {
            std::lock_guard<std::mutex> lock(g_Probe.mutex);
            ASSERT_EQ(g_Probe.calls, 1);
            // Compares every byte, padding included, so it relies on the starter's blocks being
            // zero-filled just as InEnvelope's are.
            EXPECT_EQ(std::memcmp(g_Probe.inEnvelope.data(), &in, sizeof in), 0);
            // The entry wrote its first 8 bytes; the rest is as built.
            _PIParmsOut seen;
            std::memcpy(&seen, g_Probe.outEnvelope.data(), sizeof seen);
            std::memset(&seen.parms, 0, 8);
            std::memset(&out.parms, 0, 8);
            EXPECT_EQ(std::memcmp(&seen, &out, sizeof out), 0);
            if (c.entry == PLUGIN_ENTRY_READ) {
                EXPECT_EQ(g_Probe.replyResult, EVR_REFUSED) << "the reader is not registered";
            }
        }
        // The slot is only forgotten; the thread has long ended.
        EXPECT_EQ((core.*c.stop)(plugin), 1);
        EXPECT_EQ(plugin.*c.slot, nullptr);
        // Stopping an already empty slot must succeed too.
        EXPECT_EQ((core.*c.stop)(plugin), 1);
    }
}

} // namespace
