#include "zor/shared/zlog/writer.h"

#include <limits.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/base/thread_annotations.h"
#include "platform/exec/exec.h"

namespace zlog::detail {

struct Segment {
  const Output* out;  // kept alive by the slot's ref or retired
  std::size_t end;    // end of its text in pending
};

struct alignas(64) Slot {
  base::Mutex mu;  // held for a copy or a swap, nearly always by the owner alone
  std::string pending ZOR_GUARDED_BY(mu);
  std::vector<Segment> segments ZOR_GUARDED_BY(mu);
  std::shared_ptr<const Output> ref ZOR_GUARDED_BY(mu);                   // the output of the last entry
  std::vector<std::shared_ptr<const Output>> retired ZOR_GUARDED_BY(mu);  // earlier outputs with pending text
  bool listed ZOR_GUARDED_BY(mu) = false;                                 // on g_listed
  bool owned ZOR_GUARDED_BY(mu) = false;                                  // a live thread appends to it
  // Written under mu when the slot is pushed on g_listed; the writer that
  // took the list from g_listed reads it without mu.
  Slot* next_listed = nullptr;
  std::uint64_t appended ZOR_GUARDED_BY(mu) = 0;  // bytes appended in all

  std::atomic<std::size_t> pending_bytes{0};  // size of pending, for waiting callers
  std::atomic<std::uint64_t> written{0};      // bytes of appended that are written
};

namespace {

void Pause(unsigned spins) {
  if (spins < 64) {
    __builtin_ia32_pause();
  } else {
    ::sched_yield();
  }
}

// A slot's own backlog past which its thread waits for the writer.
constexpr std::size_t kMaxPendingBytes = 256 * 1024;

// Slots with pending text, newest first.
std::atomic<Slot*> g_listed{nullptr};

// Slots of ended threads. Never destroyed: threads may end while the process
// ends.
struct FreeSlots {
  base::Mutex mu;
  std::vector<Slot*> slots ZOR_GUARDED_BY(mu);
};
FreeSlots& Free() {
  static base::NoDestructor<FreeSlots> free;
  return *free;
}

// Appends one whole entry for out; returns the slot's byte count after it.
std::uint64_t Append(Slot& slot, const std::shared_ptr<const Output>& out, std::string_view line) {
  base::MutexLock lk(slot.mu);
  if (slot.ref != out) {
    if (!slot.pending.empty()) slot.retired.push_back(std::move(slot.ref));
    slot.ref = out;
  }
  if (slot.segments.empty() || slot.segments.back().out != out.get()) {
    slot.segments.push_back({out.get(), slot.pending.size()});
  }
  slot.pending.append(line);
  slot.segments.back().end = slot.pending.size();
  slot.appended += line.size();
  slot.pending_bytes.store(slot.pending.size(), std::memory_order_relaxed);
  if (!slot.listed) {
    slot.listed = true;
    Slot* head = g_listed.load(std::memory_order_relaxed);
    do {
      slot.next_listed = head;
    } while (!g_listed.compare_exchange_weak(head, &slot, std::memory_order_seq_cst, std::memory_order_relaxed));
  }
  return slot.appended;
}

// The writer role. A holder that has written a while offers the role;
// the next caller that appends claims it and takes over once the holder has
// finished its round, so that nobody writes for others without bound while
// they keep appending. A holder with nothing left gives the role up.
enum Role : unsigned { kIdle, kHeld, kOffered, kClaimed, kHanded };
std::atomic<unsigned> g_role{kIdle};
// A holder offers the role after this many rounds or bytes: rounds of a few
// short entries cost little, and each claim makes the claimer wait for the
// holder's round.
constexpr unsigned kRoundsBeforeOffer = 8;
constexpr std::size_t kBytesBeforeOffer = 512 * 1024;
// Set by Fatalf: no caller takes the role any more, and holders give it up at
// the end of their round, so that the fatal caller gets it and the process
// ends while nobody else writes.
std::atomic<bool> g_closing{false};

// What the writer keeps between rounds; used only by the role's holder.
struct Taken {
  Slot* slot;
  std::string text;
  std::size_t first_segment;
  std::uint64_t appended;
};
struct Piece {
  int fd;
  const char* data;
  std::size_t size;
};
struct WriterState {
  std::vector<Taken> taken;
  std::vector<Segment> segments;
  std::vector<std::shared_ptr<const Output>> holds;
  std::vector<Piece> pieces;
  std::vector<std::string> spare;  // emptied buffers, swapped into slots
};
WriterState& Writer() {
  static base::NoDestructor<WriterState> w;
  return *w;
}
// Buffers that grew past this are let go after their round.
constexpr std::size_t kKeptBufferBytes = kMaxPendingBytes + 64 * 1024;
// Counts the writer's rounds, so that a caller whose backlog is full can sleep
// until the next one.
std::atomic<std::uint32_t> g_rounds{0};

// Writes the pieces in order, consecutive ones of one descriptor with one
// writev (IOV_MAX at a time).
void WritePieces(const Piece* pieces, std::size_t n) {
  struct iovec iov[IOV_MAX];
  std::size_t i = 0;
  while (i < n) {
    const int fd = pieces[i].fd;
    std::size_t count = 0;
    while (i + count < n && count < IOV_MAX && pieces[i + count].fd == fd) {
      iov[count].iov_base = const_cast<char*>(pieces[i + count].data);
      iov[count].iov_len = pieces[i + count].size;
      ++count;
    }
    i += count;
    struct iovec* left = iov;
    std::size_t left_count = count;
    while (left_count > 0) {
      const ssize_t written = ::writev(fd, left, static_cast<int>(left_count));
      if (written < 0) {
        if (errno == EINTR) continue;
        const std::string msg = "Failed to write to log, " + exec::ErrnoText(errno) + "\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
        break;
      }
      // A short write: go on after the bytes that went out.
      auto rest = static_cast<std::size_t>(written);
      while (left_count > 0 && rest >= left->iov_len) {
        rest -= left->iov_len;
        ++left;
        --left_count;
      }
      if (left_count > 0) {
        left->iov_base = static_cast<char*>(left->iov_base) + rest;
        left->iov_len -= rest;
      }
    }
  }
}

// One round of the writer: takes the pending text of the listed slots and
// writes it; returns the bytes written.
std::size_t WriteRound(Slot* list) {
  WriterState& w = Writer();
  for (Slot* slot = list; slot != nullptr;) {
    Slot* const next = slot->next_listed;  // read before the slot can be listed again
    std::string text;
    if (!w.spare.empty()) {
      text = std::move(w.spare.back());
      w.spare.pop_back();
    }
    {
      base::MutexLock lk(slot->mu);
      slot->listed = false;
      text.swap(slot->pending);
      w.taken.push_back({slot, std::string(), w.segments.size(), slot->appended});
      w.segments.insert(w.segments.end(), slot->segments.begin(), slot->segments.end());
      slot->segments.clear();
      for (auto& old : slot->retired) w.holds.push_back(std::move(old));
      slot->retired.clear();
      if (slot->owned) {
        w.holds.push_back(slot->ref);
      } else {
        w.holds.push_back(std::move(slot->ref));
        slot->ref.reset();
      }
      slot->pending_bytes.store(0, std::memory_order_relaxed);
    }
    w.taken.back().text = std::move(text);
    slot = next;
  }
  w.pieces.clear();
  for (std::size_t i = 0; i < w.taken.size(); ++i) {
    const Taken& t = w.taken[i];
    const std::size_t last = i + 1 < w.taken.size() ? w.taken[i + 1].first_segment : w.segments.size();
    std::size_t begin = 0;
    for (std::size_t s = t.first_segment; s < last; ++s) {
      const Segment& seg = w.segments[s];
      if (seg.end > begin) w.pieces.push_back({seg.out->fd, t.text.data() + begin, seg.end - begin});
      begin = seg.end;
    }
  }
  WritePieces(w.pieces.data(), w.pieces.size());
  std::size_t bytes = 0;
  for (const Piece& piece : w.pieces) bytes += piece.size;
  for (Taken& t : w.taken) {
    t.slot->written.store(t.appended, std::memory_order_release);
    t.text.clear();
    if (t.text.capacity() <= kKeptBufferBytes) w.spare.push_back(std::move(t.text));
  }
  w.taken.clear();
  w.segments.clear();
  w.holds.clear();
  w.pieces.clear();
  g_rounds.fetch_add(1, std::memory_order_seq_cst);
  g_rounds.notify_all();
  return bytes;
}

// Gives the claimed role to its claimer.
void HandRole() {
  g_role.store(kHanded, std::memory_order_seq_cst);
  g_role.notify_all();
}

// Leaves the role to its claimer, or free.
void LeaveRole() {
  unsigned role = g_role.load(std::memory_order_seq_cst);
  for (;;) {
    if (role == kClaimed) return HandRole();
    if (g_role.compare_exchange_weak(role, kIdle, std::memory_order_seq_cst)) return;
  }
}

// Waits until the holder whose offer this caller claimed hands the role over.
void TakeHandedRole() {
  for (unsigned spins = 0; spins < 200 && g_role.load(std::memory_order_acquire) != kHanded; ++spins) {
    __builtin_ia32_pause();
  }
  g_role.wait(kClaimed, std::memory_order_acquire);
  g_role.store(kHeld, std::memory_order_seq_cst);
}

// As the holder of the role: rounds until no slot is listed, or until another
// caller claims the offered role.
void RunWriter() {
  unsigned rounds = 0;
  std::size_t bytes = 0;
  for (;;) {
    if (g_closing.load(std::memory_order_seq_cst)) return LeaveRole();
    Slot* const list = g_listed.exchange(nullptr, std::memory_order_seq_cst);
    if (list != nullptr) {
      bytes += WriteRound(list);
      ++rounds;
    }
    unsigned role = g_role.load(std::memory_order_seq_cst);
    if (role == kClaimed) return HandRole();
    if (list == nullptr) {
      if (!g_role.compare_exchange_strong(role, kIdle, std::memory_order_seq_cst))
        return HandRole();  // claimed meanwhile
      // A slot listed while the role was given up is written here, or by the
      // caller that listed it.
      unsigned idle = kIdle;
      if (g_listed.load(std::memory_order_seq_cst) == nullptr || g_closing.load(std::memory_order_seq_cst) ||
          !g_role.compare_exchange_strong(idle, kHeld, std::memory_order_seq_cst)) {
        return;
      }
      rounds = 0;
      bytes = 0;
      continue;
    }
    if ((rounds >= kRoundsBeforeOffer || bytes >= kBytesBeforeOffer) && role == kHeld) {
      g_role.compare_exchange_strong(role, kOffered);
    }
  }
}

// Takes the role when it is free or offered and writes; false when another
// caller holds it (that holder writes what is listed before it stops).
bool TakeTurn() {
  if (g_closing.load(std::memory_order_seq_cst)) return false;
  unsigned role = g_role.load(std::memory_order_seq_cst);
  if (role == kIdle && g_role.compare_exchange_strong(role, kHeld, std::memory_order_seq_cst)) {
    RunWriter();
    return true;
  }
  if (role == kOffered && g_role.compare_exchange_strong(role, kClaimed, std::memory_order_seq_cst)) {
    TakeHandedRole();
    RunWriter();
    return true;
  }
  return false;
}

// How long Fatalf and Panicf wait for their entries to be written: other
// threads may go on logging, and the output may block.
constexpr std::chrono::milliseconds kFlushBound{1000};

}  // namespace

Slot* AcquireSlot() {
  Slot* slot = nullptr;
  {
    FreeSlots& free = Free();
    base::MutexLock lk(free.mu);
    if (!free.slots.empty()) {
      slot = free.slots.back();
      free.slots.pop_back();
    }
  }
  if (slot == nullptr) slot = new Slot;
  base::MutexLock lk(slot->mu);
  slot->owned = true;
  return slot;
}

void ReleaseSlot(Slot* slot) {
  {
    base::MutexLock lk(slot->mu);
    slot->owned = false;
    // With text still pending, the writer that takes it lets the output go.
    if (slot->pending.empty()) slot->ref.reset();
  }
  FreeSlots& free = Free();
  base::MutexLock lk(free.mu);
  free.slots.push_back(slot);
}

std::uint64_t QueueEntry(Slot& slot, const std::shared_ptr<const Output>& out, std::string_view line) {
  const std::uint64_t upto = Append(slot, out, line);
  // A backlog past the bound waits for the writer's next round.
  for (;;) {
    const std::uint32_t rounds = g_rounds.load(std::memory_order_seq_cst);
    if (slot.pending_bytes.load(std::memory_order_seq_cst) <= kMaxPendingBytes) break;
    if (TakeTurn()) continue;
    if (g_role.load(std::memory_order_seq_cst) != kIdle) g_rounds.wait(rounds, std::memory_order_seq_cst);
  }
  return upto;
}

void Flush() { TakeTurn(); }

std::uint64_t WriteEntry(Slot& slot, const std::shared_ptr<const Output>& out, std::string_view line) {
  const std::uint64_t upto = QueueEntry(slot, out, line);
  TakeTurn();
  return upto;
}

void WaitWritten(Slot& slot, std::uint64_t upto) {
  const auto until = std::chrono::steady_clock::now() + kFlushBound;
  for (unsigned spins = 0; slot.written.load(std::memory_order_acquire) < upto; ++spins) {
    if (TakeTurn()) continue;
    if (std::chrono::steady_clock::now() >= until) return;
    Pause(spins);
  }
}

[[noreturn]] void WriteAllAndExit() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(kFlushBound);
      std::_Exit(1);
    }).detach();
  } catch (const std::system_error&) {
    // No watchdog: the wait below is then as long as the output blocks.
  }
  g_closing.store(true, std::memory_order_seq_cst);
  for (unsigned spins = 0;; ++spins) {
    unsigned role = g_role.load(std::memory_order_seq_cst);
    if (role == kIdle && g_role.compare_exchange_strong(role, kHeld, std::memory_order_seq_cst)) break;
    if (role == kOffered && g_role.compare_exchange_strong(role, kClaimed, std::memory_order_seq_cst)) {
      TakeHandedRole();
      break;
    }
    Pause(spins);
  }
  if (Slot* list = g_listed.exchange(nullptr, std::memory_order_seq_cst)) WriteRound(list);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace zlog::detail
