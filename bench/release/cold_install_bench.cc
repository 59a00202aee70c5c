// Cold install: the launcher started with an empty package cache downloads a
// release archive of about 200 MiB (20 MiB with --quick) from the local HTTPS
// release host through the CONNECT proxy, checks it against the manifest,
// extracts, test-runs and publishes the binary, and hands over to it. The
// reference fetches the same archive from the same host through the same
// proxy with curl -o, hashes it with sha256sum and unpacks it with tar xzf.
// Also reported: the launcher's peak resident memory during the install.
// Then fleets of launchers started at once on one empty cache (see
// measureFleets); --fleet-launcher runs them with another build of the
// launcher, to compare, and --fleets-only leaves out the rows before them.
//   cold_install_bench [--quick] [--runs N] [--fleet-launcher PATH] [--fleets-only]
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

// Starts a program with its output discarded, without waiting.
pid_t startQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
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
  return child;
}

// Waits for a program started by startQuiet, which must succeed.
rusage waitQuiet(pid_t child, const std::string& name) {
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) die("wait4 failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(name + " failed");
  return usage;
}

// Runs a program to its end with its output discarded; wall time and the
// peak resident size of the process (across its exec, the largest image).
Finished runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  const int64_t start = vantrel::platformMonotonicNs();
  const rusage usage = waitQuiet(startQuiet(argv, environment), argv[0]);
  Finished finished;
  finished.ms = static_cast<double>(vantrel::platformMonotonicNs() - start) / 1e6;
  finished.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;
  return finished;
}

// A release of about `mebibytes` built in work/release-<name>, served by a
// host of its own behind a CONNECT proxy of its own.
struct ServedRelease {
  ServedRelease(const std::string& work, const std::string& name, int64_t mebibytes, const std::string& purpose)
      : directory(build(work + "/release-" + name, mebibytes, purpose)),
        size(sizeOf(directory + "/" + vantrel::releaseAssetName())),
        host(options(directory, work)),
        proxy(host.port()),
        assetPath(vantrel::releaseDownloadPath() + vantrel::releaseAssetName()) {}

  /// `base` with this release's proxy.
  std::vector<std::string> environment(const std::vector<std::string>& base) const {
    std::vector<std::string> result;
    for (const std::string& entry : base) {
      if (!entry.starts_with("HTTPS_PROXY=")) result.push_back(entry);
    }
    result.push_back("HTTPS_PROXY=" + proxy.url());
    return result;
  }

  void stop() {
    proxy.stop();
    host.stop();
  }

  static std::string build(const std::string& directory, int64_t mebibytes, const std::string& purpose) {
    if (!vantrel::platformMkdirAll(directory, 0755)) die("cannot create " + directory);
    std::fprintf(stderr, "cold_install_bench: building a %lld MiB release for %s\n", static_cast<long long>(mebibytes),
                 purpose.c_str());
    buildRelease(directory, mebibytes << 20);
    return directory;
  }
  static int64_t sizeOf(const std::string& path) {
    auto status = vantrel::platformStat(path);
    if (!status) die(status.error().message());
    return status->size();
  }
  static vantrel::testing::ReleaseHost::Options options(const std::string& directory, const std::string& work) {
    vantrel::testing::ReleaseHost::Options result;
    result.root = directory;
    result.certDir = work + "/certs";
    result.prefix = vantrel::releaseDownloadPath();
    return result;
  }

  std::string directory;
  int64_t size;
  vantrel::testing::ReleaseHost host;
  vantrel::testing::ConnectProxy proxy;
  std::string assetPath;
};

// A cold install through a host that cuts the archive's transfer twice, at a
// third and at two thirds, next to the same install unbroken: the launcher
// resumes each time (the host sends a strong ETag and serves ranges), and
// waits its usual second before each retry. A host that ignores ranges
// shows what restarting from the first byte costs instead.
void measureBrokenTransfers(const std::string& work, int64_t mebibytes, int runs,
                            const std::vector<std::string>& baseEnvironment) {
  ServedRelease served(work, "resume", mebibytes, "the broken transfers");
  const int64_t size = served.size;
  auto& host = served.host;
  const std::string& assetPath = served.assetPath;
  const std::vector<std::string> environment = served.environment(baseEnvironment);

  vantrel::testing::ResponseRule rule;
  rule.etag = "\"bench-release\"";
  rule.ranges = true;
  std::vector<double> unbrokenMs, brokenMs, restartedMs;
  for (int run = -1; run < runs; ++run) {  // run -1 warms the page cache
    std::vector<double>* series[] = {&unbrokenMs, &brokenMs, &restartedMs};
    for (int kind = 0; kind < 3; ++kind) {
      vantrel::testing::ResponseRule answer = rule;
      answer.ranges = kind != 2;
      host.setRule(assetPath, answer);
      for (int cut = 1; kind > 0 && cut <= 2; ++cut) {
        answer.cutAt = size * cut / 3;
        host.queueRule(assetPath, answer);
      }
      const std::string cache = work + "/cache-resume-" + std::to_string(run + 1) + "-" + std::to_string(kind);
      std::vector<std::string> launcherEnv = environment;
      launcherEnv.push_back("ZELK_CACHE_DIR=" + cache);
      const Finished launcher = runMeasured({BENCH_LAUNCHER, "--version"}, launcherEnv);
      vantrel::ignoreError(vantrel::platformRemoveAll(cache));
      if (run >= 0) series[kind]->push_back(launcher.ms);
    }
  }
  served.stop();

  const Sample unbroken = vantrel::bench::summarize(unbrokenMs);
  const std::string label = std::to_string(mebibytes) + " MiB";
  vantrel::bench::printRow("release: " + label + " cold install, transfer unbroken", unbroken, "ms", "", 0);
  vantrel::bench::printRow("release: " + label + " cold install, broken twice", vantrel::bench::summarize(brokenMs),
                           "ms", label + " cold install, unbroken", unbroken.median);
  vantrel::bench::printRow("release: " + label + " broken twice, ranges ignored",
                           vantrel::bench::summarize(restartedMs), "ms", label + " cold install, unbroken",
                           unbroken.median);
}

