// Cold install: the launcher started with an empty package cache downloads a
// release archive from the local HTTPS release host through the CONNECT
// proxy, checks it against the manifest, extracts, test-runs and publishes
// the binary, and hands over to it. Two releases of a binary of about 200
// MiB (20 MiB with --quick): one padded with random bytes, which gzip
// cannot compress and which inflate at no cost, and one that compresses as
// a real program does, built from this machine's own ELF files and packed
// with gzip -9 (about 2:1).
// For each, in the same runs: the phases of the install (the launcher's
// trace), the floors (the transfer alone with curl -o from the same host,
// one inflate with igzip -dc, a synced write of the binary with dd
// conv=fsync) and the floor of a design whose first pass overlaps the
// transfer, max(transfer, inflate) + inflate + synced write; the reference
// curl -o + sha256sum + tar xzf; the launcher's peak resident memory.
// Then fleets of launchers started at once on one empty cache (see
// measureFleets); --fleets-only leaves out the rows before them.
//   cold_install_bench [--quick] [--runs N] [--launcher PROGRAM] [--fleets-only]
// --launcher measures another build of the launcher (an earlier one, say).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/bench.h"
#include "common/machine_code.h"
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

std::string launcherProgram = BENCH_LAUNCHER;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "cold_install_bench: %s\n", message.c_str());
  std::exit(1);
}

enum class Content { incompressible, realistic };

// The stand-in tool followed by `paddingBytes` of `content`: a runnable
// candidate. Incompressible padding is packed with gzip -1 (it would not get
// smaller), realistic padding with gzip -9, as a release is.
void buildRelease(const std::string& directory, int64_t paddingBytes, Content content = Content::incompressible) {
  const std::string standin = vantrel::testing::readFile(BENCH_STANDIN);
  const int64_t binarySize = static_cast<int64_t>(standin.size()) + paddingBytes;
  const std::string archive = directory + "/" + vantrel::releaseAssetName();
  vantrel::bench::MachineCode code;
  vantrel::testing::writeLargeReleaseTarGz(
      archive, binarySize,
      [&](std::string& chunk, int64_t offset) {
        // The stand-in's own bytes first, then the padding.
        size_t fixed = 0;
        if (offset < static_cast<int64_t>(standin.size())) {
          fixed = std::min(chunk.size(), standin.size() - static_cast<size_t>(offset));
          standin.copy(chunk.data(), fixed, static_cast<size_t>(offset));
        }
        if (fixed == chunk.size()) return;
        if (content == Content::realistic) {
          code.fill(chunk.data() + fixed, chunk.size() - fixed);
        } else if (!vantrel::platformRandomBytes(chunk.data() + fixed, chunk.size() - fixed)) {
          die("no random bytes");
        }
      },
      content == Content::realistic ? 9 : 1);
  const auto digest = vantrel::fileSHA256(archive);
  if (!digest) die("cannot hash " + archive + ": " + digest.error().message());
  vantrel::testing::writeFile(directory + "/checksums.txt",
                              vantrel::hexEncode(*digest) + "  " + vantrel::releaseAssetName() + "\n");
}

struct Finished {
  double ms = 0;
  double peakMiB = 0;
};

