// Thread creation for the core's thread layer (threads/pt.h): the one place
// that asks the system for a thread. Called on whatever thread starts one.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace ox {

// Creates a thread running body(arg): detached, or joinable through handle;
// with a stack of at least stackBytes rounded up to whole pages, or the
// system's default when 0. pthread_create's result: 0, or the error.
int CreateThread(pthread_t* handle, bool detached, size_t stackBytes, void* (*body)(void*),
                 void* arg);

// Threads of this process now (/proc/self/status), or -1 when unreadable.
int ThreadsInProcess();

} // namespace ox
