// The C11 thread calls of a ThreadSanitizer build. glibc's thrd_create and
// thrd_join reach its pthread code inside libc, past the sanitizer's
// interceptors (g++ 12's has none for them): a thread started so is unknown
// to the sanitizer, which crashes at the thread's first allocation, and a
// join is no synchronisation to it. The message-bus client starts and joins
// its threads so. Defined in the program, these take the place of libc's for
// every library and go through pthread_create and pthread_join, which the
// sanitizer follows.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>

struct start {
  thrd_start_t func;
  void* arg;
};

static void* run(void* p) {
  struct start s = *(struct start*)p;
  free(p);
  return (void*)(intptr_t)s.func(s.arg);
}

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  struct start* s = malloc(sizeof *s);
  if (!s) return thrd_nomem;
  s->func = func;
  s->arg = arg;
  int rc = pthread_create(thr, NULL, run, s);
  if (rc == 0) return thrd_success;
  free(s);
  return rc == EAGAIN ? thrd_nomem : thrd_error;
}

int thrd_join(thrd_t thr, int* res) {
  void* value;
  if (pthread_join(thr, &value) != 0) return thrd_error;
  if (res) *res = (int)(intptr_t)value;
  return thrd_success;
}
