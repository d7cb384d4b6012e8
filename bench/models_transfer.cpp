// `models push` and `models pull` of a model of three large shards and a small
// config against the real registry on loopback, beside three parallel curl
// processes moving the same blobs to and from the same registry in the same
// run. Prints both times, their ratio (curl's time over ours: 1.0 is as fast
// as the plain transfer) and our peak memory. Run by hand:
//
//   build/bench/models_transfer [--gib G] [--runs N] [--load N] [--small N] [--only push|pull]
//                               [--no-warm] [--dir DIR]
//
// --load N keeps N processes spinning on the CPU during the runs (a busy
// machine); --only times one direction (a pull still needs one push first),
// for a profiler's sake. Contenders alternate in order from run to run, and
// every phase starts with the previous one's writes on disk and, unless
// --no-warm, with as much memory freshly written and freed as it will write
// (see bench::Settle). Everything lives in one private directory under DIR
// (default: $TMPDIR or /tmp), removed at the end.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lib/crypto/sha256.h"
#include "peer.h"
#include "vusk/config/config.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/oci_client.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;
using vusk::operations::models::ModelStore;
using vusk::operations::models::NewOciClient;

struct Blob {
  std::string path, digest;
  uint64_t size = 0;
};

std::string HeaderLocation(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 10 && (line.starts_with("Location: ") || line.starts_with("location: "))) {
      std::string v = line.substr(10);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      return v;
    }
  }
  return "";
}

// Three curl processes, the blobs dealt out among them, each process moving
// its share over one connection: downloads into `out_dir`, or upload
// sessions started and then the files put into them (-T streams the file;
// --data-binary would read it into memory).
std::optional<double> Curl(const std::vector<Blob>& blobs, const std::string& repo_url, bool upload,
                           const std::string& out_dir, const std::string& work) {
  auto phase = [&](const std::string& name, const std::function<void(std::ofstream&, size_t)>& entry) {
    std::vector<std::vector<std::string>> commands;
    for (size_t p = 0; p < 3; ++p) {
      std::string cfg = work + "/curl-" + name + "-" + std::to_string(p);
      std::ofstream c(cfg);
      for (size_t i = p; i < blobs.size(); i += 3) {
        if (i != p) c << "next\n";
        c << "silent\nshow-error\nfail\n";
        entry(c, i);
      }
      commands.push_back({"curl", "-K", cfg});
    }
    return bench::RunTogether(commands);
  };
  auto start = Clock::now();
  if (upload) {
    bool ok = phase("start", [&](std::ofstream& c, size_t i) {
      c << "request = \"POST\"\nurl = \"" << repo_url << "/blobs/uploads/\"\n";
      c << "dump-header = \"" << work << "/h" << i << "\"\noutput = \"/dev/null\"\n";
    });
    ok = ok && phase("put", [&](std::ofstream& c, size_t i) {
           c << "header = \"Content-Type: application/octet-stream\"\n";
           c << "upload-file = \"" << blobs[i].path << "\"\n";
           c << "url = \"" << HeaderLocation(work + "/h" + std::to_string(i)) << "&digest=" << blobs[i].digest
             << "\"\n";
           c << "output = \"/dev/null\"\n";
         });
    if (!ok) return std::nullopt;
  } else {
    bool ok = phase("get", [&](std::ofstream& c, size_t i) {
      c << "url = \"" << repo_url << "/blobs/" << blobs[i].digest << "\"\n";
      c << "output = \"" << out_dir << "/" << i << "\"\n";
    });
    if (!ok) return std::nullopt;
  }
  return Seconds(start);
}

struct Run {
  double push = 0, curl_up = 0, pull = 0, curl_down = 0;
  double push_cpu = 0, pull_cpu = 0;
  long push_mib = 0, pull_mib = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int small = 0;
  std::string only;
  const bench::Options args = bench::ParseOptions(argc, argv, [&](const std::string& k, const std::string& v) {
    if (k == "--small") small = std::atoi(v.c_str());
    else if (k == "--only") only = v;
    else return false;
    return true;
  });
  bench::WorkDir dir(args.dir);
  if (dir.path().empty()) return std::perror("mkdtemp"), 1;
  const std::string work = dir.path();
  fs::create_directories(work + "/model");
  fs::create_directories(work + "/home");
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("DOCKER_CONFIG", (work + "/home/docker").c_str(), 1);

  auto reg = testpeer::Registry::Start(testpeer::Registry::kAnonymous);
  if (!reg) return std::cerr << reg.error().Message() << "\n", 1;
  (void)vusk::config::SetRepoNoTLS((*reg)->host, true);

