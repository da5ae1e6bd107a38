#pragma once
// The ordered embedding pipeline: how both programs keep several embedding requests in flight
// while their own thread goes on preparing and storing items (pages, BPMN definitions) one at
// a time, in their original order.
//
//   Push(item, texts) ──► [ at most W items held ] ──► Next() / Ready(): items in push order
//                              │ batches of 32 texts, first in first out
//                              ▼
//                N workers ── Gate ──► gateway: never more than N requests in flight
//
// - The caller pushes each item with the texts it needs embedded, possibly none (an item
//   that needs nothing is finished at once, but still comes out in its turn). The texts are
//   cut into batches of at most kEmbeddingBatchSize, in order; each batch is one GetEmbeddings
//   request for documents.
// - N worker threads (N = the concurrency, EMBEDDING_CONCURRENCY) take batches from one
//   first-in-first-out queue: no more than N requests are ever in flight, and the batches of
//   older items go out first.
// - Next() hands back the oldest item once every one of its batches has its answer, with one
//   answer (vectors or error) per batch in batch order; Ready() does the same but only when
//   the oldest item is already finished. Items come out in the order they went in, whatever
//   order the answers arrive in, so what the caller does with them (its database writes)
//   stays on its one thread, in the serial order.
// - The pipeline holds at most W items (Full()): W = 2 × N, and 1 when N is 1, which makes a
//   concurrency of 1 the plain serial loop (push one, wait for it, store it).
// - A failed batch (an error, or an answer without one vector for each of its texts) fails
//   only its item: the item's later batches that are not sent yet are not sent; other items
//   carry on. The caller judges the answers and reports the failure. An answer of the wrong
//   dimension, or a gateway that cannot serve (EndsEmbedding), is not the item's fault: after
//   it no batch is sent any more, each fails at once with that same error.
// - Gate: a worker passes the gate before each request. A 429 or 503 answer to any request
//   closes it for the answer's Retry-After (1 s without one, at most 60 s), so that every
//   worker pauses, not only the one that got the answer. The gate hears of answers through
//   base::WithResponseObserver, so it also sees each attempt of the client's own retries
//   (base::DoWithRetries), which wait out the same Retry-After themselves.
// - The end of the caller's context (cancellation, deadline) aborts the requests in flight,
//   and batches not yet sent then fail at once without being sent; destroying the pipeline
//   does the same for whatever it still holds and waits for its workers, so nothing of it
//   runs afterwards. The pipeline never writes anything but its answers: what the caller has
//   stored stays stored.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aigw/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace lorewell::aigw {

// Embedding requests carry at most this many texts.
inline constexpr size_t kEmbeddingBatchSize = 32;
// Requests in flight at most, whatever the setting asks for.
inline constexpr int64_t kMaxEmbeddingConcurrency = 32;

// Holds every request back while the gateway has asked for a pause.
class Gate {
 public:
  // Returns once no pause is in force, or false as soon as the context ends.
  bool Pass(const base::Context& ctx);
  // No request passes for `d` from now (a longer pause already in force stays).
  void Pause(base::Duration d);
  // A 429 or 503 answer pauses every request for its Retry-After.
  void Observe(const base::HttpResponse& resp);

 private:
  std::mutex mu_;
  base::Clock::time_point openAt_{};
};

// One batch of an item's texts and its answer.
struct BatchAnswer {
  size_t from = 0;  // first text of the batch, counted from 0 among the item's texts
  size_t to = 0;    // one past its last
  base::Result<std::vector<Embedding>> vectors;
};

struct PipelineOptions {
  int64_t concurrency = 1;     // clamped to 1…kMaxEmbeddingConcurrency
  std::shared_ptr<Gate> gate;  // shared by pipelines that talk to one gateway; one of its own when empty
};

// The worker side of EmbeddingPipeline, without the callers' items.
class embeddingQueue {
 public:
  embeddingQueue(const Client& client, const base::Context& ctx, PipelineOptions options);
  ~embeddingQueue();
  embeddingQueue(const embeddingQueue&) = delete;
  embeddingQueue& operator=(const embeddingQueue&) = delete;

  size_t window() const { return window_; }
  void submit(std::vector<std::string> texts);
  // The oldest item's answers; with `wait` false only when they are all in already.
  std::optional<std::vector<BatchAnswer>> takeOldest(bool wait);

 private:
  struct item;
  struct job {
    item* it;
    size_t batch;
  };
  void work();

  const Client& client_;
  base::Context ctx_;  // the caller's, cancelled by the destructor, with the gate listening
  std::function<void()> cancel_;
  std::shared_ptr<Gate> gate_;
  size_t window_;

  std::mutex mu_;
  std::condition_variable workCV_;  // a job was queued, or the queue stops
  std::condition_variable doneCV_;  // a batch was answered
  std::deque<std::unique_ptr<item>> items_;
  std::deque<job> jobs_;
  bool stopping_ = false;
  std::optional<base::Error> fatal_;  // the model's error that every later batch would get too
  std::vector<std::thread> workers_;
};

template <class T>
class EmbeddingPipeline {
 public:
  struct Done {
    T item;
    std::vector<BatchAnswer> batches;  // in order; empty when the item had no texts
  };

  // The client must outlive the pipeline. Requests run under `ctx`.
  EmbeddingPipeline(const Client& client, const base::Context& ctx, PipelineOptions options = {})
      : queue_(client, ctx, std::move(options)) {}

  // Hands in the next item. Only when !Full(): take the oldest out first.
  void Push(T item, std::vector<std::string> texts) {
    items_.push_back(std::move(item));
    queue_.submit(std::move(texts));
  }
  bool Full() const { return items_.size() >= queue_.window(); }
  bool Empty() const { return items_.empty(); }

  // The oldest item once it is finished, waiting for it; nullopt when nothing is held.
  std::optional<Done> Next() { return take(true); }
  // The oldest item if it is finished already; nullopt otherwise.
  std::optional<Done> Ready() { return take(false); }

 private:
  std::optional<Done> take(bool wait) {
    if (items_.empty()) return std::nullopt;
    auto answers = queue_.takeOldest(wait);
    if (!answers) return std::nullopt;
    Done d{std::move(items_.front()), std::move(*answers)};
    items_.pop_front();
    return d;
  }

  embeddingQueue queue_;
  std::deque<T> items_;
};

}  // namespace lorewell::aigw
