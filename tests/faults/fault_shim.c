/* A fault-injection layer for the tests, loaded with LD_PRELOAD: it makes one chosen
 * C library call fail with a chosen errno, always, once, or every Nth time, optionally
 * only for paths that match a pattern, and optionally only from some time on.
 *
 * The rule is a text of words "key=value":
 *   call=read|open|opendir|readlink|stat|waitpid|pthread_create|kill|new|socket|send|recv
 *                                                                      (required)
 *   errno=ESRCH|EMFILE|EIO|ENOMEM|EAGAIN|ECHILD|EACCES|ENOENT|EPERM|EPROTONOSUPPORT|ENOBUFS
 *                                                                      (required)
 *   mode=always|once|every:N|never                                    (default always)
 *   path=GLOB     only calls on a matching path (fnmatch, "*" crosses "/"); for read,
 *                 the path of the descriptor; for kill, the signal's number; for
 *                 socket, and send (send, sendto, sendmsg) and recv (recv, recvfrom,
 *                 recvmsg) on a socket, its family and protocol: "netlink:4" (sock_diag),
 *                 "inet:6", "unix:0"
 *   after_ms=N    only calls made N ms after the rule was set
 *   after=CALL:GLOB  only calls made once CALL has been made on a matching path
 *   until=CALL:GLOB  only calls made before CALL is made on a matching path
 *   thread=other  only calls on threads other than the one that set the rule
 * It is read from FAULT_RULE at load, or set by the program under test through
 * fault_set(); fault_set("") clears it, fault_hits() counts the failures made, and
 * fault_calls() the calls the rule matched since it was set (mode=never only counts
 * them: a count of what the program does, with nothing made to fail). The
 * shim takes LD_PRELOAD and FAULT_RULE out of the environment at load, so that the
 * processes the program starts run without it.
 *
 * call=new is C++'s operator new, failing as it does when memory runs out: it throws
 * std::bad_alloc (errno is then of no account, but required all the same;
 * fault_shim_new.cpp). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxText = 512 };

static pthread_mutex_t rule_lock = PTHREAD_MUTEX_INITIALIZER;
static char rule_call[32];
static int rule_errno;
static long rule_every; /* 0: always; -1: once; -2: never; N: every Nth */
static char rule_path[kMaxText];
static double rule_from; /* monotonic seconds */
static long rule_seen;
static char rule_after_call[32];
static char rule_after_path[kMaxText];
static int rule_triggered;
static char rule_until_call[32];
static char rule_until_path[kMaxText];
static int rule_other_thread;
static pthread_t rule_thread;
static atomic_int armed;
static atomic_long hits;

