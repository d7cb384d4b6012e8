// Push, re-push and pull of a large model to the real registry on loopback,
// against three parallel curl processes moving the same blobs, and against
// hashing the files. Run by hand:
//
//   cmake --build build --target bench_models_transfer
//   build/tests/vusk/operations/models/bench_models_transfer [FILE_GIB [SMALL_FILES]]
//
// Everything it makes lives under one directory in /tmp and is removed at the end.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "lib/crypto/sha256.h"
#include "peer.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/oci_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vusk::operations::models::ModelStore;
using vusk::operations::models::NewOciClient;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Bytes no compressor or deduplication helps with, quickly.
void WriteNoise(const std::string& path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf((1 << 20) / 8);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t done = 0; done < size;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

struct Blob {
  std::string path, digest;
  uint64_t size = 0;
};

// Runs three curl processes at once, each with one config file; whether all
// of them succeeded.
bool RunCurls(const std::vector<std::string>& configs) {
  std::vector<pid_t> pids;
  for (const auto& cfg : configs) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-K", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

std::string HeaderLocation(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 10 && (line.starts_with("Location: ") || line.starts_with("location: "))) {
      std::string v = line.substr(10);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      return v;
    }
  }
  return "";
}

// Three curl processes, each given a third of the blobs on one command line
// (one connection, reused): upload sessions started, then the blobs put into
// them; or downloads into `out_dir`.
double CurlBaseline(const std::vector<Blob>& blobs, const std::string& base_url, bool upload,
                    const std::string& out_dir, const std::string& work) {
  auto phase = [&](const std::string& name, const std::function<void(std::ofstream&, size_t)>& entry) {
    std::vector<std::string> configs;
    for (size_t p = 0; p < 3; ++p) {
      std::string cfg = work + "/curl-" + name + "-" + std::to_string(p);
      std::ofstream c(cfg);
      for (size_t i = p; i < blobs.size(); i += 3) {
        if (i != p) c << "next\n";
        c << "silent\nshow-error\nfail\n";
        entry(c, i);
      }
      configs.push_back(cfg);
    }
    if (!RunCurls(configs)) std::cerr << "curl baseline failed: " << name << "\n";
  };
  auto start = Clock::now();
  if (upload) {
    phase("start", [&](std::ofstream& c, size_t i) {
      c << "request = \"POST\"\nurl = \"" << base_url << "/blobs/uploads/\"\n";
      c << "dump-header = \"" << work << "/h" << i << "\"\noutput = \"/dev/null\"\n";
    });
    phase("put", [&](std::ofstream& c, size_t i) {
      c << "header = \"Content-Type: application/octet-stream\"\n";
      c << "upload-file = \"" << blobs[i].path << "\"\n";
      c << "url = \"" << HeaderLocation(work + "/h" + std::to_string(i)) << "&digest=" << blobs[i].digest << "\"\n";
      c << "output = \"/dev/null\"\n";
    });
  } else {
    phase("get", [&](std::ofstream& c, size_t i) {
      c << "url = \"" << base_url << "/blobs/" << blobs[i].digest << "\"\n";
      c << "output = \"" << out_dir << "/" << i << "\"\n";
    });
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  double file_gib = argc > 1 ? std::atof(argv[1]) : 2.0;
  int small_files = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::string work = fs::temp_directory_path() / ("vusk-bench-" + std::to_string(getpid()));
  fs::create_directories(work + "/model/small");
  fs::create_directories(work + "/home");
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("DOCKER_CONFIG", (work + "/home/docker").c_str(), 1);
  int rc = 0;
  {
    auto reg = testpeer::Registry::Start(testpeer::Registry::kAnonymous);
    if (!reg) {
      std::cerr << reg.error().Message() << "\n";
      return 1;
    }
    (void)vusk::config::SetRepoNoTLS((*reg)->host, true);

    uint64_t big = static_cast<uint64_t>(file_gib * (1ull << 30));
    std::string model = work + "/model";
    std::ofstream(model + "/config.json") << "{\"architectures\": [\"bench\"]}";
    for (int i = 1; i <= 3; ++i) WriteNoise(model + "/model-0000" + std::to_string(i) + ".safetensors", big, i);
    for (int i = 0; i < small_files; ++i) {
      WriteNoise(model + "/small/f" + std::to_string(i) + ".txt", 1024 + static_cast<uint64_t>(i % 9) * 1024, 100 + i);
    }

    std::vector<Blob> blobs;
    uint64_t total = 0;
    auto hash_start = Clock::now();
    for (const auto& e : fs::recursive_directory_iterator(model)) {
      if (!e.is_regular_file()) continue;
      auto d = crypto::DigestFile(e.path());
      if (!d) return 1;
      blobs.push_back({e.path(), d->digest, d->size});
      total += d->size;
    }
    double hash_s = Seconds(hash_start);

    ModelStore store{(*reg)->host, "bench"};
    auto client = NewOciClient(store, "model", "v1", "", "", "");
    if (!client) return 1;
    base::Context ctx;
    auto t = Clock::now();
    auto pushed = client->PushFromLocalDir(ctx, model, {}, false, vusk::operations::models::kNativeFormatVersion);
    double push_s = Seconds(t);
    if (!pushed) {
      std::cerr << pushed.error().Message() << "\n";
      return 1;
    }
    double base_up_s = CurlBaseline(blobs, (*reg)->Url() + "/v2/bench/baseline", true, "", work);

    t = Clock::now();
    auto repushed = client->PushFromLocalDir(ctx, model, {}, false, vusk::operations::models::kNativeFormatVersion);
    double repush_s = Seconds(t);
    if (!repushed) return 1;

    fs::create_directories(work + "/pulled");
    t = Clock::now();
    auto pulled = client->PullToLocalDir(ctx, work + "/pulled", [](const std::string&) {});
    double pull_s = Seconds(t);
    if (!pulled) {
      std::cerr << pulled.error().Message() << "\n";
      return 1;
    }
    fs::create_directories(work + "/baseline-down");
    double base_down_s = CurlBaseline(blobs, (*reg)->Url() + "/v2/bench/baseline", false, work + "/baseline-down", work);

    double mib = static_cast<double>(total) / (1 << 20);
    std::printf("\nmodel: 3 x %.2f GiB + %d small files, %.0f MiB in all\n", file_gib, small_files, mib);
    std::printf("hash files       %7.2f s  %8.1f MiB/s\n", hash_s, mib / hash_s);
    std::printf("push             %7.2f s  %8.1f MiB/s\n", push_s, mib / push_s);
    std::printf("curl upload x3   %7.2f s  %8.1f MiB/s  push/baseline %.0f %%\n", base_up_s, mib / base_up_s,
                100 * base_up_s / push_s);
    std::printf("re-push          %7.2f s  (hashing %.2f s)\n", repush_s, hash_s);
    std::printf("pull             %7.2f s  %8.1f MiB/s\n", pull_s, mib / pull_s);
    std::printf("curl download x3 %7.2f s  %8.1f MiB/s  pull/baseline %.0f %%\n", base_down_s, mib / base_down_s,
                100 * base_down_s / pull_s);
    std::printf("peak RSS         %ld MiB\n", PeakRssMiB());
  }
  fs::remove_all(work);
  return rc;
}
