// Layer building on a large model, against `openssl dgst -sha256` over the
// same files in the same run. Generates the model in a temporary directory
// under /tmp and removes it afterwards.
//
//   layer_build_bench [--big-count N] [--big-mib M] [--small N] [--runs N] [--keep]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vusk/operations/models/push_source_target.h"

extern char** environ;

namespace {

namespace models = vusk::operations::models;
using Clock = std::chrono::steady_clock;

// With the defaults the model has three 1 GiB shards plus 2000 small files and a config, timed
// twice; keep leaves the directory in place afterwards.
struct Options {
  int big_count = 3;
  int64_t big_mib = 1024;
  int small = 2000;
  int runs = 2;
  bool keep = false;
};

// Every setup or measurement failure ends the program with status 1, including failures inside a
// child made by InChild, whose parent then sees a failed exit.
void Die(const std::string& msg) {
  std::fprintf(stderr, "layer_build_bench: %s\n", msg.c_str());
  std::exit(1);
}

// write may take fewer bytes than asked, so the pointer advances by what was written until nothing
// is left.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) Die(std::string("write: ") + std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Incompressible, distinct content: a random block, stamped per MiB.
void MakeFile(const std::string& path, int64_t bytes, std::mt19937_64& rng) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path + ": " + std::strerror(errno));
  // The 1 MiB block is static, so it is allocated once across all calls. It is refilled on every
  // call, and word 0 is restamped before each chunk, so no two MiB are alike. A 3000-byte file
  // writes one chunk holding the block's first 3000 bytes.
  static std::vector<uint64_t> block((1 << 20) / 8);
  for (auto& w : block) w = rng();
  for (int64_t done = 0; done < bytes;) {
    block[0] = rng();
    size_t n = static_cast<size_t>(std::min<int64_t>(bytes - done, 1 << 20));
    WriteAll(fd, reinterpret_cast<const char*>(block.data()), n);
    done += static_cast<int64_t>(n);
  }
  // fsync puts the data on disk, so that Evict later finds clean pages it can drop.
  if (fsync(fd) != 0) Die("fsync " + path);
  ::close(fd);
}

