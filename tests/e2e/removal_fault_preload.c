/* File systems where a removal does not finish, for whole-command tests, loaded
 * into the program with LD_PRELOAD. Every call not named below goes to the C
 * library unchanged.
 *
 * - KOLVEX_FAULT_KEEP_OPEN_UNLINKED: below that directory (fully resolved), a
 *   file that this process still holds open is not unlinked but renamed to
 *   ".fuse_hidden<inode>" in its directory, as a FUSE file system (and NFS, as
 *   ".nfs<…>") keeps an unlinked open file until its last descriptor closes;
 *   its directory then cannot be removed (ENOTEMPTY). The hidden file stays
 *   after the descriptor closes: the process that kept it open ends soon.
 * - KOLVEX_FAULT_RMDIR_IN: the removal of a directory directly inside that
 *   directory (fully resolved) fails with ENOTEMPTY, whatever it holds; what is
 *   inside it is removed as usual.
 *
 * unlink(2), unlinkat(2), rmdir(2) and remove(3) are covered: the C++ library
 * removes trees with unlinkat and remove, SQLite with unlink. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The fully resolved directory that `variable` names, in `out`; 0 when unset. */
static int named_directory(const char* variable, char* out) {
  const char* value = getenv(variable);
  if (value == NULL || *value == '\0') return 0;
  return realpath(value, out) != NULL;
}

/* The absolute path of `name` relative to `dirfd` (AT_FDCWD: the working
 * directory), its directory part resolved; 0 when it cannot be had. */
static int full_path(int dirfd, const char* name, char* out) {
  char base[PATH_MAX];
  if (name[0] == '/') {
    base[0] = '\0';
  } else if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t length = readlink(link, base, sizeof base - 1);
    if (length <= 0) return 0;
    base[length] = '\0';
  }
  char joined[PATH_MAX];
  if (snprintf(joined, sizeof joined, "%s%s%s", base, base[0] != '\0' ? "/" : "", name) >= (int)sizeof joined) {
    return 0;
  }
  /* The directory part resolved, the last component kept as it is. */
  char* slash = strrchr(joined, '/');
  char directory[PATH_MAX];
  if (slash == joined) {
    strcpy(directory, "/");
  } else {
    *slash = '\0';
    if (realpath(joined, directory) == NULL) return 0;
  }
  return snprintf(out, PATH_MAX, "%s/%s", strcmp(directory, "/") == 0 ? "" : directory, slash + 1) < PATH_MAX;
}

/* Whether `path` lies below `directory`. */
static int below(const char* path, const char* directory) {
  size_t length = strlen(directory);
  return strncmp(path, directory, length) == 0 && path[length] == '/';
}

/* Whether `path` is a directory directly inside `directory`. */
static int directly_inside(const char* path, const char* directory) {
  return below(path, directory) && strchr(path + strlen(directory) + 1, '/') == NULL;
}

/* Whether this process holds a descriptor open on the file `info` describes. */
static int held_open(const struct stat* info) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == NULL) return 0;
  int held = 0;
  const struct dirent* entry;
  while (!held && (entry = readdir(fds)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    struct stat open_info;
    if (fd != dirfd(fds) && fstat(fd, &open_info) == 0 && open_info.st_dev == info->st_dev &&
        open_info.st_ino == info->st_ino) {
      held = 1;
    }
  }
  closedir(fds);
  return held;
}

/* Hides `path` as the file system would, when the fault names it: 1 when it
 * was renamed (the unlink is done), 0 when it is to be unlinked as usual. */
static int hidden_instead(const char* path) {
  char directory[PATH_MAX];
  if (!named_directory("KOLVEX_FAULT_KEEP_OPEN_UNLINKED", directory) || !below(path, directory)) return 0;
  struct stat info;
  if (lstat(path, &info) != 0 || S_ISDIR(info.st_mode) || !held_open(&info)) return 0;
  char hidden[PATH_MAX];
  const char* slash = strrchr(path, '/');
  if (snprintf(hidden, sizeof hidden, "%.*s/.fuse_hidden%llu", (int)(slash - path), path,
               (unsigned long long)info.st_ino) >= (int)sizeof hidden) {
    return 0;
  }
  return rename(path, hidden) == 0;
}

/* Whether the removal of the directory `path` fails as the fault asks. */
static int directory_stays(const char* path) {
  char directory[PATH_MAX];
  if (!named_directory("KOLVEX_FAULT_RMDIR_IN", directory) || !directly_inside(path, directory)) return 0;
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int unlinkat(int dirfd, const char* name, int flags) {
  static int (*real_unlinkat)(int, const char*, int);
  if (real_unlinkat == NULL) real_unlinkat = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  char path[PATH_MAX];
  if (full_path(dirfd, name, path)) {
    if ((flags & AT_REMOVEDIR) != 0 && directory_stays(path)) {
      errno = ENOTEMPTY;
      return -1;
    }
    if ((flags & AT_REMOVEDIR) == 0 && hidden_instead(path)) return 0;
  }
  return real_unlinkat(dirfd, name, flags);
}

int unlink(const char* name) {
  static int (*real_unlink)(const char*);
  if (real_unlink == NULL) real_unlink = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  char path[PATH_MAX];
  if (full_path(AT_FDCWD, name, path) && hidden_instead(path)) return 0;
  return real_unlink(name);
}

int rmdir(const char* name) {
  static int (*real_rmdir)(const char*);
  if (real_rmdir == NULL) real_rmdir = (int (*)(const char*))dlsym(RTLD_NEXT, "rmdir");
  char path[PATH_MAX];
  if (full_path(AT_FDCWD, name, path) && directory_stays(path)) {
    errno = ENOTEMPTY;
    return -1;
  }
  return real_rmdir(name);
}

int remove(const char* name) {
  static int (*real_remove)(const char*);
  if (real_remove == NULL) real_remove = (int (*)(const char*))dlsym(RTLD_NEXT, "remove");
  char path[PATH_MAX];
  if (full_path(AT_FDCWD, name, path)) {
    if (directory_stays(path)) {
      errno = ENOTEMPTY;
      return -1;
    }
    if (hidden_instead(path)) return 0;
  }
  return real_remove(name);
}
