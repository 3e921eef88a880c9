/* Loaded with LD_PRELOAD, this stands in for a file system without unnamed files (NFS, for
   instance): every open with O_TMPFILE fails with EOPNOTSUPP, as such a file system answers.
   Every other open goes to the C library as it would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

static int refused(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE) return 0;
    errno = EOPNOTSUPP;
    return 1;
}

/* The mode is passed on whenever it may have been given. */
static mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

#define OPEN_WRAPPER(name)                                  \
    int name(const char *path, int flags, ...) {            \
        static open_fn next;                                \
        va_list ap;                                         \
        va_start(ap, flags);                                \
        mode_t mode = mode_of(flags, ap);                   \
        va_end(ap);                                         \
        if (refused(flags)) return -1;                      \
        if (!next) next = (open_fn)dlsym(RTLD_NEXT, #name); \
        return next(path, flags, mode);                     \
    }

#define OPENAT_WRAPPER(name)                                  \
    int name(int dirfd, const char *path, int flags, ...) {   \
        static openat_fn next;                                \
        va_list ap;                                           \
        va_start(ap, flags);                                  \
        mode_t mode = mode_of(flags, ap);                     \
        va_end(ap);                                           \
        if (refused(flags)) return -1;                        \
        if (!next) next = (openat_fn)dlsym(RTLD_NEXT, #name); \
        return next(dirfd, path, flags, mode);                \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

/* The checked forms that _FORTIFY_SOURCE builds call when no mode is given. */
int __open_2(const char *path, int flags) {
    return open(path, flags);
}
int __open64_2(const char *path, int flags) {
    return open64(path, flags);
}
int __openat_2(int dirfd, const char *path, int flags) {
    return openat(dirfd, path, flags);
}
int __openat64_2(int dirfd, const char *path, int flags) {
    return openat64(dirfd, path, flags);
}
