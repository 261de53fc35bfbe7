// The bus test harness: test plugin entry points and the call recorder.
#include "busharness.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "testsupport.h"

namespace bustest {

Slot g_Slots[kSlots];

namespace {

std::mutex g_CallsMutex;
std::vector<Call>* g_pCalls = new std::vector<Call>; // guarded by g_CallsMutex

void Record(Call call) {
    std::lock_guard<std::mutex> lock(g_CallsMutex);
    g_pCalls->push_back(std::move(call));
}

void Finish(int slot, const Call& call) {
    if (g_Slots[slot].onCall)
        g_Slots[slot].onCall(call);
}

std::string Bytes(const void* data, uint32_t length) {
    return data ? std::string(static_cast<const char*>(data), length) : std::string();
}

template <int N> int IoctlEntry(void* in, void* out) {
    auto* i = static_cast<_IOCTLParmsIn*>(in);
    auto* o = static_cast<_IOCTLParmsOut*>(out);
    Call call;
    call.slot = N;
    call.plugin = g_Slots[N].id;
    call.route = static_cast<int>(i->code);
    call.ioctlIn = *i;
    call.ioctlOut = *o;
    call.length = i->length;
    call.data = i->data;
    call.bytes = Bytes(i->data, i->length);
    Record(call);
    if (g_Slots[N].keep)
        o->keep = 1;
    Finish(N, call);
    return 0;
}

template <int N> int WriteEntry(void* in, void* out) {
    auto* i = static_cast<_WriteParmsIn*>(in);
    auto* o = static_cast<_WriteParmsOut*>(out);
    Call call;
    call.slot = N;
    call.plugin = g_Slots[N].id;
    call.route = kWrite;
    call.writeIn = *i;
    call.writeOut = *o;
    call.length = i->event.length;
    call.data = i->event.data;
    call.sourceId = i->event.sourceId;
    call.classes = i->event.classes;
    call.type = i->event.type;
    call.replyKey = i->event.replyKey;
    call.bytes = Bytes(i->event.data, i->event.length);
    Record(call);
    if (g_Slots[N].keep)
        o->keep = 1;
    Finish(N, call);
    return 0;
}

template <int N> int ReadEntry(void* in, void*) {
    auto* i = static_cast<_ReadParmsIn*>(in);
    Call call;
    call.slot = N;
    call.plugin = g_Slots[N].id;
    call.route = kRead;
    call.readIn = *i;
    call.length = i->length;
    call.data = i->data;
    call.replyKey = i->replyKey;
    call.bytes = Bytes(i->data, i->length);
    Record(call);
    Finish(N, call);
    return 0;
}

struct Entries {
    PluginEntryFn ioctl, write, read;
};
template <size_t... N> std::array<Entries, kSlots> MakeEntries(std::index_sequence<N...>) {
    return {Entries{&IoctlEntry<N>, &WriteEntry<N>, &ReadEntry<N>}...};
}
const std::array<Entries, kSlots> g_Entries = MakeEntries(std::make_index_sequence<kSlots>{});

} // namespace

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(g_CallsMutex);
    return *g_pCalls;
}

std::vector<Call> CallsOf(int slot) {
    std::vector<Call> out;
    for (auto& call : Calls())
        if (call.slot == slot)
            out.push_back(call);
    return out;
}

size_t CallCount() {
    std::lock_guard<std::mutex> lock(g_CallsMutex);
    return g_pCalls->size();
}

void ResetCalls() {
    std::lock_guard<std::mutex> lock(g_CallsMutex);
    g_pCalls->clear();
}

PLUGININFO MakePlugin(int slot, const PluginSpec& spec) {
    PLUGININFO info;
    info.library = reinterpret_cast<wxDynamicLibrary*>(1);
    if (spec.hasIoctl)
        info.ioctl = g_Entries[slot].ioctl;
    if (spec.hasWrite)
        info.write = g_Entries[slot].write;
    if (spec.hasRead)
        info.read = g_Entries[slot].read;
    info.loadOut.size = sizeof info.loadOut;
    info.loadOut.version = 1;
    info.loadOut.id = spec.id;
    std::memcpy(info.loadOut.masks, spec.masks, sizeof spec.masks);
    info.loadOut.wantsWriteEvents = spec.wantsWrite;
    info.loadOut.wantsAsyncReader = spec.wantsReader;
    info.fileName = "slot" + std::to_string(slot) + ".so";
    g_Slots[slot].id = spec.id;
    return info;
}

bool TriggerFires(pt::trigger* trigger, bool expected) {
    std::atomic<bool> fired{false};
    std::thread waiter([&] {
        trigger->wait();
        fired = true;
    });
    if (expected)
        vdztest::WaitUntil([&] { return fired.load(); });
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool result = fired.load();
    if (!result)
        trigger->post();
    waiter.join();
    return result;
}

BusTest::BusTest() : core(wxFileName("/tmp/x/vuDezova")) {
    core.m_pTrigger = new pt::trigger(true, false);
    ResetCalls();
    ClearWatch();
    for (auto& slot : g_Slots) {
        slot.id = 0;
        slot.keep = false;
        slot.onCall = nullptr;
    }
}

BusTest::~BusTest() {
    core.CleanupEventHandler();
    core.m_Plugins.clear();
    core.Stop();
    for (auto& slot : g_Slots)
        slot.onCall = nullptr;
}

void BusTest::Add(int slot, const PluginSpec& spec) {
    core.m_Plugins.push_back(MakePlugin(slot, spec));
}

size_t BusTest::Queued() {
    CMutexLock lock(core.m_QueueMutex);
    return core.m_Events.size();
}

} // namespace bustest
