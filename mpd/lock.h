// A mutex that clang's thread-safety analysis knows as a capability, so that state
// declared GUARDED_BY it, and a function declared REQUIRES it, fail the build
// (-Werror=thread-safety) where the lock is not held. The attributes are clang's; other
// compilers (g++, mingw's g++) have no such analysis and see none of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LIRVO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LIRVO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) LIRVO_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY LIRVO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(lock) LIRVO_THREAD_ATTRIBUTE(guarded_by(lock))
#define PT_GUARDED_BY(lock) LIRVO_THREAD_ATTRIBUTE(pt_guarded_by(lock))
#define REQUIRES(...) LIRVO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LIRVO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LIRVO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LIRVO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LIRVO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

// std::mutex, which the standard library does not annotate.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For a check that the lock is free (the model fuzzer's): taken only when it is.
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Waits on `condition` until `done` holds or `timeout` has passed, and says whether it
  // holds. The lock is given up while it waits and held again for each call of `done`
  // and on return. (Not std::condition_variable_any, which waits on any lock: it makes
  // a shared_ptr, whose type tag g++ emits as a unique symbol, and a library with one
  // is never unmapped, so the plug-in's unload would run no destructor.)
  template <class Rep, class Period, class Predicate>
  bool WaitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout, Predicate done)
      REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    const bool result = condition.wait_for(held, timeout, done);
    // Still held, and the caller's to give up.
    held.release();
    return result;
  }

 private:
  std::mutex mutex_;
};

// `std::lock_guard guard(connectionLock);` is how the plug-in and its tests take the
// lock; this specialisation is that guard with the attributes the standard library's
// lacks, so that every such hold is seen by the analysis as the scope it is.
template <>
class SCOPED_CAPABILITY std::lock_guard<Mutex> {
 public:
  using mutex_type = Mutex;

  explicit lock_guard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~lock_guard() RELEASE() { mutex_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  Mutex& mutex_;
};
