// The systems under test, behind one interface, and the figures of one run.
// Everything here runs on the program's main thread; each system owns the
// producer and consumer threads it needs.
#pragma once

#include "benchshared.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class CSystem {
public:
    virtual ~CSystem() = default;
    virtual std::string Name() const = 0;
    // Brings up producers and consumers for the workload's counts; they wait
    // for the run to begin (CRunShared::AwaitRun). Not measured.
    virtual void Open(const CWorkload& work) = 0;
    // Reply workload: asks for one batch of replies (the run has begun).
    virtual void Request() {}
    // Ends every thread of the system.
    virtual void Close() = 0;
};

std::unique_ptr<CSystem> MakeOurBus(const std::string& pluginDir);
std::unique_ptr<CSystem> MakeZmq(bool zeroCopy);
std::unique_ptr<CSystem> MakeBaseline();

// Threads running the producer loop for a peer; post is called on them.
// Each thread may first run a hand-shake (ready) before it waits for runs.
template <class Post, class Ready>
void StartProducers(std::vector<std::thread>& threads, int count, Post post, Ready ready) {
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([i, post, ready] {
            CRunShared& s = *VdzBenchShared();
            std::vector<char> buffer(kMaxPayload, 'p');
            ready(i);
            uint64_t seen = s.Enter();
            while (s.AwaitRun(seen)) {
                if (i >= s.work.producers)
                    continue;
                Produce(s, i, buffer.data(),
                        [&](const char* b, uint32_t n, uint64_t stamp) { post(i, b, n, stamp); });
                s.producersDone.fetch_add(1);
            }
        });
    }
}

// A peer carries a stamp in at least kStampBytes.
inline uint32_t PeerBytes(uint32_t bytes) { return bytes < kStampBytes ? kStampBytes : bytes; }

inline uint64_t StampOf(const void* data) {
    uint64_t stamp;
    std::memcpy(&stamp, data, sizeof stamp);
    return stamp;
}

} // namespace bench
