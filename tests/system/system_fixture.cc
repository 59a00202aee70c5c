#include "system/system_fixture.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "core/platform_unix.h"
#include "core/sha256.h"
#include "core/text.h"
#include "support/files.h"

namespace vantrel::testing {

SystemWorld::SystemWorld() {
  for (const char* sub : {"cache", "home", "tmp", "release", "certs"}) {
    if (!platformMkdirAll(dir_.at(sub), 0755)) throw std::runtime_error("cannot create test directories");
  }
  const std::string packed = std::string(VANTREL_TEST_BINARY_DIR) + "/release/";
  writeFile(archivePath(), readFile(packed + releaseAssetName));
  writeFile(releaseDir() + "/checksums.txt", readFile(packed + "checksums.txt"));
  ReleaseHost::Options options;
  options.root = releaseDir();
  options.certDir = dir_.at("certs");
  options.prefix = releasePathPrefix;
  host_ = std::make_unique<ReleaseHost>(options);
  proxy_ = std::make_unique<ConnectProxy>(host_->port());
}

SystemWorld::~SystemWorld() {
  proxy_->stop();
  host_->stop();
}

void SystemWorld::serveArchive(const std::string& bytes) {
  writeFile(archivePath(), bytes);
  serveManifest(sha256Hex(bytes) + "  " + releaseAssetName + "\n");
}

void SystemWorld::serveManifest(const std::string& text) { writeFile(releaseDir() + "/checksums.txt", text); }

void SystemWorld::seedCache(const std::string& program) {
  if (!platformMkdirAll(versionDir(), 0755)) throw std::runtime_error("cannot create the version directory");
  // A new file rather than the old one rewritten: the old one may be running
  // (a write would fail with ETXTBSY), and a new file takes the mode given.
  if (auto removed = platformUnlink(cachedBinary()); !removed && !removed.error().is(ENOENT)) {
    throw std::runtime_error(removed.error().message());
  }
  writeFile(cachedBinary(), readFile(program), 0755);
}

std::vector<std::string> SystemWorld::environment(const std::string& tmpdir,
                                                  const std::vector<std::string>& extra) const {
  std::vector<std::string> overrides = {
      "ZELK_CACHE_DIR=" + dir_.at("cache"), "HOME=" + dir_.at("home"), "TMPDIR=" + tmpdir,
      "HTTPS_PROXY=" + proxy_->url(), "SSL_CERT_FILE=" + host_->certificates().caFile,
  };
  // An entry of `extra` takes the place of the default of the same name.
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::erase_if(overrides, [&](const std::string& entry) {
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return nameOf(e) == nameOf(entry); });
  });
  overrides.insert(overrides.end(), extra.begin(), extra.end());
  return environmentWith(overrides, {"XDG_CACHE_HOME", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                                     "all_proxy", "SSL_CERT_DIR", "VANTREL_RELEASE_MIRROR"});
}

RunResult SystemWorld::launch(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {VANTREL_TEST_INSTALLED_LAUNCHER};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.environment = environment(tmpdir(), extra);
  return runProgram(argv, options);
}

std::vector<std::string> entriesOf(const std::string& directory) {
  auto names = platformReadDirNames(directory);
  return names ? *names : std::vector<std::string>{};
}

pid_t startLauncher(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                    const std::string& outFile, const std::string& errFile) {
  std::vector<std::string> argv = {VANTREL_TEST_INSTALLED_LAUNCHER};
  argv.insert(argv.end(), args.begin(), args.end());
  return startProgram(argv, environment, outFile, errFile);
}

}  // namespace vantrel::testing
