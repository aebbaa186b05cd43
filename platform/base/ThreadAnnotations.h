#pragma once

// Clang's thread-safety analysis: which mutex guards a member, which lock a function needs.
// A clang build with -Wthread-safety checks them; other compilers see nothing. std::mutex
// carries no such attributes in libstdc++, so guarded members use kavlo::Mutex (Mutex.h).

#if defined(__clang__)
#define KAVLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVLO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAVLO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVLO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAVLO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KAVLO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KAVLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KAVLO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KAVLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KAVLO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KAVLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KAVLO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KAVLO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KAVLO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KAVLO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KAVLO_THREAD_ANNOTATION(no_thread_safety_analysis)
