/*
 * Checks a release archive's size and meters its members against four caller-supplied limits. The
 * two running totals, one of declared and one of actual sizes, belong to the caller, which passes
 * the same variable for every member of a pass; nothing here keeps state between calls. A member's
 * size is added only once it has passed its checks, so a refusal leaves the total as it was. The
 * limits are used as given, so they need validating first.
 */
#include "archive/limits.h"

#include <algorithm>
#include <limits>

#include "core/platform_unix.h"
#include "core/text.h"

namespace vantrel {

// The values are matched to the struct's fields by position, and all four are int64_t, so two
// swapped entries would still compile.
constinit const archiveResourceLimits defaultArchiveResourceLimits = {maxReleaseArchiveSize, maxArchiveMembers,
                                                                      maxArchiveMemberSize, maxArchiveExpandedSize};

namespace {

// One buffer per copy, on the stack: the copy never holds a member whole.
constexpr size_t kCopyBufferSize = 128 * 1024;

}  // namespace

std::string compressedLimitMessage(int64_t maxBytes) {
  return "release archive exceeds the " + std::to_string(maxBytes) + "-byte compressed safety limit";
}

Status validateArchiveResourceLimits(archiveResourceLimits limits) {
  // Zero is refused too: it does not stand for "no limit".
  if (limits.compressedBytes > 0 && limits.members > 0 && limits.memberBytes > 0 && limits.expandedBytes > 0) {
    return {};
  }
  return fail("invalid archive resource safety limits");
}

Status requireCompressedArchiveWithinLimit(const std::string& archivePath, archiveResourceLimits limits) {
  auto status = platformStat(archivePath);
  if (!status) return fail(status.error());
  if (!status->isRegular()) return fail("release archive is not a regular file");
  if (status->size() > limits.compressedBytes) return fail(compressedLimitMessage(limits.compressedBytes));
  return {};
}

Status accountDeclaredArchiveMember(const std::string& name, int64_t declaredSize, int64_t& declaredExpanded,
                                    archiveResourceLimits limits) {
  if (declaredSize < 0) return fail("archive member has a negative declared size: " + quote(name));
  if (declaredSize > limits.memberBytes) {
    return fail("archive member " + quote(name) + " exceeds the " + std::to_string(limits.memberBytes) +
                "-byte expanded safety limit");
  }
  // Subtracting from the limit instead of adding to the total cannot
  // overflow, whatever size a header claims.
  if (declaredSize > limits.expandedBytes || declaredExpanded > limits.expandedBytes - declaredSize) {
    return fail("archive exceeds the " + std::to_string(limits.expandedBytes) +
                "-byte aggregate expanded safety limit");
  }
  // With a limit of 100 and 70 already counted, 30 more passes (70 > 100 - 30 is false), while 31
  // fails (70 > 69).
  declaredExpanded += declaredSize;
  return {};
}

Status copyArchiveMemberWithLimits(ArchiveByteSink& destination, ArchiveByteSource& source, const std::string& name,
                                   int64_t declaredSize, int64_t& actualExpanded, archiveResourceLimits limits) {
  const int64_t remaining = limits.expandedBytes - actualExpanded;
  // With memberBytes 10 and 4 bytes remaining, copyLimit is 4 and the budget 5, so a fifth byte
  // proves the excess. At 0 remaining one byte is still tried, which lets an empty member through.
  const int64_t copyLimit = std::max<int64_t>(0, std::min(limits.memberBytes, remaining));
  // One byte beyond the budget is enough to tell oversized content from
  // content that fits, without reading any further into it.
  const int64_t budget = copyLimit < std::numeric_limits<int64_t>::max() ? copyLimit + 1 : copyLimit;

  char buffer[kCopyBufferSize];
  int64_t copied = 0;
  while (copied < budget) {
    // Never 0 inside the loop, so a read of 0 bytes can only mean that the content has ended.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buffer, budget - copied));
    auto got = source.read(buffer, want);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto written = destination.write(buffer, *got); !written) return written;
    copied += static_cast<int64_t>(*got);
  }

  if (copied > limits.memberBytes) {
    return fail("archive member " + quote(name) + " exceeds the " + std::to_string(limits.memberBytes) +
                "-byte actual expanded safety limit");
  }
  if (copied > remaining) {
    return fail("archive exceeds the " + std::to_string(limits.expandedBytes) +
                "-byte aggregate actual expanded safety limit");
  }
  // Comes after the limit tests because an oversized member is cut off at the budget, where
  // `copied` is not its real size.
  if (copied != declaredSize) {
    return fail("archive member " + quote(name) + " actual size " + std::to_string(copied) +
                " does not match declared size " + std::to_string(declaredSize));
  }
  actualExpanded += copied;
  return {};
}

}  // namespace vantrel