  const std::string model = work + "/model";
  std::ofstream(model + "/config.json") << "{\"architectures\": [\"bench\"]}";
  const uint64_t big = static_cast<uint64_t>(args.gib * (1ull << 30));
  for (int i = 1; i <= 3; ++i) bench::WriteNoise(model + "/model-0000" + std::to_string(i) + ".safetensors", big, i);
  if (small > 0) fs::create_directories(model + "/small");
  for (int i = 0; i < small; ++i) {
    bench::WriteNoise(model + "/small/f" + std::to_string(i) + ".txt", 1024 + static_cast<uint64_t>(i % 9) * 1024,
                      100 + i);
  }
  std::vector<Blob> blobs;
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(model)) {
    if (!e.is_regular_file()) continue;
    auto d = crypto::DigestFile(e.path());
    if (!d) return std::cerr << d.error().Message() << "\n", 1;
    blobs.push_back({e.path(), d->digest, d->size});
    total += d->size;
  }
  // The shards first, so that each curl process gets one.
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.size > b.size; });

  std::printf("model: 3 x %.2f GiB + config%s, %.0f MiB; %d run(s)%s; load average %s\n", args.gib,
              small ? (" + " + std::to_string(small) + " small files").c_str() : "",
              static_cast<double>(total) / (1 << 20), args.runs, args.warm ? "" : ", memory not warmed",
              bench::LoadAverage().c_str());
  std::optional<bench::CpuLoad> load;
  if (args.load > 0) {
    load.emplace(args.load);
    std::printf("busy: %zu spinning processes of our own\n", load->size());
  }
  std::fflush(stdout);

  base::Context ctx;
  std::vector<Run> runs;
  for (int r = 0; r < args.runs; ++r) {
    Run run;
    const std::string name = "model-" + std::to_string(only == "pull" ? 0 : r);
    const uint64_t warm = args.warm ? total : 0;
    auto client = NewOciClient(ModelStore{(*reg)->host, "bench"}, name, "v1", "", "", "");
    if (!client) return std::cerr << client.error().Message() << "\n", 1;
    auto ours_push = [&] {
      bench::Settle(work, warm);
      bench::ResetPeak();
      double cpu = bench::CpuSeconds();
      auto t = Clock::now();
      auto pushed = client->PushFromLocalDir(ctx, model, {}, false, vusk::operations::models::kNativeFormatVersion);
      run.push = Seconds(t);
      run.push_cpu = bench::CpuSeconds() - cpu;
      run.push_mib = bench::PeakMiB();
      if (!pushed) std::cerr << pushed.error().Message() << "\n", std::exit(1);
    };
    auto curl_push = [&] {
      bench::Settle(work, warm);
      auto t = Curl(blobs, (*reg)->Url() + "/v2/bench/curl-" + std::to_string(r), true, "", work);
      if (!t) std::cerr << "curl upload failed\n", std::exit(1);
      run.curl_up = *t;
    };
    auto ours_pull = [&] {
      std::string to = work + "/pulled";
      fs::create_directories(to);
      bench::Settle(work, warm);
      bench::ResetPeak();
      double cpu = bench::CpuSeconds();
      auto t = Clock::now();
      auto pulled = client->PullToLocalDir(ctx, to, [](const std::string&) {});
      run.pull = Seconds(t);
      run.pull_cpu = bench::CpuSeconds() - cpu;
      run.pull_mib = bench::PeakMiB();
      if (!pulled) std::cerr << pulled.error().Message() << "\n", std::exit(1);
      fs::remove_all(to);
    };
    auto curl_pull = [&] {
      std::string to = work + "/downloaded";
      fs::create_directories(to);
      bench::Settle(work, warm);
      auto t = Curl(blobs, (*reg)->Url() + "/v2/bench/" + name, false, to, work);
      if (!t) std::cerr << "curl download failed\n", std::exit(1);
      run.curl_down = *t;
      fs::remove_all(to);
    };
    if (only == "push") {
      ours_push();
      continue;
    }
    if (only == "pull") {
      if (r == 0) ours_push();
      ours_pull();
      std::printf("run %d: pull %.2f s (cpu %.2f s), peak memory %ld MiB\n", r + 1, run.pull, run.pull_cpu,
                  run.pull_mib);
      continue;
    }
    // Alternate who goes first: the second of a pair may find caches warmer.
    if (r % 2 == 0) {
      ours_push(), curl_push(), ours_pull(), curl_pull();
    } else {
      curl_push(), ours_push(), curl_pull(), ours_pull();
    }
    std::printf(
        "run %d: push %.2f s (cpu %.2f s), curl upload x3 %.2f s: %.2f; pull %.2f s (cpu %.2f s), "
        "curl download x3 %.2f s: %.2f; peak memory push %ld MiB, pull %ld MiB\n",
        r + 1, run.push, run.push_cpu, run.curl_up, run.curl_up / run.push, run.pull, run.pull_cpu, run.curl_down,
        run.curl_down / run.pull, run.push_mib, run.pull_mib);
    std::fflush(stdout);
    runs.push_back(run);
  }
  load.reset();
  if (!only.empty()) return 0;

  std::vector<double> push, up, pull, down, push_ratio, pull_ratio;
  long push_mib = 0, pull_mib = 0;
  for (const auto& r : runs) {
    push.push_back(r.push), up.push_back(r.curl_up), pull.push_back(r.pull), down.push_back(r.curl_down);
    push_ratio.push_back(r.curl_up / r.push), pull_ratio.push_back(r.curl_down / r.pull);
    push_mib = std::max(push_mib, r.push_mib), pull_mib = std::max(pull_mib, r.pull_mib);
  }
  double mib = static_cast<double>(total) / (1 << 20);
  std::printf("\nmedians over %zu run(s)            time     MiB/s   curl/ours\n", runs.size());
  std::printf("push                          %7.2f s %8.0f   %5.2f\n", bench::Median(push), mib / bench::Median(push),
              bench::Median(push_ratio));
  std::printf("curl upload x3                %7.2f s %8.0f\n", bench::Median(up), mib / bench::Median(up));
  std::printf("pull                          %7.2f s %8.0f   %5.2f\n", bench::Median(pull), mib / bench::Median(pull),
              bench::Median(pull_ratio));
  std::printf("curl download x3              %7.2f s %8.0f\n", bench::Median(down), mib / bench::Median(down));
  std::printf("peak memory: push %ld MiB, pull %ld MiB; load average %s\n", push_mib, pull_mib,
              bench::LoadAverage().c_str());
  return 0;
}
