#pragma once
// The writers of a run's database work: STORE_CONCURRENCY connections writing at once, so that
// the server's index inserts of several pages run in parallel, each in grouped transactions
// (repository::PageBatchWriter) so that many pages share one commit.
//
//   Submit(job) ──► [ at most 2 × N jobs queued ] ──► N writer threads, one connection each
//                                                       │ job.write under the open transaction
//                                                       ▼ commit after kGroupPages pages or kGroupTime
//                                                     job.done(commit outcome), on the writer thread
//
// - A job is written wholly by one writer, in one transaction; which writer takes it is not
//   fixed. Its `done` runs once its transaction committed or failed to: only then is it stored.
// - Flush() waits until every job submitted so far is done: the queue drained and every
//   writer's open transaction committed.
// - Once the context has ended no job is written any more: each is done at once with
//   ErrNotWritten. A transaction already open is still committed, within a short time of its
//   own, so that what was written before the end stays written.
// - Memory is bounded by the queue and the open transactions: at most 2 × N + N × kGroupPages
//   jobs are held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repository/stores.h"
#include "syncer/stage_clock.h"

namespace lorewell::syncer {

// A transaction commits after this many pages, or once it is this old.
inline constexpr int64_t kGroupPages = 50;
inline constexpr auto kGroupTime = std::chrono::milliseconds(250);
// Store connections at most, whatever the setting asks for.
inline constexpr int64_t kMaxStoreConcurrency = 16;

// The job was not written: the run had ended before a writer came to it.
inline const base::Error ErrNotWritten = base::Error::Sentinel("not written, the run has ended");

struct writeJob {
  // The job's writes, on a writer thread, in the writer's open transaction. Its outcomes are
  // the job's own to keep until `done`.
  std::function<void(repository::PageBatchWriter& writer, const base::Context& ctx)> write;
  // Called once, on a writer thread, with the outcome of the commit that holds the writes (or
  // ErrNotWritten, or why no writer could be opened).
  std::function<void(const base::Status& committed)> done;
  int64_t pages = 1;  // what it counts toward kGroupPages
};

class writerPool {
 public:
  // `writers` is clamped to 1…kMaxStoreConcurrency; `stage` is the stage the writers' CPU
  // time counts to, when the clock is set.
  writerPool(repository::SyncStore& store, const base::Context& ctx, int64_t writers, stageClock* clock,
             stageClock::Stage stage);
  ~writerPool();  // flushes
  writerPool(const writerPool&) = delete;
  writerPool& operator=(const writerPool&) = delete;

  // Queues a job, waiting while the queue is full.
  void Submit(writeJob job);
  void Flush();

 private:
  void work();
  bool finishedAll() const { return submitted_ == done_; }

  repository::SyncStore& store_;
  base::Context ctx_;
  stageClock* clock_;
  stageClock::Stage stage_;
  size_t queueCap_;

  std::mutex mu_;
  std::condition_variable workCV_;   // a job was queued, or a flush or the end was asked for
  std::condition_variable spaceCV_;  // room in the queue
  std::condition_variable doneCV_;   // a job is done
  std::deque<writeJob> queue_;
  uint64_t submitted_ = 0, done_ = 0;
  uint64_t flushes_ = 0;  // asked for so far: a writer commits once its queue runs dry
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lorewell::syncer
