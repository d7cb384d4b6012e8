// `amt pull` into a local store and `amt push` from it into a second
// registry, beside `skopeo copy` of the same three images (registry to an
// on-disk layout, and that layout to the second registry), in one run
// against the same two real registries on loopback. The platform bundle's
// lock names three images of one large layer each; its three model-runtime
// bundles are small. Prints both times and their ratio (skopeo's time over
// ours: above 1.0 we are faster). Run by hand:
//
//   build/bench/mirror_transfer [--gib G] [--runs N] [--load N] [--no-warm] [--dir DIR]
//
// --load N keeps N processes spinning on the CPU during the runs (a busy
// machine). Both move one image at a time, as amt does. Contenders alternate
// in order from run to run, every phase starts with the previous one's
// writes on disk and, unless --no-warm, with as much memory freshly written
// and freed as it will write (see bench::Settle), and each run pushes into a
// new destination registry, where skopeo's blob cache knows nothing. All lives in one private directory under DIR
// (default: $TMPDIR or /tmp), removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "fixture.h"
#include "lib/archive/gzip.h"
#include "lib/archive/tar.h"
#include "lib/crypto/sha256.h"
#include "lib/json/json.h"
#include "lib/oci/registry.h"
#include "peer.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Seconds;

class FdStream : public oci::ReadStream {
 public:
  explicit FdStream(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FdStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Read(char* buf, size_t size) override {
    ssize_t n = ::read(fd_, buf, size);
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// Hashes what passes on to `next`.
class HashingWriter : public archive::Writer {
 public:
  explicit HashingWriter(archive::Writer& next) : next_(next) {}
  base::Result<void> Write(std::string_view data) override {
    hash_.Update(data);
    size_ += static_cast<int64_t>(data.size());
    return next_.Write(data);
  }
  std::string Digest() { return "sha256:" + hash_.HexDigest(); }
  int64_t size() const { return size_; }

 private:
  archive::Writer& next_;
  crypto::Sha256 hash_;
  int64_t size_ = 0;
};

class FileWriter : public archive::Writer {
 public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::binary) {}
  base::Result<void> Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out_ ? base::Result<void>{} : base::Fail("write failed");
  }

 private:
  std::ofstream out_;
};

// A layer file: a gzip tar of one file of noise, stored rather than
// compressed (noise does not compress), with its digest and diff id.
struct LayerFile {
  std::string path, digest, diff_id;
  int64_t size = 0;
};

LayerFile MakeLayer(const std::string& path, uint64_t size, uint64_t seed) {
  FileWriter file(path);
  HashingWriter compressed(file);
  LayerFile l{path, "", "", 0};
  {
    archive::GzipWriter gz(compressed, 0);
    HashingWriter tar_bytes(gz);
    archive::TarWriter tar(tar_bytes);
    archive::TarHeader h;
    h.name = "weights-" + std::to_string(seed) + ".bin";
    h.typeflag = archive::kTypeReg;
    h.mode = 0644;
    h.size = static_cast<int64_t>(size);
    (void)tar.WriteHeader(h);
    std::vector<char> buf(1 << 20);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t done = 0; done < size;) {
      bench::FillNoise(buf.data(), buf.size(), x);
      size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, buf.size()));
      (void)tar.Write(std::string_view(buf.data(), n));
      done += n;
    }
    (void)tar.Close();
    (void)gz.Close();
    l.diff_id = tar_bytes.Digest();
  }
  l.digest = compressed.Digest();
  l.size = compressed.size();
  return l;
}

// A Docker image of the one layer in `repo`, pushed by digest.
base::Result<fixture::Pushed> PushImage(const base::Context& ctx, const fixture::Source& src, const std::string& repo,
                                        const LayerFile& layer) {
  auto r = src.Repo(repo);
  std::string config = json::Marshal(
      json::Object{{"architecture", "amd64"},
                   {"os", "linux"},
                   {"rootfs", json::Object{{"type", "layers"}, {"diff_ids", json::Array{layer.diff_id}}}}});
  oci::Manifest m;
  m.media_type = oci::kMediaTypeDockerManifest;
  m.config.media_type = "application/vnd.docker.container.image.v1+json";
  m.config.digest = crypto::Sha256Digest(config);
  m.config.size = static_cast<int64_t>(config.size());
  oci::Descriptor ld;
  ld.media_type = "application/vnd.docker.image.rootfs.diff.tar.gzip";
  ld.digest = layer.digest;
  ld.size = layer.size;
  m.layers.push_back(ld);
  oci::StringReadStream config_in(config);
  if (auto ok = r->Push(ctx, m.config, config_in); !ok) return base::Fail(ok.error());
  FdStream layer_in(layer.path);
  if (auto ok = r->Push(ctx, ld, layer_in); !ok) return base::Fail(ok.error());
  return src.Manifest(repo, m);
}

