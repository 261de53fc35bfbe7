// CGrowingFile: a recorded range's file while it is written, sent as far
// as it is final. Its size is known from the start. The cache's thread
// moves it on (Advance) and ends it (Fail, or Advance to its size); an
// HTTP thread that has sent all that is final has its connection
// suspended through `suspend` until more is, and resumed through
// `resume` - both under the file's lock, so no wake is lost.
#pragma once

#include "vudezova-mutex.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ox::live {

class CGrowingFile {
public:
    using ConnectionFn = std::function<void(void* connection)>;
    CGrowingFile(std::string path, uint64_t size, int64_t startUs, ConnectionFn suspend,
                 ConnectionFn resume)
        : m_Path(std::move(path)), m_Size(size), m_StartUs(startUs), m_Suspend(std::move(suspend)),
          m_Resume(std::move(resume)) {}
    CGrowingFile(const CGrowingFile&) = delete;
    CGrowingFile& operator=(const CGrowingFile&) = delete;

    const std::string& Path() const { return m_Path; }
    uint64_t Size() const { return m_Size; }
    int64_t StartUs() const { return m_StartUs; }

    // The cache's thread: the first `bytes` are final; or it never will be.
    void Advance(uint64_t bytes);
    void Fail();

    // HTTP threads: the bytes from `offset` on that may be sent now; 0 when
    // none (the connection is then suspended until there are), -1 when
    // the file failed or `offset` is past its end.
    int64_t Available(uint64_t offset, void* connection);

private:
    void WakeAll() REQUIRES(m_Mutex);

    const std::string m_Path;
    const uint64_t m_Size;
    const int64_t m_StartUs;
    const ConnectionFn m_Suspend, m_Resume;

    CMutex m_Mutex;
    uint64_t m_Final GUARDED_BY(m_Mutex) = 0;
    bool m_bFailed GUARDED_BY(m_Mutex) = false;
    std::vector<void*> m_Waiters GUARDED_BY(m_Mutex);
};

} // namespace ox::live