// A fleet started cold together: 8 and 32 launchers at once on one empty
// cache, each with a temporary directory of its own as containers have,
// against one cold start of the same release in the same run; and the bytes
// the host served for the archive over its size (1 when the fleet shares one
// transfer).
void measureFleets(const std::string& work, int64_t mebibytes, int runs,
                   const std::vector<std::string>& baseEnvironment, const std::string& launcher) {
  ServedRelease release(work, "fleet", mebibytes, "the fleets");
  const double size = static_cast<double>(release.size);
  auto& host = release.host;
  const std::string& assetPath = release.assetPath;
  std::vector<std::string> environment;
  for (const std::string& entry : release.environment(baseEnvironment)) {
    if (!entry.starts_with("TMPDIR=")) environment.push_back(entry);
  }

  constexpr int kFleets[] = {8, 32};
  std::vector<double> singleMs, fleetMs[2], served[2];
  for (int run = -1; run < runs; ++run) {  // run -1 warms the page cache
    const std::string tag = std::to_string(run + 1);
    std::vector<std::string> single = environment;
    single.push_back("ZELK_CACHE_DIR=" + work + "/cache-single-" + tag);
    single.push_back("TMPDIR=" + work + "/tmp");
    const Finished one = runMeasured({launcher, "--version"}, single);
    vantrel::ignoreError(vantrel::platformRemoveAll(work + "/cache-single-" + tag));
    for (int kind = 0; kind < 2; ++kind) {
      const std::string cache = work + "/cache-fleet-" + tag + "-" + std::to_string(kind);
      const int64_t before = host.bodyBytesSent(assetPath);
      std::vector<pid_t> fleet;
      const int64_t start = vantrel::platformMonotonicNs();
      for (int i = 0; i < kFleets[kind]; ++i) {
        const std::string tmp = work + "/tmp-fleet-" + std::to_string(i);
        if (!vantrel::platformMkdirAll(tmp, 0700)) die("cannot create " + tmp);
        std::vector<std::string> member = environment;
        member.push_back("ZELK_CACHE_DIR=" + cache);
        member.push_back("TMPDIR=" + tmp);
        fleet.push_back(startQuiet({launcher, "--version"}, member));
      }
      for (const pid_t pid : fleet) waitQuiet(pid, launcher);
      const double ms = static_cast<double>(vantrel::platformMonotonicNs() - start) / 1e6;
      vantrel::ignoreError(vantrel::platformRemoveAll(cache));
      if (run < 0) continue;
      fleetMs[kind].push_back(ms);
      served[kind].push_back(static_cast<double>(host.bodyBytesSent(assetPath) - before) / size);
    }
    if (run >= 0) singleMs.push_back(one.ms);
  }
  release.stop();

  const Sample one = vantrel::bench::summarize(singleMs);
  const std::string label = std::to_string(mebibytes) + " MiB";
  vantrel::bench::printRow("release: " + label + " one cold start", one, "ms", "", 0);
  for (int kind = 0; kind < 2; ++kind) {
    const std::string fleet = std::to_string(kFleets[kind]) + " at once";
    vantrel::bench::printRow("release: " + label + " " + fleet + ", empty cache",
                             vantrel::bench::summarize(fleetMs[kind]), "ms", label + " one cold start", one.median);
    vantrel::bench::printRow("release: " + fleet + ", bytes served / archive", vantrel::bench::summarize(served[kind]),
                             "x", "goal 1", 1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 0;
  std::string fleetLauncher = BENCH_LAUNCHER;
  bool fleetsOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--fleet-launcher") == 0 && i + 1 < argc) {
      fleetLauncher = argv[++i];
    } else if (std::strcmp(argv[i], "--fleets-only") == 0) {
      fleetsOnly = true;
    } else {
      die("usage: cold_install_bench [--quick] [--runs N] [--fleet-launcher PATH] [--fleets-only]");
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

  if (fleetsOnly) {
    vantrel::bench::printHeader();
    measureFleets(*work, quick ? 10 : 50, runs, environment, fleetLauncher);
    vantrel::ignoreError(vantrel::platformRemoveAll(*work));
    return 0;
  }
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
  measureFleets(*work, quick ? 10 : 50, runs, environment, fleetLauncher);
  // The figures are out; a work directory left behind is only litter.
  vantrel::ignoreError(vantrel::platformRemoveAll(*work));
  return 0;
}
