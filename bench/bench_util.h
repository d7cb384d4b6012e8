// What the transfer benchmarks share: timing, incompressible files, child
// processes run side by side, a CPU load of our own for a busy machine, and a
// quiet start for every phase (the dirty pages of the last one written back),
// so that no contender pays for another's writes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Bytes no compressor or deduplication helps with, quickly.
inline void FillNoise(char* p, size_t n, uint64_t& x) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
}

inline void WriteNoise(const std::string& path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t done = 0; done < size;) {
    FillNoise(buf.data(), buf.size(), x);
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size()));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// CPU seconds (user and system) this process has used so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The process's peak resident memory since the last ResetPeak, in MiB.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline long PeakMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

inline long MeminfoKiB(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Writes back what earlier phases left dirty and waits until it is done.
// Then, with `warm_bytes`, writes and removes a file that large in `dir`:
// on a virtual machine, memory the guest freed a while ago can cost several
// times more to fill again than memory it just freed, which would make the
// times depend on what ran before rather than on the contender.
inline void Settle(const std::string& dir = "", uint64_t warm_bytes = 0) {
  ::sync();
  for (int i = 0; i < 100 && MeminfoKiB("Dirty") + MeminfoKiB("Writeback") > (64 << 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (warm_bytes == 0) return;
  std::string path = dir + "/warm";
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> buf(1 << 20, 'w');
    for (uint64_t done = 0; done < warm_bytes; done += buf.size()) out.write(buf.data(), buf.size());
  }
  std::filesystem::remove(path);
}

inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> a, en;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : envs) en.push_back(const_cast<char*>(s.c_str()));
  en.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), en.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline bool Wait(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the commands side by side; whether all of them succeeded. Their
// standard output is dropped, standard error stays ours.
inline bool RunTogether(const std::vector<std::vector<std::string>>& commands,
                        const std::vector<std::string>& env = {}) {
  std::vector<pid_t> pids;
  for (const auto& c : commands) pids.push_back(Spawn(c, env));
  bool ok = true;
  for (pid_t pid : pids) ok = Wait(pid) && ok;
  return ok;
}

// The options every transfer benchmark takes: --gib G (size of each large
// blob), --runs N, --load N (spinning processes), --no-warm (see Settle) and
// --dir DIR. `extra` takes any other "--name value" and says whether it knew
// the name; an unknown one ends the program.
struct Options {
  double gib = 1.0;
  int runs = 3;
  int load = 0;
  bool warm = true;
  std::string dir;
};

inline Options ParseOptions(int argc, char** argv,
                            const std::function<bool(const std::string&, const std::string&)>& extra = {}) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.dir = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--no-warm") {
      o.warm = false;
      continue;
    }
    if (i + 1 == argc) std::fprintf(stderr, "missing value of %s\n", k.c_str()), std::exit(2);
    std::string v = argv[++i];
    if (k == "--gib") o.gib = std::atof(v.c_str());
    else if (k == "--runs") o.runs = std::atoi(v.c_str());
    else if (k == "--load") o.load = std::atoi(v.c_str());
    else if (k == "--dir") o.dir = v;
    else if (!extra || !extra(k, v)) std::fprintf(stderr, "unknown option %s\n", k.c_str()), std::exit(2);
  }
  return o;
}

// A busy machine of our own making: processes that spin until stopped, by PID.
class CpuLoad {
 public:
  explicit CpuLoad(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A private directory under `parent`, removed with everything in it.
class WorkDir {
 public:
  explicit WorkDir(const std::string& parent) {
    std::string tmpl = parent + "/vusk-bench-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench
