// Loaded into a program under test with LD_PRELOAD: stands in for the
// program being killed, or its disk being full, at a chosen step of a file
// write, without any hook in the program itself. Only calls on paths that
// hold the text of ZOR_FAULT_PATHS count:
//   ZOR_FAULT_LOG=file    each counted rename and fsync is appended to file as
//                         "<n> rename <new path>" or "<n> fsync <path>";
//   ZOR_FAULT_KILL_AT=n   the process kills itself with SIGKILL just before
//                         the n-th counted rename or fsync (1 is the first);
//   ZOR_FAULT_ENOSPC=1    writes to such files fail with ENOSPC.
// The calls of the program and of its libraries through the C library's
// rename, fsync and write are seen; nothing else is changed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char* g_paths;
static const char* g_log;
static long g_kill_at;
static int g_enospc;
static long g_count;

__attribute__((constructor)) static void fault_shim_init(void) {
  g_paths = getenv("ZOR_FAULT_PATHS");
  if (g_paths && !*g_paths) g_paths = NULL;
  g_log = getenv("ZOR_FAULT_LOG");
  const char* at = getenv("ZOR_FAULT_KILL_AT");
  g_kill_at = at ? strtol(at, NULL, 10) : 0;
  const char* full = getenv("ZOR_FAULT_ENOSPC");
  g_enospc = full && strcmp(full, "1") == 0;
}

static int counted(const char* path) { return g_paths && path && strstr(path, g_paths) != NULL; }

// The path of an open descriptor ("" when it has none).
static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

static void step(const char* what, const char* path) {
  long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
  if (g_log) {
    char line[4200];
    int len = snprintf(line, sizeof line, "%ld %s %s\n", n, what, path);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, g_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (len > 0) (void)syscall(SYS_write, fd, line, (size_t)(len < (int)sizeof line ? len : (int)sizeof line - 1));
      (void)syscall(SYS_close, fd);
    }
  }
  if (n == g_kill_at) kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (counted(to)) step("rename", to);
  return real(from, to);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (g_paths) {
    char path[4096];
    fd_path(fd, path, sizeof path);
    if (counted(path)) step("fsync", path);
  }
  return real(fd);
}

ssize_t write(int fd, const void* buf, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (g_enospc && g_paths) {
    char path[4096];
    fd_path(fd, path, sizeof path);
    if (counted(path)) {
      errno = ENOSPC;
      return -1;
    }
  }
  return real(fd, buf, count);
}
