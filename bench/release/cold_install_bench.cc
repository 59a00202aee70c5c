// Cold install: the launcher started with an empty package cache downloads a
// release archive of about 200 MiB (20 MiB with --quick) from the local HTTPS
// release host through the CONNECT proxy, checks it against the manifest,
// extracts, test-runs and publishes the binary, and hands over to it. The
// reference fetches the same archive from the same host through the same
// proxy with curl -o, hashes it with sha256sum and unpacks it with tar xzf.
// Also reported: the launcher's peak resident memory during the install.
//   cold_install_bench [--quick] [--runs N]
// With VANTREL_LOG=debug each launcher run prints its trace, whose closing
// line gives the time of each phase of the install.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bench.h"
#include "core/platform_unix.h"
#include "core/sha256.h"
#include "core/text.h"
#include "release/identity.h"
#include "support/archive/tar_builder.h"
#include "support/files.h"
#include "support/https/connect_proxy.h"
#include "support/https/release_host.h"
#include "vantrel/build_config.h"

extern char** environ;

namespace {

using vantrel::bench::Sample;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "cold_install_bench: %s\n", message.c_str());
  std::exit(1);
}

// The stand-in tool padded with incompressible bytes: a runnable candidate
// whose archive is about as large as the binary.
void buildRelease(const std::string& directory, int64_t paddingBytes) {
  const std::string standin = vantrel::testing::readFile(BENCH_STANDIN);
  const int64_t binarySize = static_cast<int64_t>(standin.size()) + paddingBytes;
  const std::string archive = directory + "/" + vantrel::releaseAssetName();
  vantrel::testing::writeLargeReleaseTarGz(
      archive, binarySize,
      [&](std::string& chunk, int64_t offset) {
        // The stand-in's own bytes first, then incompressible padding.
        size_t fixed = 0;
        if (offset < static_cast<int64_t>(standin.size())) {
          fixed = std::min(chunk.size(), standin.size() - static_cast<size_t>(offset));
          standin.copy(chunk.data(), fixed, static_cast<size_t>(offset));
        }
        if (fixed < chunk.size() && !vantrel::platformRandomBytes(chunk.data() + fixed, chunk.size() - fixed)) {
          die("no random bytes");
        }
      },
      1);
  const auto digest = vantrel::fileSHA256(archive);
  if (!digest) die("cannot hash " + archive + ": " + digest.error().message());
  vantrel::testing::writeFile(directory + "/checksums.txt",
                              vantrel::hexEncode(*digest) + "  " + vantrel::releaseAssetName() + "\n");
}

struct Finished {
  double ms = 0;
  double peakMiB = 0;
};

// Runs a program to its end with its output discarded; wall time and the
// peak resident size of the process (across its exec, the largest image).
Finished runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const int64_t start = vantrel::platformMonotonicNs();
  const pid_t child = ::fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // With VANTREL_LOG=debug the launcher's trace (its time per phase) is
    // what the run is for, so its standard error stays open.
    if (const char* log = std::getenv("VANTREL_LOG"); !log || std::strcmp(log, "debug") != 0) ::dup2(null, 2);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) die("wait4 failed");
  Finished finished;
  finished.ms = static_cast<double>(vantrel::platformMonotonicNs() - start) / 1e6;
  finished.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + std::string(" failed"));
  return finished;
}

