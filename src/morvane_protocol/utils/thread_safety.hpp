// Clang's thread-safety annotations, and a mutex and scoped lock that carry them, so that the compiler
// checks which lock guards which field (clang++ -Wthread-safety). With other compilers the macros are
// empty and the types are a plain std::mutex and std::unique_lock.
//
//     utils::Mutex mutex_;
//     int count_ MORVANE_GUARDED_BY(mutex_);
//     void bump() MORVANE_EXCLUDES(mutex_) { utils::MutexLock held(mutex_); ++count_; }
//     void bump_locked() MORVANE_REQUIRES(mutex_) { ++count_; }
//
// A condition wait goes through the held lock's unique_lock, in an explicit loop (the analysis does not
// see into a predicate lambda):
//
//     utils::MutexLock held(mutex_);
//     while (count_ == 0) changed_.wait(held.unique());
//
// A template that takes a caller's Mutex and runs a caller's function under it (glue::wait_until and its
// condition) calls that function through call_held(); the function states the lock it reads under with
// MORVANE_REQUIRES, which the analysis checks in its body, and the template states that its caller must not
// hold the lock (MORVANE_EXCLUDES):
//
//     glue::wait_until(mutex_, changed_, [&]() MORVANE_REQUIRES(mutex_) { return count_ > 0; }, deadline);
#pragma once

#include <mutex>
#include <utility>

#if defined(__clang__)
#define MORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MORVANE_THREAD_ANNOTATION(x)
#endif

#define MORVANE_CAPABILITY(x) MORVANE_THREAD_ANNOTATION(capability(x))
#define MORVANE_SCOPED_CAPABILITY MORVANE_THREAD_ANNOTATION(scoped_lockable)
#define MORVANE_GUARDED_BY(x) MORVANE_THREAD_ANNOTATION(guarded_by(x))
#define MORVANE_PT_GUARDED_BY(x) MORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define MORVANE_ACQUIRED_BEFORE(...) MORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define MORVANE_ACQUIRED_AFTER(...) MORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define MORVANE_REQUIRES(...) MORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MORVANE_ACQUIRE(...) MORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MORVANE_RELEASE(...) MORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MORVANE_TRY_ACQUIRE(...) MORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define MORVANE_EXCLUDES(...) MORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define MORVANE_RETURN_CAPABILITY(x) MORVANE_THREAD_ANNOTATION(lock_returned(x))
#define MORVANE_NO_THREAD_SAFETY_ANALYSIS MORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace morvane_protocol::utils {

// A std::mutex that the analysis knows as a capability.
class MORVANE_CAPABILITY("mutex") Mutex {
public:
    void lock() MORVANE_ACQUIRE() { mutex_.lock(); }
    void unlock() MORVANE_RELEASE() { mutex_.unlock(); }
    bool try_lock() MORVANE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // The std::mutex itself, for code that must hand it to a library (a std::unique_lock, a condition).
    std::mutex &native() MORVANE_RETURN_CAPABILITY(this) { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for a scope. unique() is the std::unique_lock behind it, for condition waits (which
// release and retake the mutex inside the scope; the analysis takes the lock as held throughout).
class MORVANE_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) MORVANE_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() MORVANE_RELEASE() {}
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    std::unique_lock<std::mutex> &unique() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Calls `f`, a function that a template runs under a lock it took itself (the lock the function names in its
// MORVANE_REQUIRES). The analysis cannot tie the template's parameter to that name, so the call is not checked
// here; the function's body is, against the lock it names.
template <typename F> decltype(auto) call_held(F &&f) MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    return std::forward<F>(f)();
}

} // namespace morvane_protocol::utils
