// Exec download throughput: our WebSocket client against `kubectl exec -- cat`
// of the same file from the same stand-in API server, in the same run.
//
//   kube_exec_bench [--mib N] [--runs N]
//
// Both write the bytes to a file under /tmp, which is compared with the source.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "lib/kube/exec.h"
#include "tests/fixtures/kube/standin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Compares two files byte for byte by running cmp -s through the shell; only an exit status of 0,
// which cmp gives for identical contents, counts as the same.
bool SameFile(const std::string& a, const std::string& b) {
  std::string cmd = "cmp -s " + a + " " + b;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 200, runs = 3;
  // Arguments are read in name and value pairs, so an unknown name is skipped together with its
  // value and a lone trailing argument is ignored; for example, --runs 5 --mib 10 sets runs to 5
  // at i=1 and mib to 10 at i=3.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  json::Value pod = kubetest::Obj(
      "Pod", "ns", "p",
      {{"spec", json::Value(json::Object{
                    {"containers", json::Value(json::Array{json::Value(json::Object{{"name", "c"}})})}})}});
  auto server = kubetest::Standin::Start({kubetest::Obj("Namespace", "", "ns"), pod});
  if (!server) {
    std::fprintf(stderr, "stand-in: %s\n", server->get() ? "" : server.error().Message().c_str());
    return 1;
  }
  auto& s = **server;
  // 200 MiB gives 200 << 20 = 209,715,200 bytes, a multiple of 8, so the 8-byte loop fills every
  // byte; the fixed seed 3 makes the content the same on every execution.
  std::string data(static_cast<size_t>(mib) << 20, '\0');
  std::mt19937_64 rng(3);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  s.PodFile("ns", "p", "/data/big.bin", data);
  std::string source = s.Dir() + "/pods/ns/p/data/big.bin";
  // From here on the comparisons read the file at `source`, so the buffer is released; clear alone
  // would keep its capacity, and shrink_to_fit gives the memory back before the timed runs.
  data.clear();
  data.shrink_to_fit();
  std::string ours_out = s.Dir() + "/ours.bin", kubectl_out = s.Dir() + "/kubectl.bin";

  // Best times start at 1e9 seconds, so the first run's time always replaces them through min.
  double best_ours = 1e9, best_kubectl = 1e9;
  for (int r = 0; r < runs; ++r) {
    // O_TRUNC empties the output file at the start of each run, so bytes from an earlier run
    // cannot remain.
    int fd = open(ours_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto t0 = Clock::now();
    auto res = kube::Exec(
        base::Context(), s.Config(), {"ns", "p", "", {"cat", "/data/big.bin"}},
        [fd](std::string_view chunk) -> base::Result<void> {
          // Each chunk of cat's output must be written whole; a short or failed write becomes a
          // base::Fail from the callback.
          if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            return base::Fail("write failed");
          return {};
        },
        nullptr);
    close(fd);
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!res) {
      std::fprintf(stderr, "exec: %s\n", res.error().Message().c_str());
      return 1;
    }
    // kubectl runs through the shell with its output redirected to kubectl_out, so its time also
    // includes starting the shell and kubectl.
    std::string cmd = "kubectl --kubeconfig " + s.Kubeconfig() + " --cache-dir " + s.Dir() +
                      "/cache exec -n ns p -- cat /data/big.bin > " + kubectl_out;
    t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) {
      std::fprintf(stderr, "kubectl failed\n");
      return 1;
    }
    // Only the first run's outputs are checked, and both must match the source.
    if (r == 0 && !(SameFile(source, ours_out) && SameFile(source, kubectl_out))) {
      std::fprintf(stderr, "downloaded bytes differ from the source\n");
      return 1;
    }
    best_ours = std::min(best_ours, ours);
    best_kubectl = std::min(best_kubectl, theirs);
    // Throughput is mib divided by seconds; for example, 200 MiB in 0.5 s prints 400 MiB/s.
    std::printf("run %d: ours %.2fs (%.0f MiB/s), kubectl %.2fs (%.0f MiB/s)\n", r + 1, ours, mib / ours, theirs,
                mib / theirs);
  }
  std::printf("best of %d, %d MiB: ours %.0f MiB/s, kubectl %.0f MiB/s\n", runs, mib, mib / best_ours,
              mib / best_kubectl);
  return 0;
}
