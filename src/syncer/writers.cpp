/*
 * Spreads database writes over several threads that share one bounded queue. Each thread gathers
 * the jobs it takes into a group under its own open transaction, then commits and reports the
 * outcome to each job of the group. One mutex guards the queue and the counters; Flush and the
 * destructor rely on every submitted job being counted done exactly once.
 */
#include "syncer/writers.h"

#include <algorithm>

namespace lorewell::syncer {

namespace {

// A transaction open when the run ends is still committed within this time.
constexpr auto kCommitAfterEnd = std::chrono::seconds(10);

}  // namespace

writerPool::writerPool(repository::SyncStore& store, const base::Context& ctx, int64_t writers, stageClock* clock,
                       stageClock::Stage stage)
    : store_(store), ctx_(ctx), clock_(clock), stage_(stage) {
  const int64_t n = std::clamp<int64_t>(writers, 1, kMaxStoreConcurrency);
  // A setting of 0 becomes one writer and a queue of 2; 40 becomes 16 writers and a queue of 32.
  queueCap_ = static_cast<size_t>(2 * n);
  threads_.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

writerPool::~writerPool() {
  // Stopping is set only after the queue has drained, and the threads are joined before the
  // members they use are destroyed.
  Flush();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  workCV_.notify_all();
  for (auto& t : threads_) t.join();
}

void writerPool::Submit(writeJob job) {
  {
    std::unique_lock lock(mu_);
    spaceCV_.wait(lock, [&] { return queue_.size() < queueCap_; });
    queue_.push_back(std::move(job));
    ++submitted_;
  }
  workCV_.notify_one();
}

void writerPool::Flush() {
  std::unique_lock lock(mu_);
  // A count rather than a flag, so that one flush returning does not cancel another still waiting.
  ++flushes_;
  workCV_.notify_all();
  doneCV_.wait(lock, [&] { return finishedAll(); });
  --flushes_;
}

void writerPool::work() {
  std::unique_ptr<repository::PageBatchWriter> writer;
  std::optional<base::Error> openErr;
  // A thread whose writer failed to open keeps running and answers its jobs with that error, so
  // they still count as done.
  if (auto opened = store_.OpenPageWriter(ctx_))
    writer = std::move(*opened);
  else
    openErr = opened.error();

  std::vector<writeJob> group;
  int64_t pages = 0;
  auto groupStart = std::chrono::steady_clock::now();
  auto finish = [&](std::vector<writeJob>& jobs, const base::Status& outcome) {
    // The callbacks run without the lock and before the jobs are counted, so once Flush returns
    // they have all finished.
    for (auto& j : jobs) j.done(outcome);
    {
      std::lock_guard lock(mu_);
      done_ += jobs.size();
    }
    doneCV_.notify_all();
    jobs.clear();
  };
  auto commit = [&] {
    if (group.empty()) return;
    const auto cpu = stageClock::ThreadCPU();
    // An ended context would carry its cancellation into the commit, hence a detached one with its
    // own time limit.
    const base::Context c = ctx_.Done() ? base::WithTimeout(base::WithoutCancel(ctx_), kCommitAfterEnd) : ctx_;
    const base::Status st = writer ? writer->Commit(c) : base::Fail(*openErr);
    if (clock_) clock_->AddCPU(stage_, stageClock::ThreadCPU() - cpu);
    finish(group, st);
    pages = 0;
  };

  while (true) {
    std::optional<writeJob> job;
    {
      std::unique_lock lock(mu_);
      while (true) {
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        // Nothing queued: an open transaction commits when a flush waits for it, when the
        // pool ends, or once it is kGroupTime old.
        if (!group.empty() && (flushes_ > 0 || stopping_)) break;
        if (group.empty() && stopping_) return;
        if (group.empty()) {
          // With no transaction open there is no deadline to keep, so the thread sleeps until
          // notified.
          workCV_.wait(lock);
        } else if (workCV_.wait_until(lock, groupStart + kGroupTime) == std::cv_status::timeout) {
          break;
        }
      }
    }
    spaceCV_.notify_one();
    if (!job) {
      commit();
      continue;
    }
    if (ctx_.Done() || !writer) {
      std::vector<writeJob> one;
      one.push_back(std::move(*job));
      finish(one, writer ? base::Fail(ErrNotWritten) : base::Fail(*openErr));
      // The job just refused was never in the group; what was written earlier is committed now.
      if (ctx_.Done()) commit();
      continue;
    }
    if (group.empty()) groupStart = std::chrono::steady_clock::now();
    const auto cpu = stageClock::ThreadCPU();
    job->write(*writer, ctx_);
    if (clock_) clock_->AddCPU(stage_, stageClock::ThreadCPU() - cpu);
    pages += job->pages;
    group.push_back(std::move(*job));
    // A job is never split: 49 pages followed by a job of 3 commit together as 52. The age is
    // checked here too, since a queue that never runs dry would never reach the timed wait.
    if (pages >= kGroupPages || std::chrono::steady_clock::now() >= groupStart + kGroupTime) commit();
  }
}

}  // namespace lorewell::syncer