static ssize_t (*real_readlink)(const char*, char*, size_t);
static ssize_t (*real_read)(int, void*, size_t);
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static DIR* (*real_opendir)(const char*);
static int (*real_stat)(const char*, struct stat*);
static pid_t (*real_waitpid)(pid_t, int*, int);
static int (*real_pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static int (*real_kill)(pid_t, int);
static int (*real_socket)(int, int, int);
static ssize_t (*real_send)(int, const void*, size_t, int);
static ssize_t (*real_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
static ssize_t (*real_sendmsg)(int, const struct msghdr*, int);
static ssize_t (*real_recv)(int, void*, size_t, int);
static ssize_t (*real_recvfrom)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
static ssize_t (*real_recvmsg)(int, struct msghdr*, int);

/* The next definition of each call; looked up at first use, since other libraries'
 * constructors may call them before this one's. */
#define RESOLVE(name) \
  if (real_##name == NULL) *(void**)&real_##name = dlsym(RTLD_NEXT, #name)

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int errno_named(const char* name) {
  static const struct {
    const char* name;
    int code;
  } names[] = {{"ESRCH", ESRCH},    {"EMFILE", EMFILE},
               {"EIO", EIO},        {"ENOMEM", ENOMEM},
               {"EAGAIN", EAGAIN},  {"ECHILD", ECHILD},
               {"EACCES", EACCES},  {"ENOENT", ENOENT},
               {"EPERM", EPERM},    {"EPROTONOSUPPORT", EPROTONOSUPPORT},
               {"ENOBUFS", ENOBUFS}};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (strcmp(names[i].name, name) == 0) return names[i].code;
  }
  return atoi(name);
}

void fault_set(const char* rule) {
  pthread_mutex_lock(&rule_lock);
  atomic_store(&armed, 0);
  rule_call[0] = '\0';
  rule_errno = 0;
  rule_every = 0;
  rule_path[0] = '\0';
  rule_from = now_seconds();
  rule_seen = 0;
  rule_after_call[0] = '\0';
  rule_after_path[0] = '\0';
  rule_triggered = 0;
  rule_until_call[0] = '\0';
  rule_until_path[0] = '\0';
  rule_other_thread = 0;
  rule_thread = pthread_self();
  char text[kMaxText * 2];
  snprintf(text, sizeof text, "%s", rule != NULL ? rule : "");
  char* save = NULL;
  for (char* word = strtok_r(text, " ", &save); word != NULL; word = strtok_r(NULL, " ", &save)) {
    char* value = strchr(word, '=');
    if (value == NULL) continue;
    *value++ = '\0';
    if (strcmp(word, "call") == 0) snprintf(rule_call, sizeof rule_call, "%s", value);
    if (strcmp(word, "errno") == 0) rule_errno = errno_named(value);
    if (strcmp(word, "path") == 0) snprintf(rule_path, sizeof rule_path, "%s", value);
    if (strcmp(word, "after_ms") == 0) rule_from += atof(value) / 1000.0;
    if (strcmp(word, "thread") == 0) rule_other_thread = strcmp(value, "other") == 0;
    if (strcmp(word, "after") == 0) {
      char* colon = strchr(value, ':');
      if (colon != NULL) {
        *colon = '\0';
        snprintf(rule_after_path, sizeof rule_after_path, "%s", colon + 1);
      }
      snprintf(rule_after_call, sizeof rule_after_call, "%s", value);
    }
    if (strcmp(word, "until") == 0) {
      char* colon = strchr(value, ':');
      if (colon != NULL) {
        *colon = '\0';
        snprintf(rule_until_path, sizeof rule_until_path, "%s", colon + 1);
      }
      snprintf(rule_until_call, sizeof rule_until_call, "%s", value);
    }
    if (strcmp(word, "mode") == 0) {
      if (strcmp(value, "once") == 0) rule_every = -1;
      if (strcmp(value, "never") == 0) rule_every = -2;
      if (strncmp(value, "every:", 6) == 0) rule_every = atol(value + 6);
    }
  }
  atomic_store(&armed, rule_call[0] != '\0' && rule_errno != 0);
  pthread_mutex_unlock(&rule_lock);
}

long fault_hits(void) { return atomic_load(&hits); }

long fault_calls(void) {
  pthread_mutex_lock(&rule_lock);
  const long seen = rule_seen;
  pthread_mutex_unlock(&rule_lock);
  return seen;
}

/* Whether this call of `call` on `path` (NULL: none known) is to fail; sets errno. */
int fault_should_fail(const char* call, const char* path);
int fault_should_fail(const char* call, const char* path) {
  if (!atomic_load(&armed)) return 0;
  int fail = 0;
  pthread_mutex_lock(&rule_lock);
  if (rule_after_call[0] != '\0' && !rule_triggered) {
    if (strcmp(call, rule_after_call) == 0 &&
        (rule_after_path[0] == '\0' || (path != NULL && fnmatch(rule_after_path, path, 0) == 0))) {
      rule_triggered = 1;
    }
    pthread_mutex_unlock(&rule_lock);
    return 0;
  }
  if (rule_until_call[0] != '\0' && strcmp(call, rule_until_call) == 0 &&
      (rule_until_path[0] == '\0' || (path != NULL && fnmatch(rule_until_path, path, 0) == 0))) {
    atomic_store(&armed, 0);
    pthread_mutex_unlock(&rule_lock);
    return 0;
  }
  if (rule_other_thread && pthread_equal(pthread_self(), rule_thread)) {
    pthread_mutex_unlock(&rule_lock);
    return 0;
  }
  if (strcmp(call, rule_call) == 0 && now_seconds() >= rule_from &&
      (rule_path[0] == '\0' || (path != NULL && fnmatch(rule_path, path, 0) == 0))) {
    ++rule_seen;
    fail = rule_every == 0 || (rule_every == -1 && rule_seen == 1) ||
           (rule_every > 0 && rule_seen % rule_every == 0);
  }
  const int code = rule_errno;
  pthread_mutex_unlock(&rule_lock);
  if (fail) {
    atomic_fetch_add(&hits, 1);
    errno = code;
  }
  return fail;
}

static int fd_should_fail(const char* call, int fd) {
  if (!atomic_load(&armed)) return 0;
  char link[64];
  char path[kMaxText];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  RESOLVE(readlink);
  const ssize_t n = real_readlink(link, path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  return fault_should_fail(call, path);
}

/* "netlink:4": a socket's family by name, and its protocol. */
static void socket_kind(int family, int protocol, char* text, size_t size) {
  const char* name = family == AF_NETLINK ? "netlink"
                     : family == AF_INET  ? "inet"
                     : family == AF_INET6 ? "inet6"
                     : family == AF_UNIX  ? "unix"
                                          : NULL;
  if (name != NULL) {
    snprintf(text, size, "%s:%d", name, protocol);
  } else {
    snprintf(text, size, "%d:%d", family, protocol);
  }
}

static int socket_should_fail(const char* call, int fd) {
  if (!atomic_load(&armed)) return 0;
  int family = -1, protocol = -1;
  socklen_t size = sizeof family;
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
  size = sizeof protocol;
  getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
  char kind[64];
  socket_kind(family, protocol, kind, sizeof kind);
  return fault_should_fail(call, kind);
}

__attribute__((constructor)) static void load(void) {
  const char* rule = getenv("FAULT_RULE");
  if (rule != NULL) fault_set(rule);
  unsetenv("FAULT_RULE");
  unsetenv("LD_PRELOAD");
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (fd_should_fail("read", fd)) return -1;
  RESOLVE(read);
  return real_read(fd, buffer, count);
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (fault_should_fail("open", path)) return -1;
  RESOLVE(open);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (fault_should_fail("open", path)) return -1;
  RESOLVE(open);
  return real_open(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (fault_should_fail("open", path)) return -1;
  RESOLVE(openat);
  return real_openat(dir, path, flags, mode);
}

DIR* opendir(const char* path) {
  if (fault_should_fail("open", path) || fault_should_fail("opendir", path)) return NULL;
  RESOLVE(opendir);
  return real_opendir(path);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  if (fault_should_fail("readlink", path)) return -1;
  RESOLVE(readlink);
  return real_readlink(path, buffer, size);
}

int stat(const char* path, struct stat* info) {
  if (fault_should_fail("stat", path)) return -1;
  RESOLVE(stat);
  return real_stat(path, info);
}

int stat64(const char* path, struct stat64* info) {
  if (fault_should_fail("stat", path)) return -1;
  RESOLVE(stat);
  return real_stat(path, (struct stat*)info);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  if (fault_should_fail("waitpid", NULL)) return -1;
  RESOLVE(waitpid);
  return real_waitpid(pid, status, options);
}

int kill(pid_t pid, int signal) {
  char number[16];
  snprintf(number, sizeof number, "%d", signal);
  if (fault_should_fail("kill", number)) return -1;
  RESOLVE(kill);
  return real_kill(pid, signal);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  /* pthread_create reports its failure as its result, not in errno. */
  if (fault_should_fail("pthread_create", NULL)) return errno;
  RESOLVE(pthread_create);
  return real_pthread_create(thread, attr, start, arg);
}

int socket(int family, int type, int protocol) {
  if (atomic_load(&armed)) {
    char kind[64];
    socket_kind(family, protocol, kind, sizeof kind);
    if (fault_should_fail("socket", kind)) return -1;
  }
  RESOLVE(socket);
  return real_socket(family, type, protocol);
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
  if (socket_should_fail("send", fd)) return -1;
  RESOLVE(send);
  return real_send(fd, data, size, flags);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to,
               socklen_t to_size) {
  if (socket_should_fail("send", fd)) return -1;
  RESOLVE(sendto);
  return real_sendto(fd, data, size, flags, to, to_size);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  if (socket_should_fail("send", fd)) return -1;
  RESOLVE(sendmsg);
  return real_sendmsg(fd, message, flags);
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  if (socket_should_fail("recv", fd)) return -1;
  RESOLVE(recv);
  return real_recv(fd, buffer, size, flags);
}

ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, struct sockaddr* from,
                 socklen_t* from_size) {
  if (socket_should_fail("recv", fd)) return -1;
  RESOLVE(recvfrom);
  return real_recvfrom(fd, buffer, size, flags, from, from_size);
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  if (socket_should_fail("recv", fd)) return -1;
  RESOLVE(recvmsg);
  return real_recvmsg(fd, message, flags);
}
