/* Fault injection for whole-command tests, loaded into the program with
 * LD_PRELOAD. Every call not named below goes to the C library unchanged.
 *
 * - KOLVEX_FAULT_FSYNC_DIRECTORY: fsync(2) of that directory (fully resolved)
 *   fails with EIO, as on a disk that reports a write error.
 * - KOLVEX_FAULT_SYNC_FILE with KOLVEX_FAULT_SYNC_AFTER_DIRECTORY: once that
 *   directory has been flushed with fsync(2), the next fsync(2) or fdatasync(2)
 *   of that file (fully resolved) fails with EIO, once; the flush of a snapshot
 *   directory after the pointer swap can thus arm a failure of the registry's
 *   next commit.
 * - KOLVEX_FAULT_WRITE_NAME with KOLVEX_FAULT_WRITE_ERRNO: every write(2),
 *   pwrite(2) and pwrite64 to a file whose base name is that name fails with
 *   that errno (a number: 28 for ENOSPC, 5 for EIO), as on a full or failing
 *   disk. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_int file_fault_armed;
static atomic_int file_fault_spent;

/* Whether `fd` is open on `name`, a fully resolved path of the kind `is_dir` says. */
static int names(int fd, const char* name, int is_dir) {
  if (name == NULL || *name == '\0') return 0;
  struct stat info;
  if (fstat(fd, &info) != 0 || (S_ISDIR(info.st_mode) != 0) != is_dir) return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  return strcmp(path, name) == 0;
}

/* Whether this sync of `fd` fails; arms the file's failure when `fd` is the
 * directory that arms it. */
static int sync_fails(int fd) {
  if (names(fd, getenv("KOLVEX_FAULT_FSYNC_DIRECTORY"), 1)) return 1;
  if (names(fd, getenv("KOLVEX_FAULT_SYNC_AFTER_DIRECTORY"), 1)) {
    atomic_store(&file_fault_armed, 1);
    return 0;
  }
  if (atomic_load(&file_fault_armed) && names(fd, getenv("KOLVEX_FAULT_SYNC_FILE"), 0)) {
    return atomic_exchange(&file_fault_spent, 1) == 0;
  }
  return 0;
}

/* The sync `name` of `fd`: failed with EIO when a fault names it, otherwise the
 * C library's, looked up once into `*real`. */
static int sync_or_fail(int fd, const char* name, int (**real)(int)) {
  if (sync_fails(fd)) {
    errno = EIO;
    return -1;
  }
  if (*real == NULL) *real = (int (*)(int))dlsym(RTLD_NEXT, name);
  return (*real)(fd);
}

int fsync(int fd) {
  static int (*real_fsync)(int);
  return sync_or_fail(fd, "fsync", &real_fsync);
}

int fdatasync(int fd) {
  static int (*real_fdatasync)(int);
  return sync_or_fail(fd, "fdatasync", &real_fdatasync);
}

/* The errno a write to `fd` fails with, or 0 when it goes through. */
static int write_fault(int fd) {
  static const char* name;
  static int error;
  static atomic_int read_once;
  if (!atomic_load(&read_once)) {
    const char* errno_text = getenv("KOLVEX_FAULT_WRITE_ERRNO");
    name = getenv("KOLVEX_FAULT_WRITE_NAME");
    error = errno_text != NULL ? atoi(errno_text) : 0;
    atomic_store(&read_once, 1);
  }
  if (name == NULL || *name == '\0' || error == 0) return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  const char* base = strrchr(path, '/');
  return strcmp(base != NULL ? base + 1 : path, name) == 0 ? error : 0;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static ssize_t (*real_write)(int, const void*, size_t);
  int error = write_fault(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (real_write == NULL) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  return real_write(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
  int error = write_fault(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (real_pwrite == NULL) real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
  int error = write_fault(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (real_pwrite64 == NULL) {
    real_pwrite64 = (ssize_t(*)(int, const void*, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
  }
  return real_pwrite64(fd, buffer, count, offset);
}
