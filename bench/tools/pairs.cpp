// Times two commands in alternation, one pair after another, so that both see
// the same machine: a busy moment slows a pair, not one side. Every other pair
// runs B first, so that neither side always meets the caches (and the store)
// as the other just left them; a first pair, not counted, warms both. Each run
// is one process started with posix_spawn and reaped with wait4, which gives
// its wall time, its CPU time and its peak RSS without a shell or a timer
// process in between.
//
//   zrv_pairs RUNS A... -- B...
// prints, for A and B, the medians of wall ms, CPU ms and peak RSS KiB, and the
// median and quartiles of the pair-by-pair ratio A/B of wall time, and the
// median of the pair-by-pair ratio of CPU time.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wallMs, cpuMs;
  long rssKiB;
};

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool RunOnce(std::vector<char*>& argv, Sample* out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  double began = NowMs();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "zrv_pairs: %s: %s\n", argv[0], std::strerror(rc));
    return false;
  }
  int status;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  out->wallMs = NowMs() - began;
  out->cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  out->rssKiB = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "zrv_pairs: %s exited with status %d\n", argv[0], status);
    return false;
  }
  return true;
}

template <typename T>
T Quantile(std::vector<T> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)];
}

void Report(const char* label, const std::vector<Sample>& s) {
  std::vector<double> wall, cpu;
  std::vector<long> rss;
  for (const Sample& x : s) {
    wall.push_back(x.wallMs);
    cpu.push_back(x.cpuMs);
    rss.push_back(x.rssKiB);
  }
  std::printf("%s: median %.2f ms wall, %.2f ms CPU, peak RSS %ld KiB\n", label,
              Quantile(wall, 0.5), Quantile(cpu, 0.5), Quantile(rss, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: zrv_pairs RUNS A... -- B...\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::vector<char*> a, b;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) a.push_back(argv[i]);
  for (++i; i < argc; ++i) b.push_back(argv[i]);
  if (runs < 1 || a.empty() || b.empty()) {
    std::fprintf(stderr, "usage: zrv_pairs RUNS A... -- B...\n");
    return 2;
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  std::vector<Sample> sa, sb;
  std::vector<double> ratio, cpuRatio;
  for (int r = -1; r < runs; ++r) {
    Sample x, y;
    bool ok = r % 2 == 0 ? RunOnce(a, &x) && RunOnce(b, &y) : RunOnce(b, &y) && RunOnce(a, &x);
    if (!ok) return 1;
    if (r < 0) continue;
    sa.push_back(x);
    sb.push_back(y);
    ratio.push_back(x.wallMs / y.wallMs);
    cpuRatio.push_back(x.cpuMs / std::max(y.cpuMs, 0.001));
  }
  Report("A", sa);
  Report("B", sb);
  std::printf("ratio A/B: median %.2f (quartiles %.2f .. %.2f, %d pairs)\n", Quantile(ratio, 0.5),
              Quantile(ratio, 0.25), Quantile(ratio, 0.75), runs);
  std::printf("CPU ratio A/B: median %.2f\n", Quantile(cpuRatio, 0.5));
  return 0;
}
