// One download for launchers that start cold together.
//
// Launchers that find the runtime set missing at the same moment (a CI
// fleet of containers on one cache volume, a shell loop, a build that
// starts many tools) would each fetch, check and extract the same release.
// Instead, the first of them downloads, and the others wait for it and then
// take the set it published through the normal readiness check.
//
// The claim file. While a download runs, the version directory holds
// sharedDownloadClaimName, a regular file of the user's (0644). Its first
// line is the record of the download, rewritten in place by one write (so
// the file never grows past one record):
//   "vantrel-download 1 role=R state=S pid=P token=T bytes=B total=N
//    lease=L set=I scope=SCOPE sum=H\n" (one line)
// state is "downloading", "published" or "failed"; bytes and total are the
// archive's figures (total -1 while unknown); lease is the writer's wall
// clock plus the stall limit at its last write; set, once published, is the
// identity of the binary it published (device, inode, ctime, size; "-"
// before); scope is the lock's PID scope of the writer (boot and PID
// namespace), which says where P means something; sum is a hash of
// everything before it, so that a read that met a write half-done is taken
// for no news. The downloader writes its end and then removes the file's
// name while it still holds its role; waiters read the end through their
// descriptors, and the next download makes a new file.
//
// Roles and their record locks. Whoever downloads holds an exclusive
// open-file-description record lock on one byte of the claim file: byte R
// for role R (0 <= R < sharedDownloadRoles). The kernel keeps it for as long
// as the holder's description is open and drops it however the holder ends,
// so a dead downloader is seen at once, from any PID namespace, and on a
// network file system that keeps such locks, from any machine. Exactly one
// process can hold a byte, so exactly one becomes the downloader of a role.
//   - A fresh download takes role 0, when the record is no download in
//     progress (none, "published" or "failed").
//   - A waiter that finds the byte of the record's role free has found the
//     downloader dead: it takes that byte and the download over.
//   - A waiter that finds the record unchanged for sharedDownloadStallMs has
//     found the download stalled: it takes byte R + 1 and downloads in that
//     role; the stalled holder sees the higher byte held before its next
//     write and stops writing the record (its own transfer goes on and may
//     still publish). After the last role stalls, waiters go on alone.
//   - An interrupted downloader removes the name without writing an end: a
//     waiter that then takes its byte finds the file nameless and the
//     download unfinished, and all start over on a new claim file, where
//     one of them downloads.
// Invariants:
//   - Only the holder of the byte of a role writes a record of that role,
//     and only while no higher role's byte is held.
//   - A waiter acts on "published" or "failed" only when that record was
//     written during its wait, or when the file has lost its name (its
//     download is over).
//   - A role is taken only when the set is still not ready: a binary found in
//     place since the launch's own check is checked again first (a download
//     may have ended between that check and the claim).
//   - Nothing here decides whether the set is usable: after "published" a
//     waiter runs the readiness check as any launch does, and downloads on
//     its own when it fails; only a binary that is still the very file the
//     downloader published (same identity) is not run by it once more.
//   - "failed" sends every waiter on on its own, at once: waiters never
//     queue behind each other to meet the same failure in turn.
//   - Nothing here holds the runtime-set lock, and launchers that do not
//     know the claim file ignore it: they download on their own as ever,
//     never waiting for this one or keeping it waiting.
// Where the file system keeps no record locks, the launcher that made the
// claim file (exclusive create) downloads, and waiters judge it as the lock
// judges an owner record: by its PID in this PID namespace and boot, by its
// lease elsewhere. Nobody takes such a download over: when it dies, stalls
// or fails, each waiter goes on alone, and the first to succeed removes a
// dead downloader's claim file. Where the claim file cannot be opened (a
// read-only cache), each launcher downloads on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace vantrel {

inline constexpr int sharedDownloadRoles = 4;
/// How long a download may show no progress before a waiter takes it over:
/// one whole request's time limit, the longest an attempt of the transfer
/// may go on without bringing a byte.
inline constexpr int64_t sharedDownloadStallMs = 120000;
/// The shortest time between two writes of the downloader's progress.
inline constexpr int64_t sharedDownloadPublishIntervalMs = 250;
/// How often a waiter looks at the claim file when nothing wakes it.
inline constexpr int64_t sharedDownloadPollMs = 100;
/// How long a wait lasts before a terminal is told whose download it is.
inline constexpr int64_t sharedDownloadNoticeMs = 1000;

/// Runs `download` (which fetches, checks and publishes the set into
/// `versionDirectory`) unless another launcher is downloading the same
/// release for it: then waits while that download lives and progresses,
/// and ends with success once it has published a set that passes the
/// readiness check. Takes a dead or stalled download over as the header
/// comment says; after a failure of the download it waited for, or when
/// the set it published does not pass, runs `download` on its own. With
/// `coordinate` false (a mirror directory) just runs `download`. A wait
/// ends at once on an interrupt, with interruptedError().
[[nodiscard]] Status downloadShared(const std::string& versionDirectory, bool coordinate,
                                    const std::function<Status()>& download);

/// "vantrel: waiting for the download by another vantrel (pid N)...", with
/// "(pid N in another PID namespace or boot)" for a downloader of another
/// PID namespace or boot (`scope` is its PID scope); its newline included.
std::string sharedDownloadNoticeLine(int64_t pid, const std::string& scope);

/// TEST-ONLY. The stall limit in force; tests shorten it.
extern int64_t sharedDownloadStallLimitMs;

}  // namespace vantrel
