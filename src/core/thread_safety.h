// Clang's thread-safety attributes, so that the compiler checks which lock
// guards what. Other compilers see nothing.
#ifndef TARVEX_SRC_CORE_THREAD_SAFETY_H
#define TARVEX_SRC_CORE_THREAD_SAFETY_H

#if defined(__clang__)
#define TARVEX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARVEX_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks.
#define TARVEX_CAPABILITY(name) TARVEX_THREAD_ATTRIBUTE(capability(name))
// A guard that holds a lock from its construction to its destruction.
#define TARVEX_SCOPED_CAPABILITY TARVEX_THREAD_ATTRIBUTE(scoped_lockable)
// Data that may be touched only with the lock held.
#define TARVEX_GUARDED_BY(lock) TARVEX_THREAD_ATTRIBUTE(guarded_by(lock))
// A function that the caller must call with the locks held.
#define TARVEX_REQUIRES(...) TARVEX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function that the caller must call without the locks held.
#define TARVEX_EXCLUDES(...) TARVEX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns with them held.
#define TARVEX_ACQUIRE(...) TARVEX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// A function that releases locks held on entry (none named: the guard's own).
#define TARVEX_RELEASE(...) TARVEX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// Lock implementations, whose bodies the analysis cannot follow.
#define TARVEX_NO_THREAD_SAFETY_ANALYSIS TARVEX_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif
