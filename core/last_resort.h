// The last resort of an interrupted run: the process ends when asked even when
// the run cannot unwind.
//
// An interruption (Ctrl+C, SIGTERM, SIGHUP; core/error.h) normally unwinds the
// run. A thread may be where no flag is looked at: third-party code that never
// returns, a system call on a file system that stopped answering. Once armed, a
// watchdog thread sees to it that the process ends all the same: when an
// interruption is still in force LAST_RESORT_AFTER after it began, or at once
// when a second signal arrives meanwhile, it
//   1. kills the process groups of the external tools still running (SIGKILL),
//   2. removes the scratch directories still registered, for at most
//      SCRATCH_REMOVAL_WAIT: each is first renamed within its parent (its name
//      with an ending, which the start-of-run sweep still removes), so that
//      what still writes into it by its path writes nowhere, and its removal
//      is tried again while something is left (a directory on a dead mount
//      stays),
//   3. releases the run locks still registered,
//   4. ends the process by the last signal that arrived (its default action),
//      without unwinding, running destructors or flushing anything.
// This is what a kill -9 at that moment would leave, less the scratch files and
// the locks: every published state stays crash-safe. An interruption taken as an
// answer (the flag cleared) stands the watchdog down; a deferred one
// (core::DeferredInterruption) holds it back until the deferral ends, except
// for a second signal.
//
// The owners register what the watchdog sees to with a LastResortEntry, held as
// long as the thing needs seeing to: ScratchDir (core/fs.h), the process runner
// (core/process.h) and the run lock.
//
// Thread-safety: entries are made and dropped from any thread; the registry's
// lock is held only to add, remove or copy entries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kolvex::core {

// How long an interruption may take to unwind the run before the last resort ends
// the process: the run then ends well within a second of the signal.
inline constexpr std::chrono::milliseconds LAST_RESORT_AFTER{600};
// How long the last resort waits for the removal of scratch directories.
inline constexpr std::chrono::milliseconds SCRATCH_REMOVAL_WAIT{200};
// What the name of a scratch directory ends with once the last resort has
// renamed it for its removal.
inline constexpr std::string_view ENDED_SCRATCH_SUFFIX = ".ended";

// Installs the interruption handler, blocks the interruption signals in the
// calling thread (and so in every thread it starts from then on) and starts the
// watchdog thread, which alone takes them: a thread stuck in a system call
// would hold up a signal the kernel gave it to handle. An interruption ends the
// process once it has been in force for `after`. Idempotent (the first call
// sets `after`); commands that run the pipeline call it first, from the main
// thread, before starting others.
void arm_last_resort(std::chrono::milliseconds after = LAST_RESORT_AFTER);

// Ends the process by signal `number` with its default action, unwinding
// nothing (exit status 128 + number if the signal does not end it). While the
// last resort is ending the process, it waits for that instead, and so does a
// program that returns from main once the last resort is armed: the last
// resort ends the process by its own signal once it has done what it does.
[[noreturn]] void end_by_signal(int number);

// One thing the last resort sees to while the entry lives. Move-only; a default
// entry registers nothing.
class LastResortEntry {
 public:
  // A directory to remove, with everything inside.
  static LastResortEntry scratch_directory(const std::filesystem::path& path);
  // A process group to kill.
  static LastResortEntry process_group(pid_t group);
  // A descriptor holding a flock(2) to release.
  static LastResortEntry held_lock(int fd);

  LastResortEntry() = default;
  LastResortEntry(LastResortEntry&& other) noexcept;
  LastResortEntry& operator=(LastResortEntry&& other) noexcept;
  LastResortEntry(const LastResortEntry&) = delete;
  LastResortEntry& operator=(const LastResortEntry&) = delete;
  ~LastResortEntry();

  // Withdraws the entry now.
  void reset() noexcept;

 private:
  explicit LastResortEntry(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

}  // namespace kolvex::core
