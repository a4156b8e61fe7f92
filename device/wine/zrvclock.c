/* The device clock of a Wine device, preloaded into the prefix's processes and
 * its wineserver. Wine takes the time of day and (through the wineserver) the
 * tick count from the host's clock calls; this library moves them by the
 * offsets that zrvdevice keeps in the file named by ZRV_CLOCK_FILE, read on
 * every call, so `set clock` and `advance` act on running processes at once.
 *
 * The file is struct ClockFile, written by zrvdevice under a sequence count
 * (odd while it writes). Built for x86-64 (the wineserver) and i386 (the
 * prefix's programs, whose C library takes 64-bit time calls). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct ClockFile {
  uint32_t seq;
  uint32_t reserved;
  int64_t realtimeOffsetNs;  /* device time of day minus the host's */
  int64_t monotonicOffsetNs; /* device time since boot minus the host's monotonic clock */
};

struct Ts64 {
  int64_t sec;
  int64_t nsec; /* i386: 32 bits of nanoseconds and 32 of padding */
};
struct Ts32 {
  int32_t sec;
  int32_t nsec;
};
struct Tv {
  long sec, usec;
};

enum { kRealtime = 0, kMonotonic = 1, kMonotonicRaw = 4, kRealtimeCoarse = 5,
       kMonotonicCoarse = 6, kBoottime = 7 };

static const volatile struct ClockFile* g_file;
static int g_mapped; /* 0 not tried, 1 mapped, -1 none */

static void MapFile(void) {
  const char* path = getenv("ZRV_CLOCK_FILE");
  int fd = path && *path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  struct stat st;
  /* A file shorter than the offsets would fault when read: none. */
  if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_size < (off_t)sizeof(struct ClockFile))) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    void* p = mmap(NULL, sizeof(struct ClockFile), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) {
      g_file = p;
      __atomic_store_n(&g_mapped, 1, __ATOMIC_RELEASE);
      return;
    }
  }
  __atomic_store_n(&g_mapped, -1, __ATOMIC_RELEASE);
}

/* The host clock a device clock is read from: every monotonic clock from
 * CLOCK_MONOTONIC, which the offset was taken against (the raw clock drifts
 * from it by the host's time adjustments). */
static int HostClock(int clock) {
  return clock == kMonotonicRaw || clock == kBoottime ? kMonotonic : clock;
}

/* The offset for a clock, in ns; 0 for clocks the device does not move. */
static int64_t OffsetNs(int clock) {
  int realtime = clock == kRealtime || clock == kRealtimeCoarse;
  int monotonic = clock == kMonotonic || clock == kMonotonicRaw ||
                  clock == kMonotonicCoarse || clock == kBoottime;
  if (!realtime && !monotonic) return 0;
  if (__atomic_load_n(&g_mapped, __ATOMIC_ACQUIRE) == 0) MapFile();
  if (!g_file) return 0;
  for (;;) {
    uint32_t before = __atomic_load_n(&g_file->seq, __ATOMIC_ACQUIRE);
    int64_t off = realtime ? g_file->realtimeOffsetNs : g_file->monotonicOffsetNs;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (!(before & 1) && __atomic_load_n(&g_file->seq, __ATOMIC_RELAXED) == before) return off;
  }
}

static void Shift(int64_t* sec, int64_t* nsec, int64_t off) {
  int64_t total = *nsec + off % 1000000000;
  *sec += off / 1000000000 + total / 1000000000;
  total %= 1000000000;
  if (total < 0) {
    total += 1000000000;
    *sec -= 1;
  }
  *nsec = total;
}

/* The C library's entry and the file are found as the library loads: a
 * first clock call may come from a signal handler (Wine's), where neither
 * dlsym nor getenv may run. */
#if defined(__i386__)
/* With 64-bit time, the C library's entry is __clock_gettime64. */
typedef int (*Get64)(int, struct Ts64*);
static Get64 g_real;
__attribute__((constructor)) static void Init(void) {
  g_real = (Get64)dlsym(RTLD_NEXT, "__clock_gettime64");
  MapFile();
}
static int Real64(int clock, struct Ts64* ts) {
  if (!g_real) Init();
  return g_real(clock, ts);
}
static int Fake64(int clock, struct Ts64* ts) {
  int rc = Real64(HostClock(clock), ts);
  if (rc == 0) {
    int64_t sec = ts->sec, nsec = (int32_t)ts->nsec;
    Shift(&sec, &nsec, OffsetNs(clock));
    ts->sec = sec;
    ts->nsec = nsec; /* the padding half stays 0 */
  }
  return rc;
}
int __clock_gettime64(int clock, struct Ts64* ts) { return Fake64(clock, ts); }
int clock_gettime(int clock, struct Ts32* ts) {
  struct Ts64 t = {0, 0};
  int rc = Fake64(clock, &t);
  if (rc == 0) {
    ts->sec = (int32_t)t.sec;
    ts->nsec = (int32_t)t.nsec;
  }
  return rc;
}
struct Tv64 {
  int64_t sec, usec;
};
int __gettimeofday64(struct Tv64* tv, void* tz) {
  (void)tz;
  struct Ts64 t = {0, 0};
  int rc = Fake64(kRealtime, &t);
  if (rc == 0 && tv) {
    tv->sec = t.sec;
    tv->usec = (int32_t)t.nsec / 1000;
  }
  return rc;
}
int gettimeofday(struct Tv* tv, void* tz) {
  struct Tv64 t;
  int rc = __gettimeofday64(&t, tz);
  if (rc == 0 && tv) {
    tv->sec = (long)t.sec;
    tv->usec = (long)t.usec;
  }
  return rc;
}
int64_t __time64(int64_t* out) {
  struct Ts64 t = {0, 0};
  int64_t s = Fake64(kRealtime, &t) == 0 ? t.sec : -1;
  if (out) *out = s;
  return s;
}
int32_t time(int32_t* out) {
  int32_t s = (int32_t)__time64(NULL);
  if (out) *out = s;
  return s;
}
#else
typedef int (*Get)(int, struct Ts64*);
static Get g_real;
__attribute__((constructor)) static void Init(void) {
  g_real = (Get)dlsym(RTLD_NEXT, "clock_gettime");
  MapFile();
}
static int Fake(int clock, struct Ts64* ts) {
  if (!g_real) Init();
  int rc = g_real(HostClock(clock), ts);
  if (rc == 0) Shift(&ts->sec, &ts->nsec, OffsetNs(clock));
  return rc;
}
int clock_gettime(int clock, struct Ts64* ts) { return Fake(clock, ts); }
int gettimeofday(struct Tv* tv, void* tz) {
  (void)tz;
  struct Ts64 t;
  int rc = Fake(kRealtime, &t);
  if (rc == 0 && tv) {
    tv->sec = t.sec;
    tv->usec = t.nsec / 1000;
  }
  return rc;
}
long time(long* out) {
  struct Ts64 t;
  long s = Fake(kRealtime, &t) == 0 ? t.sec : -1;
  if (out) *out = s;
  return s;
}
#endif