// Drops the files' pages from the page cache, so that the next read comes
// from the disk. Affects only these files.
void Evict(const std::vector<std::string>& files) {
  // Files that cannot be opened are skipped; offset 0 with length 0 covers the whole file.
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// seconds is wall time from just before the fork until the child is reaped; max_rss_kib is the
// child's ru_maxrss, which Linux reports in KiB.
struct Measure {
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs `fn` in a child process so that its peak memory is its own.
template <class Fn>
Measure InChild(Fn fn) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  // The child leaves through _exit with fn's return value as its status, skipping the parent's
  // exit handlers and stdio flushing.
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage ru {};
  // wait4 both reaps the child and returns its resource usage, which is where the peak memory
  // comes from.
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4");
  Measure m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.max_rss_kib = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("child failed");
  return m;
}

Measure RunOpenssl(const std::vector<std::string>& files) {
  return InChild([&] {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    // Standard output goes to /dev/null, so the printed digests cost no terminal time. If execvp
    // succeeds the process becomes openssl; only a failed exec reaches return 127, which InChild
    // reports as a failed child.
    std::vector<char*> argv = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256")};
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    execvp("openssl", argv.data());
    return 127;
  });
}

Measure RunLayerBuild(const std::string& dir, std::string* digest) {
  // The digest is computed in the child, whose memory is gone once it exits, so it travels back
  // through a pipe. The parent reads it only after InChild has reaped the child, so the digest
  // must fit in the pipe buffer. Closing the write end first lets the read end at EOF.
  int pipefd[2];
  if (pipe(pipefd) != 0) Die("pipe");
  Measure m = InChild([&] {
    ::close(pipefd[0]);
    auto src = models::copySource(base::Context::Background(), "bench/model", dir, {".git*"}, false, "v1.0.0");
    if (!src) {
      std::fprintf(stderr, "%s\n", src.error().Message().c_str());
      return 1;
    }
    WriteAll(pipefd[1], src->manifest_digest.data(), src->manifest_digest.size());
    return 0;
  });
  ::close(pipefd[1]);
  char buf[128];
  ssize_t n = ::read(pipefd[0], buf, sizeof buf);
  ::close(pipefd[0]);
  // When nothing was read, `digest` keeps its value from the earlier call.
  if (n > 0) digest->assign(buf, static_cast<size_t>(n));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) Die("missing value for " + a);
      return std::string(argv[++i]);
    };
    // --keep is the only flag without a value; any other unknown argument ends the program with
    // the usage text.
    if (a == "--big-count") o.big_count = std::stoi(next());
    else if (a == "--big-mib") o.big_mib = std::stoll(next());
    else if (a == "--small") o.small = std::stoi(next());
    else if (a == "--runs") o.runs = std::stoi(next());
    else if (a == "--keep") o.keep = true;
    else Die("usage: layer_build_bench [--big-count N] [--big-mib M] [--small N] [--runs N] [--keep]");
  }

  std::string tmpl = "/tmp/vusk-layer-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  const std::string dir = tmpl;
  std::vector<std::string> files;
  std::mt19937_64 rng(42);
  auto gen_start = Clock::now();
  // With big_count 3 the shards are model-00001-of-00003.safetensors and so on, each big_mib << 20
  // bytes, which is 1 GiB at the default of 1024.
  for (int i = 0; i < o.big_count; ++i) {
    files.push_back(dir + "/model-0000" + std::to_string(i + 1) + "-of-0000" + std::to_string(o.big_count) +
                    ".safetensors");
    MakeFile(files.back(), o.big_mib << 20, rng);
  }
  // Small files are spread over part0 through part19 by i % 20, with sizes from 512 to 8703 bytes.
  for (int i = 0; i < o.small; ++i) {
    std::string sub = dir + "/tokenizer/part" + std::to_string(i % 20);
    std::filesystem::create_directories(sub);
    files.push_back(sub + "/piece" + std::to_string(i) + ".json");
    MakeFile(files.back(), 512 + static_cast<int64_t>(rng() % 8192), rng);
  }
  files.push_back(dir + "/config.json");
  {
    int fd = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    WriteAll(fd, "{}", 2);
    ::close(fd);
  }
  int64_t total = 0;
  // total is the real size on disk of every file, and every MiB/s figure divides it by a time.
  for (const auto& f : files) total += static_cast<int64_t>(std::filesystem::file_size(f));
  std::printf("model: %zu files, %.2f GiB in %s (generated in %.1f s)\n", files.size(),
              static_cast<double>(total) / (1 << 30), dir.c_str(),
              std::chrono::duration<double>(Clock::now() - gen_start).count());

  // For example, a total of 3072 MiB read in 6 s prints 512 MiB/s; peak RSS is converted from KiB
  // to MiB.
  auto report = [&](const char* what, const Measure& m) {
    std::printf("  %-28s %7.2f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", what, m.seconds,
                static_cast<double>(total) / (1 << 20) / m.seconds, static_cast<double>(m.max_rss_kib) / 1024);
  };
  std::string digest;
  // Each cold measurement follows Evict. Each warm one follows a full read of the same files by
  // the cold layer build or the warm openssl run, so the pages are cached. A ratio above 1 means
  // the layer build was faster.
  for (int run = 1; run <= o.runs; ++run) {
    std::printf("run %d\n", run);
    Evict(files);
    Measure cold_ssl = RunOpenssl(files);
    report("openssl dgst, cold cache", cold_ssl);
    Evict(files);
    Measure cold_ours = RunLayerBuild(dir, &digest);
    report("layer build, cold cache", cold_ours);
    Measure warm_ssl = RunOpenssl(files);
    report("openssl dgst, warm cache", warm_ssl);
    Measure warm_ours = RunLayerBuild(dir, &digest);
    report("layer build, warm cache", warm_ours);
    std::printf("  ratio (openssl time / ours): cold %.2f, warm %.2f\n", cold_ssl.seconds / cold_ours.seconds,
                warm_ssl.seconds / warm_ours.seconds);
  }
  // The manifest digest printed is the one from the last run's layer build.
  std::printf("manifest %s\n", digest.c_str());
  if (!o.keep) std::filesystem::remove_all(dir);
  return 0;
}