// A cold install through a host that cuts the archive's transfer twice, at a
// third and at two thirds, next to the same install unbroken: the launcher
// resumes each time (the host sends a strong ETag and serves ranges), and
// waits its usual second before each retry. A host that ignores ranges
// shows what restarting from the first byte costs instead.
void measureBrokenTransfers(const std::string& work, int64_t mebibytes, int runs,
                            const std::vector<std::string>& baseEnvironment) {
  const std::string releaseDir = work + "/release-resume";
  if (!vantrel::platformMkdirAll(releaseDir, 0755)) die("cannot create " + releaseDir);
  std::fprintf(stderr, "cold_install_bench: building a %lld MiB release for the broken transfers\n",
               static_cast<long long>(mebibytes));
  buildRelease(releaseDir, mebibytes << 20);
  auto archiveStatus = vantrel::platformStat(releaseDir + "/" + vantrel::releaseAssetName());
  if (!archiveStatus) die(archiveStatus.error().message());
  const int64_t size = archiveStatus->size();

  vantrel::testing::ReleaseHost::Options options;
  options.root = releaseDir;
  options.certDir = work + "/certs";
  options.prefix = vantrel::releaseDownloadPath();
  vantrel::testing::ReleaseHost host(options);
  vantrel::testing::ConnectProxy proxy(host.port());
  const std::string assetPath = vantrel::releaseDownloadPath() + vantrel::releaseAssetName();
  std::vector<std::string> environment;
  for (const std::string& entry : baseEnvironment) {
    if (!entry.starts_with("HTTPS_PROXY=")) environment.push_back(entry);
  }
  environment.push_back("HTTPS_PROXY=" + proxy.url());

  vantrel::testing::ResponseRule rule;
  rule.etag = "\"bench-release\"";
  rule.ranges = true;
  std::vector<double> unbrokenMs, brokenMs, restartedMs;
  for (int run = -1; run < runs; ++run) {  // run -1 warms the page cache
    std::vector<double>* series[] = {&unbrokenMs, &brokenMs, &restartedMs};
    for (int kind = 0; kind < 3; ++kind) {
      vantrel::testing::ResponseRule served = rule;
      served.ranges = kind != 2;
      host.setRule(assetPath, served);
      for (int cut = 1; kind > 0 && cut <= 2; ++cut) {
        served.cutAt = size * cut / 3;
        host.queueRule(assetPath, served);
      }
      const std::string cache = work + "/cache-resume-" + std::to_string(run + 1) + "-" + std::to_string(kind);
      std::vector<std::string> launcherEnv = environment;
      launcherEnv.push_back("ZELK_CACHE_DIR=" + cache);
      const Finished launcher = runMeasured({BENCH_LAUNCHER, "--version"}, launcherEnv);
      vantrel::ignoreError(vantrel::platformRemoveAll(cache));
      if (run >= 0) series[kind]->push_back(launcher.ms);
    }
  }
  proxy.stop();
  host.stop();

  const Sample unbroken = vantrel::bench::summarize(unbrokenMs);
  const std::string label = std::to_string(mebibytes) + " MiB";
  vantrel::bench::printRow("release: " + label + " cold install, transfer unbroken", unbroken, "ms", "", 0);
  vantrel::bench::printRow("release: " + label + " cold install, broken twice", vantrel::bench::summarize(brokenMs),
                           "ms", label + " cold install, unbroken", unbroken.median);
  vantrel::bench::printRow("release: " + label + " broken twice, ranges ignored",
                           vantrel::bench::summarize(restartedMs), "ms", label + " cold install, unbroken",
                           unbroken.median);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      die("usage: cold_install_bench [--quick] [--runs N]");
    }
  }
  if (runs <= 0) runs = quick ? 3 : 5;
  if (::access("/usr/bin/curl", X_OK) != 0) die("the reference needs /usr/bin/curl");

  auto work = vantrel::platformMkdirTemp(vantrel::platformTemporaryDirectory(), "vantrel-cold-install-bench-*", 0700);
  if (!work) die(work.error().message());
  const std::string releaseDir = *work + "/release";
  if (!vantrel::platformMkdirAll(releaseDir, 0755)) die("cannot create " + releaseDir);
  const int64_t padding = (quick ? 20 : 200) * (int64_t{1} << 20);
  std::fprintf(stderr, "cold_install_bench: building a %lld MiB release in %s\n", static_cast<long long>(padding >> 20),
               work->c_str());
  buildRelease(releaseDir, padding);
  auto archiveStatus = vantrel::platformStat(releaseDir + "/" + vantrel::releaseAssetName());
  if (!archiveStatus) die(archiveStatus.error().message());

  vantrel::testing::ReleaseHost::Options options;
  options.root = releaseDir;
  options.certDir = *work + "/certs";
  options.prefix = vantrel::releaseDownloadPath();
  vantrel::testing::ReleaseHost host(options);
  vantrel::testing::ConnectProxy proxy(host.port());

  // The launcher is built for its real release host; the proxy takes every
  // tunnel to the local one, for the reference alike.
  const std::string archiveURL = std::string("https://") + vantrel::build::kReleaseHost +
                                 vantrel::releaseDownloadPath() + vantrel::releaseAssetName();
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    for (const char* dropped : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy",
                                "SSL_CERT_DIR", "SSL_CERT_FILE", "ZELK_CACHE_DIR", "TMPDIR"}) {
      if (name == dropped) goto skip;
    }
    environment.push_back(entry);
  skip:;
  }
  environment.push_back("HTTPS_PROXY=" + proxy.url());
  environment.push_back("SSL_CERT_FILE=" + host.certificates().caFile);
  const std::string tmp = *work + "/tmp";
  if (!vantrel::platformMkdirAll(tmp, 0700)) die("cannot create " + tmp);
  environment.push_back("TMPDIR=" + tmp);

  std::vector<double> launcherMs, referenceMs, peaks;
  for (int run = -1; run < runs; ++run) {  // run -1 warms the page cache
    const std::string cache = *work + "/cache-" + std::to_string(run + 1);
    std::vector<std::string> launcherEnv = environment;
    launcherEnv.push_back("ZELK_CACHE_DIR=" + cache);
    const Finished launcher = runMeasured({BENCH_LAUNCHER, "--version"}, launcherEnv);
    // Every run has a cache and a reference directory of its own, so what a
    // failed removal leaves changes no later run.
    vantrel::ignoreError(vantrel::platformRemoveAll(cache));

    const std::string unpacked = *work + "/reference-" + std::to_string(run + 1);
    if (!vantrel::platformMkdirAll(unpacked, 0755)) die("cannot create " + unpacked);
    const std::string script =
        "curl -sS --fail -o \"$1/archive\" --proxy \"$2\" --cacert \"$3\" \"$4\" && "
        "sha256sum \"$1/archive\" >/dev/null && tar xzf \"$1/archive\" -C \"$1\"";
    const Finished reference = runMeasured(
        {"/bin/sh", "-c", script, "sh", unpacked, proxy.url(), host.certificates().caFile, archiveURL}, environment);
    vantrel::ignoreError(vantrel::platformRemoveAll(unpacked));
    if (run < 0) continue;
    launcherMs.push_back(launcher.ms);
    referenceMs.push_back(reference.ms);
    peaks.push_back(launcher.peakMiB);
  }
  proxy.stop();
  host.stop();

  const Sample ours = vantrel::bench::summarize(launcherMs);
  const Sample reference = vantrel::bench::summarize(referenceMs);
  const Sample peak = vantrel::bench::summarize(peaks);
  std::printf("archive: %.1f MiB compressed, %d runs, through the CONNECT proxy\n",
              static_cast<double>(archiveStatus->size()) / (1 << 20), runs);
  vantrel::bench::printHeader();
  vantrel::bench::printRow("release: cold install (launcher, empty cache)", ours, "ms", "curl -o + sha256sum + tar xzf",
                           reference.median);
  vantrel::bench::printRow("reference: curl -o + sha256sum + tar xzf", reference, "ms", "", 0);
  vantrel::bench::printRow("release: launcher peak RSS during cold install", peak, "MiB", "budget 16 MiB", 16.0);
  measureBrokenTransfers(*work, quick ? 20 : 100, runs, environment);
  // The figures are out; a work directory left behind is only litter.
  vantrel::ignoreError(vantrel::platformRemoveAll(*work));
  return 0;
}