// Runs a program to its end with its output discarded (its standard error
// into `errPath` when given); wall time and the peak resident size of the
// process (across its exec, the largest image).
Finished runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     const std::string& errPath = "") {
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
    ::dup2(errPath.empty() ? null : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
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
  environment.push_back("SSL_CERT_FILE=" + host.certificates().caFile);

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
      const Finished launcher = runMeasured({launcherProgram, "--version"}, launcherEnv);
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

// The phases of the launcher's trace closing line ("phases: download
// 12.3ms, ..., total 45.6ms"), in milliseconds by name, in their order.
std::vector<std::pair<std::string, double>> tracedPhases(const std::string& trace) {
  std::vector<std::pair<std::string, double>> phases;
  const size_t at = trace.rfind("phases: ");
  if (at == std::string::npos) die("the launcher's trace has no closing line");
  const std::string line = trace.substr(at + 8, trace.find('\n', at) - at - 8);
  size_t begin = 0;
  while (begin < line.size()) {
    size_t end = line.find(", ", begin);
    if (end == std::string::npos) end = line.size();
    const std::string piece = line.substr(begin, end - begin);
    const size_t space = piece.rfind(' ');
    if (space != std::string::npos) phases.emplace_back(piece.substr(0, space), std::atof(piece.c_str() + space + 1));
    begin = end + 2;
  }
  return phases;
}

// Cold installs of the release in `releaseDir`, each run beside its floors
// and the reference, measured one after another in the same round.
void measureColdInstall(const std::string& work, const std::string& label, const std::string& releaseDir, int runs,
                        const std::vector<std::string>& baseEnvironment) {
  auto archiveStatus = vantrel::platformStat(releaseDir + "/" + vantrel::releaseAssetName());
  if (!archiveStatus) die(archiveStatus.error().message());
  vantrel::testing::ReleaseHost::Options options;
  options.root = releaseDir;
  options.certDir = work + "/certs";
  options.prefix = vantrel::releaseDownloadPath();
  vantrel::testing::ReleaseHost host(options);
  vantrel::testing::ConnectProxy proxy(host.port());
  std::vector<std::string> environment = baseEnvironment;
  environment.push_back("HTTPS_PROXY=" + proxy.url());
  environment.push_back("SSL_CERT_FILE=" + host.certificates().caFile);

  // The launcher is built for its real release host; the proxy takes every
  // tunnel to the local one, for the reference alike.
  const std::string archiveURL = std::string("https://") + vantrel::build::kReleaseHost +
                                 vantrel::releaseDownloadPath() + vantrel::releaseAssetName();
  std::vector<double> launcherMs, referenceMs, peaks, transferMs, inflateMs, writeMs, floorMs;
  std::map<std::string, std::vector<double>> phaseMs;
  std::vector<std::string> phaseOrder;
  const std::string trace = work + "/trace";
  for (int run = -1; run < runs; ++run) {  // run -1 warms the page cache
    const std::string cache = work + "/cache-" + std::to_string(run + 1);
    std::vector<std::string> launcherEnv = environment;
    launcherEnv.push_back("ZELK_CACHE_DIR=" + cache);
    launcherEnv.push_back("VANTREL_LOG=debug");
    const Finished launcher = runMeasured({launcherProgram, "--version"}, launcherEnv, trace);
    // Every run has a cache and a reference directory of its own, so what a
    // failed removal leaves changes no later run.
    vantrel::ignoreError(vantrel::platformRemoveAll(cache));

    const std::string unpacked = work + "/reference-" + std::to_string(run + 1);
    if (!vantrel::platformMkdirAll(unpacked, 0755)) die("cannot create " + unpacked);
    const std::string script =
        "curl -sS --fail -o \"$1/archive\" --proxy \"$2\" --cacert \"$3\" \"$4\" && "
        "sha256sum \"$1/archive\" >/dev/null && tar xzf \"$1/archive\" -C \"$1\"";
    const Finished reference = runMeasured(
        {"/bin/sh", "-c", script, "sh", unpacked, proxy.url(), host.certificates().caFile, archiveURL}, environment);
    const std::string floors = work + "/floors";
    if (!vantrel::platformMkdirAll(floors, 0700)) die("cannot create " + floors);
    const Finished transfer = runMeasured({"/usr/bin/curl", "-sS", "--fail", "-o", floors + "/archive", "--proxy",
                                           proxy.url(), "--cacert", host.certificates().caFile, archiveURL},
                                          environment);
    const Finished inflate =
        runMeasured({"/bin/sh", "-c", "exec igzip -dc \"$1\" >/dev/null", "sh", floors + "/archive"}, environment);
    const Finished write = runMeasured({"/bin/dd", "if=" + unpacked + "/" + vantrel::binaryName,
                                        "of=" + floors + "/binary", "bs=1M", "conv=fsync", "status=none"},
                                       environment);
    vantrel::ignoreError(vantrel::platformRemoveAll(unpacked));
    vantrel::ignoreError(vantrel::platformRemoveAll(floors));
    if (run < 0) continue;
    launcherMs.push_back(launcher.ms);
    referenceMs.push_back(reference.ms);
    peaks.push_back(launcher.peakMiB);
    transferMs.push_back(transfer.ms);
    inflateMs.push_back(inflate.ms);
    writeMs.push_back(write.ms);
    floorMs.push_back(std::max(transfer.ms, inflate.ms) + inflate.ms + write.ms);
    for (const auto& [name, ms] : tracedPhases(vantrel::testing::readFile(trace))) {
      if (!phaseMs.contains(name)) phaseOrder.push_back(name);
      phaseMs[name].push_back(ms);
    }
  }
  proxy.stop();
  host.stop();

  const Sample floor = vantrel::bench::summarize(floorMs);
  const Sample reference = vantrel::bench::summarize(referenceMs);
  const std::string design = "floor " + label + ": max(t, i) + i + w";
  std::printf("%s: %.1f MiB compressed, %d runs, through the CONNECT proxy\n", label.c_str(),
              static_cast<double>(archiveStatus->size()) / (1 << 20), runs);
  vantrel::bench::printRow("cold install " + label, vantrel::bench::summarize(launcherMs), "ms", design, floor.median);
  for (const std::string& name : phaseOrder) {
    if (name == "total") continue;
    vantrel::bench::printRow("  phase " + name, vantrel::bench::summarize(phaseMs[name]), "ms", "", 0);
  }
  vantrel::bench::printRow(design, floor, "ms", "", 0);
  vantrel::bench::printRow("  floor t: transfer (curl -o)", vantrel::bench::summarize(transferMs), "ms", "", 0);
  vantrel::bench::printRow("  floor i: one inflate (igzip -dc)", vantrel::bench::summarize(inflateMs), "ms", "", 0);
  vantrel::bench::printRow("  floor w: synced write (dd conv=fsync)", vantrel::bench::summarize(writeMs), "ms", "", 0);
  vantrel::bench::printRow("reference " + label + ": curl, sha256sum, tar xzf", reference, "ms", "", 0);
  vantrel::bench::printRow("peak RSS, cold install " + label, vantrel::bench::summarize(peaks), "MiB", "budget 16 MiB",
                           16.0);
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
  bool fleetsOnly = false;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--launcher") == 0 && i + 1 < argc) {
      launcherProgram = argv[++i];
    } else if (std::strcmp(argv[i], "--fleets-only") == 0) {
      fleetsOnly = true;
    } else {
      die("usage: cold_install_bench [--quick] [--runs N] [--launcher PROGRAM] [--fleets-only]");
    }
  }
  if (runs <= 0) runs = quick ? 3 : 5;
  for (const char* tool : {"/usr/bin/curl", "/usr/bin/igzip", "/bin/dd"}) {
    if (::access(tool, X_OK) != 0) die(std::string("the floors need ") + tool);
  }

  auto work = vantrel::platformMkdirTemp(vantrel::platformTemporaryDirectory(), "vantrel-cold-install-bench-*", 0700);
  if (!work) die(work.error().message());
  const int64_t mebibytes = quick ? 20 : 192;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    for (const char* dropped : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy",
                                "SSL_CERT_DIR", "SSL_CERT_FILE", "ZELK_CACHE_DIR", "TMPDIR", "VANTREL_LOG"}) {
      if (name == dropped) goto skip;
    }
    environment.push_back(entry);
  skip:;
  }
  const std::string tmp = *work + "/tmp";
  if (!vantrel::platformMkdirAll(tmp, 0700)) die("cannot create " + tmp);
  environment.push_back("TMPDIR=" + tmp);

  vantrel::bench::printHeader();
  if (fleetsOnly) {
    measureFleets(*work, quick ? 10 : 50, runs, environment, launcherProgram);
    vantrel::ignoreError(vantrel::platformRemoveAll(*work));
    return 0;
  }
  for (const Content content : {Content::incompressible, Content::realistic}) {
    const bool real = content == Content::realistic;
    const std::string label = std::string(real ? "real code " : "random ") + std::to_string(mebibytes) + " MiB";
    const std::string releaseDir = *work + (real ? "/release-real" : "/release-random");
    if (!vantrel::platformMkdirAll(releaseDir, 0755)) die("cannot create " + releaseDir);
    std::fprintf(stderr, "cold_install_bench: building the %s release in %s\n", label.c_str(), releaseDir.c_str());
    buildRelease(releaseDir, mebibytes << 20, content);
    measureColdInstall(*work, label, releaseDir, runs, environment);
    vantrel::ignoreError(vantrel::platformRemoveAll(releaseDir));
  }
  measureBrokenTransfers(*work, quick ? 20 : 100, runs, environment);
  measureFleets(*work, quick ? 10 : 50, runs, environment, launcherProgram);
  // The figures are out; a work directory left behind is only litter.
  vantrel::ignoreError(vantrel::platformRemoveAll(*work));
  return 0;
}
