#include <string>
#include <vector>

#include "core/interrupt_unix.h"
#include "core/platform_unix.h"
#include "launcher/command_line.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor must not be
  // taken over by a lock file, an archive or a socket.
  vantrel::platformFillClosedStandardDescriptors();
  vantrel::platformSetUpWorkingState();
  vantrel::platformInstallInterruptHandlers();
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return vantrel::runLauncher(args);
}
