// Clang's thread-safety attributes, empty for other compilers. The
// thread-safety build (VDZ_THREAD_SAFETY) checks them with -Wthread-safety
// -Werror: a member marked GUARDED_BY(m) is touched only with m held, and a
// function marked REQUIRES(m) is called only with m held.
#pragma once

#if defined(__clang__)
#define VDZ_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VDZ_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x)             VDZ_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY         VDZ_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x)             VDZ_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x)          VDZ_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...)      VDZ_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...)       VDZ_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...)             VDZ_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...)              VDZ_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...)              VDZ_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...)             VDZ_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x)      VDZ_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x)      VDZ_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VDZ_THREAD_ATTRIBUTE(no_thread_safety_analysis)
