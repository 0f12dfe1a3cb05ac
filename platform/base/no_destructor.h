#pragma once
// NoDestructor<T>: an object that is built once and never destroyed, for
// process-wide state that threads may still use while the process exits
// (after main returns, static destructors run while a detached thread may
// still log, reconnect or read a setting).
//
//   State& S() {
//     static base::NoDestructor<State> state;  // built on first use, thread-safe
//     return *state;
//   }
//
//   const std::string& Root() {
//     static const base::NoDestructor<std::string> root(ReadRoot());
//     return *root;
//   }
//
// The object lives in the wrapper's own storage: no heap allocation, and no
// destructor registered at exit. Use it only as a static or a global.
#include <new>
#include <utility>

namespace base {

template <typename T>
class NoDestructor {
 public:
  // Builds the object from args, as T(args...) would.
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base