struct Run {
  double pull = 0, skopeo_pull = 0, push = 0, skopeo_push = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options args = bench::ParseOptions(argc, argv);
  bench::WorkDir dir(args.dir);
  if (dir.path().empty()) return std::perror("mkdtemp"), 1;
  const std::string work = dir.path();
  for (const char* d : {"home", "tmp", "layers"}) fs::create_directories(work + "/" + d);

  auto src_reg = testpeer::Registry::Start(testpeer::Registry::kAnonymous);
  if (!src_reg) return std::cerr << src_reg.error().Message() << "\n", 1;
  base::Context ctx;
  fixture::Source src(**src_reg);
  const uint64_t big = static_cast<uint64_t>(args.gib * (1ull << 30));
  std::vector<fixture::Pushed> images;
  std::vector<std::string> image_refs;
  double mib = 0;
  uint64_t layer_bytes = 0;
  for (int i = 1; i <= 3; ++i) {
    LayerFile l = MakeLayer(work + "/layers/" + std::to_string(i) + ".tar.gz", big, i);
    mib += static_cast<double>(l.size) / (1 << 20);
    layer_bytes += static_cast<uint64_t>(l.size);
    auto p = PushImage(ctx, src, "apps/image-" + std::to_string(i), l);
    if (!p) return std::cerr << p.error().Message() << "\n", 1;
    fs::remove(l.path);
    images.push_back(*p);
    image_refs.push_back(p->Ref());
  }
  auto engines = src.Bundle("bundles/engines", fixture::Lock({}), {{"engines.yml", "engines: []\n"}});
  auto oss = src.Bundle("bundles/gpu-oss", fixture::Lock({}), {{"values.yml", "variant: oss\n"}});
  auto nvaie = src.Bundle("bundles/gpu-nvaie", fixture::Lock({}), {{"values.yml", "variant: nvaie\n"}});
  auto ref = [&](const fixture::Pushed& b, const std::string& path) {
    return "    registry: " + src.host + "\n    repo_path: " + path + "\n    digest: " + b.digest + "\n";
  };
  std::string schema = "model_runtime:\n  engines_repo:\n" + ref(engines, "bundles/engines") +
                       "  gpu_operator_oss_repo:\n" + ref(oss, "bundles/gpu-oss") + "  gpu_operator_nvaie_repo:\n" +
                       ref(nvaie, "bundles/gpu-nvaie");
  src.Bundle("platform/vusk", fixture::Lock(image_refs), {{"schema.yml", schema}}, "v1");
  const std::string product = work + "/vusk.yml";
  std::ofstream(product) << "apiVersion: v1\nkind: Product\nspec:\n  imgpkgBundle:\n    image: " << src.host
                         << "/platform/vusk:v1\n";

  std::printf("bundle: 3 images of %.2f GiB, %.0f MiB of layers; %d run(s)%s; load average %s\n", args.gib, mib,
              args.runs, args.warm ? "" : ", memory not warmed", bench::LoadAverage().c_str());
  const uint64_t warm = args.warm ? layer_bytes : 0;
  std::optional<bench::CpuLoad> load;
  if (args.load > 0) {
    load.emplace(args.load);
    std::printf("busy: %zu spinning processes of our own\n", load->size());
  }
  std::fflush(stdout);

