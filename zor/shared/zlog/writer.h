#pragma once
// The combining writer: how composed entries reach the output, whole, from
// many threads at once. Internal to the package.
//
// Entries go out through slots. Each thread appends its whole entries, in call
// order, to a slot of its own; the one thread that holds the writer role at a
// time takes the pending text of every slot that has some, by swapping buffers,
// and writes it all with one writev, one iovec per slot and output. Composing
// and appending take no shared lock, the file gets few large appends, and an
// entry stays whole because only the writer writes.
//
// A slot lives for the rest of the process: a thread hands it back when it
// ends, and a later thread takes it over, pending text and all.
//
// The role moves between callers, never to a thread of its own:
//   idle    --(a caller appends)-------------------------> held
//   held    --(8 rounds or 512 KiB written)--------------> offered
//   offered --(the next caller that appends)-------------> claimed
//   claimed --(the holder ends its round)----------------> handed --> held by the claimer
//   held    --(nothing listed any more)------------------> idle
// A caller whose own backlog passes 256 KiB waits for the writer's next round.
// Fatalf closes the role to everybody else, takes it, writes what is listed
// and ends the process; it and Panicf wait at most a second for that.
//
// Why not one lock and one write per entry: zlog_bench (RelWithDebInfo, on
// 8 cores shared with other builds, load 20 to 110), five runs taken in turn
// with a variant whose WriteEntry writes each entry under one mutex; entries
// per second, lowest to highest run:
//                                combining       one lock, one write
//   BM_RequestEntries  1 thread   171k - 301k     196k - 383k
//                      8 threads  0.88M - 2.06M   284k - 395k
//   BM_Entry600        1 thread   178k - 257k     197k - 286k
//                      8 threads  464k - 852k     249k - 363k
// On one thread the two are alike. On eight, the plain writer's callers queue
// on its lock and on the descriptor, one small append each, and throughput
// drops below that of one thread; the combining writer gives the file a few
// large appends and scales.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "zor/shared/zlog/zlog.h"

namespace zlog::detail {

// Where entries go. Published whole and never changed afterwards.
struct Output {
  std::shared_ptr<LogFile> file;  // null: standard output, console mode
  int fd = STDOUT_FILENO;
  bool file_mode() const { return file != nullptr; }
};

// A thread's slot.
struct Slot;

// A slot for the calling thread: one an ended thread gave back, or a new one.
Slot* AcquireSlot();
// Gives the slot back when its thread ends; text still pending in it is
// written by the writer that takes it.
void ReleaseSlot(Slot* slot);

// Hands one whole entry for out to the write path; it is written before this
// call returns, or by the holder of the role before that holder's call
// returns. Returns the slot's byte count after the entry, for WaitWritten.
std::uint64_t WriteEntry(Slot& slot, const std::shared_ptr<const Output>& out, std::string_view line);

// As WriteEntry, but leaves the entry queued for the next write (Flush, or
// another caller's) rather than writing it now.
std::uint64_t QueueEntry(Slot& slot, const std::shared_ptr<const Output>& out, std::string_view line);
// Writes what is queued, as WriteEntry does after its append.
void Flush();

// Returns once the slot's text up to upto is written, or at the bound of a
// second (other threads may go on logging, and the output may block).
void WaitWritten(Slot& slot, std::uint64_t upto);

// Ends the process with status 1 once everything listed is written, while no
// other thread writes, so that no entry is cut short; at the bound it ends
// the process anyway.
[[noreturn]] void WriteAllAndExit();

}  // namespace zlog::detail
