#pragma once
// Lock annotations that clang checks (-Wthread-safety, on in every clang
// build) and g++ ignores, and a mutex that carries them: libstdc++'s
// std::mutex and std::lock_guard are not annotated, so members guarded by one
// cannot be checked.
//
//   struct Queue {
//     base::Mutex mu;
//     std::vector<Item> items ZOR_GUARDED_BY(mu);
//     void Push(Item i) ZOR_EXCLUDES(mu) {
//       base::MutexLock lock(mu);
//       items.push_back(std::move(i));
//     }
//     void DropLocked() ZOR_REQUIRES(mu) { items.clear(); }
//   };
//
// A condition variable waits on base::Mutex through
// std::condition_variable_any (it locks and unlocks the mutex itself).
#include <mutex>

#if defined(__clang__)
#define ZOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZOR_THREAD_ANNOTATION(x)
#endif

#define ZOR_CAPABILITY(x) ZOR_THREAD_ANNOTATION(capability(x))
#define ZOR_SCOPED_CAPABILITY ZOR_THREAD_ANNOTATION(scoped_lockable)
#define ZOR_GUARDED_BY(x) ZOR_THREAD_ANNOTATION(guarded_by(x))
#define ZOR_PT_GUARDED_BY(x) ZOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZOR_REQUIRES(...) ZOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZOR_EXCLUDES(...) ZOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZOR_ACQUIRE(...) ZOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZOR_RELEASE(...) ZOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZOR_TRY_ACQUIRE(...) ZOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For a function whose locking the analysis cannot follow; say why beside it.
#define ZOR_NO_THREAD_SAFETY_ANALYSIS ZOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// std::mutex with the annotations; BasicLockable and Lockable, so that
// std::condition_variable_any and std::unique_lock take it too.
class ZOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZOR_ACQUIRE() { mu_.lock(); }
  void unlock() ZOR_RELEASE() { mu_.unlock(); }
  bool try_lock() ZOR_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class ZOR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZOR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ZOR_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A MutexLock that may let go of the mutex before its scope ends and take it
// again (as std::unique_lock's unlock and lock, which are not annotated).
class ZOR_SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex& mu) ZOR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~ReleasableMutexLock() ZOR_RELEASE() {
    if (held_) mu_.unlock();
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

  void Unlock() ZOR_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ZOR_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace base