  const std::vector<std::string> env = {"HOME=" + work + "/home", "TMPDIR=" + work + "/tmp"};
  auto amt = [&](const std::vector<std::string>& a) {
    std::vector<std::string> argv = {VUSK_PROGRAM, "amt"};
    argv.insert(argv.end(), a.begin(), a.end());
    auto t = Clock::now();
    if (!bench::Wait(bench::Spawn(argv, env))) std::cerr << "failed: vusk amt " << a[0] << "\n", std::exit(1);
    return Seconds(t);
  };
  // One skopeo copy per image, one after another.
  auto skopeo = [&](const std::vector<std::pair<std::string, std::string>>& copies) {
    auto t = Clock::now();
    for (const auto& [from, to] : copies) {
      std::vector<std::string> argv = {"skopeo", "copy", "--quiet", "--src-tls-verify=false", "--dest-tls-verify=false",
                                       from,     to};
      if (!bench::Wait(bench::Spawn(argv, env))) {
        std::cerr << "failed: skopeo copy " << from << " " << to << "\n", std::exit(1);
      }
    }
    return Seconds(t);
  };

  std::vector<Run> runs;
  for (int r = 0; r < args.runs; ++r) {
    Run run;
    // A destination registry of the run's own: skopeo, run as root, keeps
    // a blob cache for the whole machine and would mount blobs it saw in an
    // earlier run instead of uploading them.
    auto dst_reg = testpeer::Registry::Start(testpeer::Registry::kAnonymous);
    if (!dst_reg) return std::cerr << dst_reg.error().Message() << "\n", 1;
    const std::string store = work + "/store-" + std::to_string(r);
    const std::string layout = work + "/layout-" + std::to_string(r);
    const std::string dest = (*dst_reg)->host + "/amt-" + std::to_string(r);
    std::vector<std::pair<std::string, std::string>> pulls, pushes;
    for (size_t i = 0; i < images.size(); ++i) {
      std::string name = "image-" + std::to_string(i + 1);
      pulls.push_back({"docker://" + images[i].Ref(), "oci:" + layout + ":" + name});
      pushes.push_back({"oci:" + layout + ":" + name,
                        "docker://" + (*dst_reg)->host + "/skopeo-" + std::to_string(r) + "/apps/" + name});
    }
    auto phase = [&](double& took, const std::function<double()>& fn) {
      bench::Settle(work, warm);
      took = fn();
    };
    auto ours_pull = [&] { phase(run.pull, [&] { return amt({"pull", product, "--local-store", store}); }); };
    auto skopeo_pull = [&] { phase(run.skopeo_pull, [&] { return skopeo(pulls); }); };
    auto ours_push = [&] { phase(run.push, [&] { return amt({"push", dest, "--local-store", store}); }); };
    auto skopeo_push = [&] { phase(run.skopeo_push, [&] { return skopeo(pushes); }); };
    if (r % 2 == 0) {
      ours_pull(), skopeo_pull(), ours_push(), skopeo_push();
    } else {
      skopeo_pull(), ours_pull(), skopeo_push(), ours_push();
    }
    fs::remove_all(store);
    fs::remove_all(layout);
    std::printf(
        "run %d: amt pull %.2f s, skopeo copy to layout %.2f s (%.2f); amt push %.2f s, skopeo copy to "
        "registry %.2f s (%.2f)\n",
        r + 1, run.pull, run.skopeo_pull, run.skopeo_pull / run.pull, run.push, run.skopeo_push,
        run.skopeo_push / run.push);
    std::fflush(stdout);
    runs.push_back(run);
  }
  load.reset();

  std::vector<double> pull, spull, push, spush, pull_ratio, push_ratio;
  for (const auto& r : runs) {
    pull.push_back(r.pull), spull.push_back(r.skopeo_pull), push.push_back(r.push), spush.push_back(r.skopeo_push);
    pull_ratio.push_back(r.skopeo_pull / r.pull), push_ratio.push_back(r.skopeo_push / r.push);
  }
  std::printf("\nmedians over %zu run(s)            time     MiB/s   skopeo/ours\n", runs.size());
  std::printf("amt pull                      %7.2f s %8.0f   %5.2f\n", bench::Median(pull), mib / bench::Median(pull),
              bench::Median(pull_ratio));
  std::printf("skopeo copy to layout         %7.2f s %8.0f\n", bench::Median(spull), mib / bench::Median(spull));
  std::printf("amt push                      %7.2f s %8.0f   %5.2f\n", bench::Median(push), mib / bench::Median(push),
              bench::Median(push_ratio));
  std::printf("skopeo copy to registry       %7.2f s %8.0f\n", bench::Median(spush), mib / bench::Median(spush));
  std::printf("load average %s\n", bench::LoadAverage().c_str());
  return 0;
}
