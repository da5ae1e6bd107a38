#include "aigw/pipeline.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/retry.h"

namespace lorewell::aigw {

namespace {

// A 429 or 503 without a usable Retry-After pauses as long as the client's first retry waits,
// and no answer pauses for longer than the client would wait for it.
constexpr base::Duration kDefaultPause = base::RetryPolicy{}.first_backoff;
constexpr base::Duration kMaxPause = base::RetryPolicy{}.max_retry_after;

const base::Error ErrNotSent = base::Error::Sentinel("not sent: an earlier batch of the same item failed");

}  // namespace

bool Gate::Pass(const base::Context& ctx) {
  for (;;) {
    base::Duration wait;
    {
      std::lock_guard lock(mu_);
      const auto now = base::Clock::now();
      if (now >= openAt_) return !ctx.Done();
      wait = openAt_ - now;
    }
    // The pause may have been made longer meanwhile: look again after the wait.
    if (ctx.WaitFor(wait)) return false;
  }
}

void Gate::Pause(base::Duration d) {
  std::lock_guard lock(mu_);
  openAt_ = std::max(openAt_, base::Clock::now() + d);
}

void Gate::Observe(const base::HttpResponse& resp) {
  if (resp.status != 429 && resp.status != 503) return;
  const auto asked = base::ParseRetryAfter(resp.Header("Retry-After"), base::Time::Now());
  const base::Duration pause = std::min(asked.value_or(kDefaultPause), kMaxPause);
  if (pause <= base::Duration::zero()) return;
  Pause(pause);
  base::log::Warn()
      .Int("status", resp.status)
      .Dur("pause", pause)
      .Msg("embedding gateway asked to slow down, requests paused");
}

struct embeddingQueue::item {
  std::vector<std::string> texts;  // not changed after submit: workers read them unlocked
  std::vector<BatchAnswer> answers;
  size_t pending = 0;  // batches without an answer yet
  bool failed = false;
};

embeddingQueue::embeddingQueue(const Client& client, const base::Context& ctx, PipelineOptions options)
    : client_(client), gate_(options.gate ? std::move(options.gate) : std::make_shared<Gate>()) {
  const auto workers = static_cast<int>(std::clamp<int64_t>(options.concurrency, 1, kMaxEmbeddingConcurrency));
  window_ = workers == 1 ? 1 : 2 * static_cast<size_t>(workers);
  auto [cancellable, cancel] = base::WithCancel(ctx);
  cancel_ = std::move(cancel);
  ctx_ = base::WithResponseObserver(cancellable, [gate = gate_](const base::HttpResponse& r) { gate->Observe(r); });
  workers_.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

embeddingQueue::~embeddingQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_();  // aborts the requests in flight and any pause being waited out
  workCV_.notify_all();
  for (auto& w : workers_) w.join();
}

void embeddingQueue::submit(std::vector<std::string> texts) {
  auto it = std::make_unique<item>();
  it->texts = std::move(texts);
  for (size_t from = 0; from < it->texts.size(); from += kEmbeddingBatchSize)
    it->answers.push_back(BatchAnswer{from, std::min(from + kEmbeddingBatchSize, it->texts.size()), {}});
  it->pending = it->answers.size();
  {
    std::lock_guard lock(mu_);
    for (size_t b = 0; b < it->answers.size(); ++b) jobs_.push_back(job{it.get(), b});
    items_.push_back(std::move(it));
  }
  workCV_.notify_all();
}

std::optional<std::vector<BatchAnswer>> embeddingQueue::takeOldest(bool wait) {
  std::unique_lock lock(mu_);
  if (items_.empty()) return std::nullopt;
  if (wait) doneCV_.wait(lock, [&] { return items_.front()->pending == 0; });
  if (items_.front()->pending != 0) return std::nullopt;
  std::vector<BatchAnswer> answers = std::move(items_.front()->answers);
  items_.pop_front();
  return answers;
}

void embeddingQueue::work() {
  for (;;) {
    job j;
    bool skip;
    std::optional<base::Error> fatal;
    {
      std::unique_lock lock(mu_);
      workCV_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      j = jobs_.front();
      jobs_.pop_front();
      skip = j.it->failed;
      fatal = fatal_;
    }
    BatchAnswer& a = j.it->answers[j.batch];
    base::Result<std::vector<Embedding>> vectors;
    if (fatal) {
      vectors = base::Fail(*fatal);
    } else if (skip) {
      vectors = base::Fail(ErrNotSent);
    } else {
      // After a closed gate the context has ended: the client then fails without sending.
      (void)gate_->Pass(ctx_);
      std::vector<std::string> texts(j.it->texts.begin() + static_cast<std::ptrdiff_t>(a.from),
                                     j.it->texts.begin() + static_cast<std::ptrdiff_t>(a.to));
      vectors = client_.GetEmbeddings(ctx_, texts, false);
    }
    // An answer that lacks a vector for one of its texts fails the item just as an error does.
    const bool complete = vectors && vectors->size() == a.to - a.from &&
                          std::none_of(vectors->begin(), vectors->end(), [](const auto& v) { return v.empty(); });
    {
      std::lock_guard lock(mu_);
      if (!complete) j.it->failed = true;
      if (!vectors && EndsEmbedding(vectors.error()) && !fatal_) fatal_ = vectors.error();
      a.vectors = std::move(vectors);
      --j.it->pending;
    }
    doneCV_.notify_all();
  }
}

}  // namespace lorewell::aigw
