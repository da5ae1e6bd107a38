#include "syncer/page_step.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

#include "base/hash.h"
#include "base/log.h"
#include "content/screening.h"
#include "indexing/step.h"
#include "params/params.h"
#include "syncer/space_step.h"
#include "syncer/writers.h"

namespace lorewell::syncer {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

// The stored rows of this many listed pages are read in one round trip.
constexpr size_t kReadAhead = 100;

// The graph's record of a page, which is also its stored page source. An attachment has no
// body of its own: its record names it (the file name is its title) and its page.
graph::Page graphPage(const model::RawPage& page, bool attachment) {
  graph::Page gp;
  gp.PageID = page.PageID;
  gp.SpaceKey = page.SpaceKey;
  gp.Title = page.Title;
  gp.Format = attachment ? std::string(graph::kFormatAttachment) : "xhtml";
  gp.Body = page.BodyStorage;
  gp.AncestorIDs = page.AncestorIDs;
  return gp;
}

// A page between its preparation and its storing: its chunks are those that passed
// screening, some with a reused vector.
struct pendingPage : indexing::Chunks {
  model::RawPage* page = nullptr;
  size_t at = 0;                                // its place in the listing
  std::vector<bool> keep;                       // chunks[i]'s stored row holds it exactly: it is not written again
  std::vector<repository::StoredChunk> stored;  // the page's rows as they were read
  std::optional<repository::PageSource> storedSource;
  // The page's attachments as the index holds them; none when they could not be read.
  std::optional<std::map<std::string, repository::StoredAttachment>> storedAttachments;
  // An attachment: what ties it to its page, written with its chunks.
  std::optional<repository::AttachmentLink> attachment;
  // A page whose attachment listing was read and names fewer than the index holds: these
  // stay, the page's others leave the index before the page is stored.
  std::optional<std::vector<std::string>> keepAttachments;
};
using pagePipeline = indexing::VectorPipeline<pendingPage>;

// One page or attachment as a writer stores it, and what came of it.
struct storeItem {
  size_t at = 0;
  std::string pageID;
  bool attachment = false;
  bool readable = true;  // an attachment whose file could be read
  bool deletion = false;
  std::optional<std::vector<std::string>> keepAttachments;
  repository::PageWrite write;
  std::optional<repository::AccessLevels> aclLevels;  // normalised, when write.ACL is set
  bool unchanged = false;                             // its rows held it already
  const model::RawPage* raw = nullptr;
  std::optional<linkablePage> linkable;  // set when it is to be linked once stored
  // The outcome: set by the writer, or by the commit.
  std::optional<Error> err;
  int64_t chunks = 0;
};

// A page with the attachments stored right before it, written by one writer in one
// transaction: a file of a new version is written with its own text under the page's new
// access list, and those the page lost are gone, before the page's access list reaches its
// other files.
struct storeUnit {
  std::vector<storeItem> items;  // attachments first, the page last
};

class pageStep {
 public:
  pageStep(syncRun& run, const Context& ctx, std::vector<model::RawPage>& pages, spaceResult& res, spaceState& state)
      : run_(run), ctx_(ctx), pages_(pages), res_(res), state_(state) {}

  storedPages Run();

 private:
  // Refuses, chunks, screens a page and gives it the stored vectors it can reuse, or only
  // notes a deletion; why the page failed (already logged) otherwise. An attachment comes
  // with its reader's sections instead of a storage-format body.
  Result<pendingPage> prepare(model::RawPage& page, size_t at, const std::vector<model::ParsedSection>* sections);
  // The stored rows of the page: from the batch read ahead, or read now.
  std::optional<repository::StoredPage> storedOf(const model::RawPage& page, size_t at);
  // The stored rows of listed pages [from, to): those that hold anything, or why they could
  // not be read.
  struct window {
    size_t from = 0, to = 0;
    std::optional<std::map<std::string, repository::StoredPage, std::less<>>> rows;
    std::optional<Error> err;
    // The attachment listings of its pages, by page id (when attachments are read).
    std::map<std::string, Result<source::Attachments>, std::less<>> listings;
  };
  window readWindow(size_t from) const;
  void readAhead(size_t from);
  // Gives the chunks of texts the page already has their stored vectors; marks in `keep` the
  // chunks whose stored row holds them exactly.
  void reuseStored(const std::string& pageID, pendingPage& pending);
  // The page's failure, logged, when its answers could not be attached (run.abort set when
  // the model or the gateway cannot serve the index).
  Error answerFailure(const std::string& pageID, const indexing::AnswerFault& fault);
  // The item a prepared page with its vectors is stored as.
  storeItem itemOf(pendingPage& pending);
  // What the link step needs to know of a page it may link.
  linkablePage linkableOf(size_t at, const graph::Page& page, const std::vector<model::Chunk>& chunks) const;
  // Hands a unit to the writers, or takes it in at once when it would write nothing.
  void submit(storeUnit unit);
  static void write(storeUnit& unit, repository::PageBatchWriter& writer, const Context& ctx);
  // Takes in the units whose transactions ended.
  void takeFinished();
  void takeIn(storeUnit& unit);
  void indexDuplicates(const std::vector<model::Chunk>& chunks);
  // A listed item dealt with; logs progress now and then.
  void finished();

  syncRun& run_;
  const Context& ctx_;
  std::vector<model::RawPage>& pages_;  // a page's body moves to its store item
  spaceResult& res_;
  spaceState& state_;

  std::unordered_map<std::string_view, size_t> lastListed_;
  window current_;            // the pages being prepared now
  std::future<window> next_;  // the window after it, being read

  writerPool* writers_ = nullptr;  // while Run goes on
  std::mutex finishedMu_;
  std::vector<storeUnit> finished_;  // by the writers, for the run's thread to take in
  storedPages stored_;
  // The dictionary as the extractors that add entities read it, when pages are linked.
  std::shared_ptr<const graph::Enricher::Prepared> dictionary_;

  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point nextReport_;
  size_t done_ = 0;  // listed items dealt with: stored, failed, refused or passed over
};

storedPages pageStep::Run() {
  nextReport_ = started_ + run_.parts.progressInterval;
  if (const graph::Enricher* enricher = run_.parts.enricher) {
    stored_.extractors = enricher->Names(ctx_);
    if (auto read = enricher->Dictionary(ctx_, stored_.extractors, false))
      dictionary_ = std::move(*read);
    else
      stored_.entities = base::Wrapped("load dictionary", read.error()).error();
  }
  // A page listed twice is synced once, as it was listed last; an item without an id names
  // no page and is an error.
  for (size_t i = 0; i < pages_.size(); ++i) lastListed_[pages_[i].PageID] = i;

  // Once the run's context has ended nothing more is stored: a page whose vectors were in
  // flight stays as the index holds it, and what was stored before stays stored.
  writerPool writers(run_.parts.store, ctx_, run_.parts.storeConcurrency, run_.stages, stageClock::Store);
  writers_ = &writers;
  pagePipeline pipeline(run_.parts.client, ctx_, {run_.parts.embeddingConcurrency, run_.parts.gate});
  storeUnit unit;  // the attachments of the page that comes next out of the pipeline
  // False when the run stops here: its context ended or the model does not fit the index.
  auto store = [&](pagePipeline::Done& out) {
    if (ctx_.Done()) {
      res_.cutOff = true;
      return false;
    }
    const bool attachment = out.item.attachment.has_value();
    const std::string pageID = out.item.page->PageID;
    if (out.fault) {
      const Error failed = answerFailure(pageID, *out.fault);
      if (run_.abort) return false;
      res_.failPage(failed, out.item.at);
      if (attachment) {
        ++res_.attachmentsFailed;
      } else {
        // The page stays as the index holds it; its attachments that came through go in.
        if (!unit.items.empty()) {
          stageClock::Scope storing(run_.stages, stageClock::Store);
          submit(std::exchange(unit, storeUnit{}));
        }
        finished();
      }
      return true;
    }
    unit.items.push_back(itemOf(out.item));
    if (!attachment) {
      stageClock::Scope storing(run_.stages, stageClock::Store);
      submit(std::exchange(unit, storeUnit{}));
    }
    return true;
  };
  auto waitForOldest = [&] {
    stageClock::Scope embedding(run_.stages, stageClock::Embed);
    return pipeline.Next();
  };
  // Sends a prepared page on and stores those that came back; false when the run stops.
  auto push = [&](pendingPage pending) {
    pipeline.Push(std::move(pending));
    while (auto out = pipeline.Full() ? waitForOldest() : pipeline.Ready())
      if (!store(*out)) return false;
    return true;
  };
  // The attachments as pages, kept where the pipeline's items can point at them until the
  // space is done.
  std::deque<model::RawPage> attachmentPages;

  auto run = [&] {
    for (size_t i = 0; i < pages_.size(); ++i) {
      if (ctx_.Done()) {
        res_.cutOff = true;
        return;
      }
      takeFinished();
      model::RawPage& page = pages_[i];
      if (!WellFormed(page) && state_.refused.contains(page.PageID)) {
        finished();  // already counted by the restriction refresh
        continue;
      }
      if (page.PageID.empty()) {
        base::log::Error().Str("space", res_.spaceKey).Str("title", page.Title).Msg("page without id refused");
        res_.fail();
        finished();
        continue;
      }
      if (lastListed_.at(page.PageID) != i) {
        finished();
        continue;
      }
      auto pending = prepare(page, i, nullptr);
      if (!pending) {
        res_.failPage(pending.error(), i);
        finished();
        continue;
      }
      AttachmentsOfPage files;
      if (page.Operation != "delete") {
        stageClock::Scope fetching(run_.stages, stageClock::Fetch);
        const auto* known = pending->storedAttachments ? &*pending->storedAttachments : nullptr;
        auto listing = current_.listings.find(page.PageID);
        const auto* listed = listing != current_.listings.end() ? &listing->second : nullptr;
        files =
            run_.parts.attachments.Read(ctx_, page, run_.settings.attachments, run_.settings.forceAll, known, listed);
      }
      for (const auto& err : files.errors) res_.failPage(err, i);
      res_.attachmentsFailed += files.failed;
      res_.attachmentsSkipped += files.skipped;
      res_.attachmentsUnchanged += files.unchanged;
      if (files.listed && !files.gone.empty()) pending->keepAttachments = files.current;
      for (auto& doc : files.docs) {
        model::RawPage& filePage = attachmentPages.emplace_back(std::move(doc.page));
        auto prepared = prepare(filePage, i, &doc.sections);
        if (!prepared) {
          res_.failPage(prepared.error(), i);
          ++res_.attachmentsFailed;
          continue;
        }
        prepared->attachment = std::move(doc.link);
        if (!push(std::move(*prepared))) return;
      }
      if (!push(std::move(*pending))) return;
    }
    while (auto out = waitForOldest())
      if (!store(*out)) return;
  };
  run();
  {
    stageClock::Scope storing(run_.stages, stageClock::Store);
    writers.Flush();
  }
  takeFinished();
  // In listing order, each page's attachments right before it, as they were stored.
  std::stable_sort(stored_.pages.begin(), stored_.pages.end(), [&](const linkablePage& a, const linkablePage& b) {
    return a.at != b.at ? a.at < b.at : a.attachment && !b.attachment;
  });
  return std::move(stored_);
}

void pageStep::finished() {
  ++done_;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextReport_ || done_ == pages_.size()) return;
  nextReport_ = now + run_.parts.progressInterval;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  const double remaining = rate > 0 ? static_cast<double>(pages_.size() - done_) / rate : 0;
  base::log::Info()
      .Str("space", res_.spaceKey)
      .Int("pages_done", static_cast<int64_t>(done_))
      .Int("pages_fetched", static_cast<int64_t>(pages_.size()))
      .Int("chunks", res_.chunks)
      .Int("errors", res_.errors)
      .Int("attachments_indexed", res_.attachmentsIndexed)
      .Int("attachments_skipped", res_.attachmentsSkipped)
      .Int("attachments_failed", res_.attachmentsFailed)
      .Float("pages_per_second", std::round(rate * 100) / 100)
      .Int("eta_seconds", static_cast<int64_t>(std::ceil(remaining)))
      .Msg("synchronization progress");
}

pageStep::window pageStep::readWindow(size_t from) const {
  window w;
  w.from = from;
  w.to = std::min(pages_.size(), from + kReadAhead);
  std::vector<std::string> ids;
  std::vector<const model::RawPage*> listed;
  for (size_t i = from; i < w.to; ++i) {
    const model::RawPage& p = pages_[i];
    auto last = lastListed_.find(p.PageID);
    if (!WellFormed(p) || p.Operation == "delete" || last == lastListed_.end() || last->second != i) continue;
    ids.push_back(p.PageID);
    listed.push_back(&p);
  }
  if (ids.empty()) {
    w.rows.emplace();
    return w;
  }
  // The rows without their vectors (unless duplicates are indexed): an unchanged page needs none.
  auto read = run_.parts.store.GetStoredPages(ctx_, ids, run_.parts.dedup != nullptr);
  if (read)
    w.rows = std::move(*read);
  else
    w.err = read.error();
  // The attachment listings too: one request a page, which the run's thread then need not wait for.
  if (run_.settings.attachments.enabled)
    for (const model::RawPage* p : listed) w.listings.emplace(p->PageID, run_.parts.src.ListAttachments(ctx_, *p));
  return w;
}

void pageStep::readAhead(size_t from) {
  // The window after this one is read on another connection while this one's pages are
  // prepared: the reads cost the run no time of its own when preparing takes longer.
  window w = next_.valid() ? next_.get() : window{};
  if (from < w.from || from >= w.to || (!w.rows && !w.err)) w = readWindow(from);
  current_ = std::move(w);
  if (current_.err)
    base::log::Warn()
        .Err(*current_.err)
        .Str("space", res_.spaceKey)
        .Msg("read stored chunks failed, pages written whole");
  if (current_.to < pages_.size())
    next_ = std::async(std::launch::async, [this, next = current_.to] { return readWindow(next); });
}

std::optional<repository::StoredPage> pageStep::storedOf(const model::RawPage& page, size_t at) {
  stageClock::Scope storing(run_.stages, stageClock::Store);
  if (&page == &pages_[at]) {
    if (at >= current_.to || at < current_.from) readAhead(at);
    if (!current_.rows) return std::nullopt;
    auto it = current_.rows->find(page.PageID);
    if (it == current_.rows->end()) return repository::StoredPage{};
    return std::move(it->second);
  }
  auto read = run_.parts.store.GetStoredPages(ctx_, {page.PageID}, run_.parts.dedup != nullptr);
  if (!read) {
    base::log::Warn()
        .Err(read.error())
        .Str("page_id", page.PageID)
        .Msg("read stored chunks failed, page written whole");
    return std::nullopt;
  }
  auto it = read->find(page.PageID);
  if (it == read->end()) return repository::StoredPage{};
  return std::move(it->second);
}

Result<pendingPage> pageStep::prepare(model::RawPage& page, size_t at,
                                      const std::vector<model::ParsedSection>* sections) {
  if (auto clean = RefuseNUL(page); !clean) {
    base::log::Error().Err(clean.error()).Str("page_id", page.PageID).Msg("page refused");
    return std::unexpected(clean.error());
  }
  pendingPage pending;
  pending.page = &page;
  pending.at = at;
  // A deletion is a database write: it waits for its turn like any other page.
  if (page.Operation == "delete") return pending;

  auto chunked = [&] {
    stageClock::Scope chunking(run_.stages, stageClock::Chunk);
    return sections ? run_.chunker.ChunkSections(*sections, page) : run_.chunker.ChunkPage(ctx_, page);
  }();
  if (!chunked) {
    base::log::Error().Err(chunked.error()).Str("page_id", page.PageID).Msg("chunk page failed");
    return std::unexpected(chunked.error());
  }
  pending.chunks = [&] {
    stageClock::Scope screening(run_.stages, stageClock::Screen);
    return content::ScreenChunks(ctx_, std::move(*chunked), &run_.parts.store);
  }();

  // What the page holds now: a text it already has keeps its vector, and rows that would be
  // written with the values they hold are not written. Only the rest are sent: chunks that
  // carry a vector already (a stored one of the same text) or whose row holds them.
  pending.keep.assign(pending.chunks.size(), false);
  if (auto stored = storedOf(page, at)) {
    pending.stored = std::move(stored->Chunks);
    pending.storedSource = std::move(stored->Source);
    pending.storedAttachments = std::move(stored->Attachments);
  }
  reuseStored(page.PageID, pending);
  pending.sent = indexing::Unembedded(pending.chunks, &pending.keep);
  return pending;
}

void pageStep::reuseStored(const std::string& pageID, pendingPage& pending) {
  if (!run_.settings.reuseVectors) return;
  std::vector<model::Chunk>& chunks = pending.chunks;
  std::map<std::string_view, const repository::StoredChunk*> byID, byText;
  for (const auto& s : pending.stored) {
    if (s.Deleted || !s.HasActiveVector) continue;
    byID.emplace(s.Chunk.ChunkID, &s);
    byText.emplace(s.Chunk.ChunkText, &s);
  }
  // A chunk whose row holds it whole, its active vector included, is kept as it is. Any other
  // takes the active vector of its own row when the row holds its text, else that of another
  // row of the same text.
  std::vector<std::string> from(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto own = byID.find(chunks[i].ChunkID);
    pending.keep[i] =
        own != byID.end() && own->second->VectorCurrent && repository::SameChunkRow(own->second->Chunk, chunks[i]);
    if (pending.keep[i]) continue;
    if (own != byID.end() && own->second->Chunk.ChunkText == chunks[i].ChunkText)
      from[i] = own->second->Chunk.ChunkID;
    else if (auto same = byText.find(chunks[i].ChunkText); same != byText.end())
      from[i] = same->second->Chunk.ChunkID;
  }
  if (std::ranges::all_of(from, [](const std::string& id) { return id.empty(); })) return;
  stageClock::Scope storing(run_.stages, stageClock::Store);
  if (auto taken = indexing::TakeActiveVectors(ctx_, run_.parts.store, chunks, from); !taken)
    base::log::Warn().Err(taken.error()).Str("page_id", pageID).Msg("read stored vectors failed, texts embedded again");
}

Error pageStep::answerFailure(const std::string& pageID, const indexing::AnswerFault& fault) {
  // The first batch that failed is the page's failure, as a serial run reports it.
  if (fault.kind != indexing::AnswerFault::Kind::Failed) {
    base::log::Error().Str("page_id", pageID).Msg("embeddings count mismatch");
    return fault.error;
  }
  if (aigw::EndsEmbedding(fault.error)) {
    run_.abort = fault.error;
    return fault.error;
  }
  base::log::Error()
      .Err(fault.error)
      .Str("page_id", pageID)
      .Int("from", static_cast<int64_t>(fault.from))
      .Int("to", static_cast<int64_t>(fault.to))
      .Msg("batch embeddings failed");
  return fault.error;
}

storeItem pageStep::itemOf(pendingPage& pending) {
  model::RawPage& page = *pending.page;
  storeItem item;
  item.at = pending.at;
  item.pageID = page.PageID;
  item.raw = &page;
  item.attachment = pending.attachment.has_value();
  item.deletion = page.Operation == "delete";
  if (item.deletion) return item;
  item.keepAttachments = std::move(pending.keepAttachments);
  // An attachment whose file could not be read stores only that: its link, and no rows.
  item.readable = !pending.attachment || pending.attachment->Readable;
  graph::Page source = graphPage(page, item.attachment);
  // From here on the body is the store item's: the listing need not hold every page's twice.
  std::string().swap(page.BodyStorage);
  const bool linked = run_.parts.enricher && item.readable;
  repository::PageWrite& write = item.write;
  write.PageID = page.PageID;
  write.AttachedTo = std::move(pending.attachment);
  write.Stored = std::move(pending.stored);
  write.Chunks = std::move(pending.chunks);
  repository::AccessLevels levels = repository::NormalizeAccessLevels(page.ReadRestrictions);
  if (ACLDiffers(page.PageID, levels, state_)) {
    write.ACL = page.ReadRestrictions;
    item.aclLevels = std::move(levels);
  }
  // The stored source, when it holds these values already, is not written again.
  if (linked && !(pending.storedSource && repository::SamePageSource(*pending.storedSource, source)))
    write.Source = source;
  item.unchanged = !write.Stored.empty() && repository::StoredChunksMatch(write.Stored, write.Chunks);
  item.chunks = static_cast<int64_t>(write.Chunks.size());
  if (linked && !write.Chunks.empty()) item.linkable = linkableOf(pending.at, source, write.Chunks);
  return item;
}

linkablePage pageStep::linkableOf(size_t at, const graph::Page& page, const std::vector<model::Chunk>& chunks) const {
  linkablePage out;
  out.at = at;
  out.pageID = page.PageID;
  out.attachment = page.Format == graph::kFormatAttachment;
  out.linkedTitles = graph::LinkedTitles(page);
  out.content = ContentDigest(page, chunks);
  if (page.Format == "xhtml" && !page.Title.empty()) out.titleNode = graph::TitleNode(page.SpaceKey, page.Title);
  if (dictionary_) {
    stageClock::Scope linking(run_.stages, stageClock::Graph);
    out.entities = run_.parts.enricher->Extract(page, chunks, stored_.extractors, *dictionary_, true).Entities;
  }
  return out;
}

void pageStep::submit(storeUnit unit) {
  const bool writes = std::ranges::any_of(unit.items, [](const storeItem& item) {
    return item.deletion || item.keepAttachments || !repository::WritesNothing(item.write);
  });
  if (!writes) {
    takeIn(unit);
    return;
  }
  auto held = std::make_shared<storeUnit>(std::move(unit));
  writeJob job;
  job.pages = static_cast<int64_t>(held->items.size());
  job.write = [held](repository::PageBatchWriter& writer, const Context& ctx) { write(*held, writer, ctx); };
  job.done = [this, held](const Status& committed) {
    for (auto& item : held->items) {
      if (committed || item.err) continue;
      item.err = committed.error();
      if (!base::Is(committed.error(), ErrNotWritten))
        base::log::Error().Err(committed.error()).Str("page_id", item.pageID).Msg("replace page chunks failed");
    }
    std::lock_guard lock(finishedMu_);
    finished_.push_back(std::move(*held));
  };
  writers_->Submit(std::move(job));
}

void pageStep::write(storeUnit& unit, repository::PageBatchWriter& writer, const Context& ctx) {
  for (auto& item : unit.items) {
    if (item.deletion) {
      if (auto deleted = writer.SoftDeletePage(ctx, item.pageID); !deleted) {
        base::log::Error().Err(deleted.error()).Str("page_id", item.pageID).Msg("soft delete page failed");
        item.err = deleted.error();
      }
      continue;
    }
    if (item.keepAttachments) {
      if (auto dropped = writer.DropPageAttachments(ctx, item.pageID, *item.keepAttachments); !dropped) {
        base::log::Error()
            .Err(dropped.error())
            .Str("page_id", item.pageID)
            .Msg("remove attachments gone from page failed");
        item.err = dropped.error();
        continue;
      }
    }
    // The access list, the chunks with their vectors and the page source together: a reader
    // never meets the page's new access list over its old text, nor the reverse.
    if (auto written = writer.StorePage(ctx, item.write); !written) {
      base::log::Error().Err(written.error()).Str("page_id", item.pageID).Msg("replace page chunks failed");
      item.err = written.error();
    }
  }
}

void pageStep::takeFinished() {
  std::vector<storeUnit> units;
  {
    std::lock_guard lock(finishedMu_);
    units.swap(finished_);
  }
  for (auto& unit : units) takeIn(unit);
}

void pageStep::takeIn(storeUnit& unit) {
  for (auto& item : unit.items) {
    if (item.err && base::Is(*item.err, ErrNotWritten)) {
      res_.cutOff = true;  // the run ended before a writer came to it: neither stored nor failed
    } else if (item.err) {
      res_.failPage(*item.err, item.at);
      if (item.attachment) ++res_.attachmentsFailed;
    } else {
      res_.chunks += item.deletion ? 0 : item.chunks;
      if (!item.attachment) ++res_.pages;
      if (item.attachment && item.readable) ++res_.attachmentsIndexed;
      if (item.aclLevels) RememberACL(item.pageID, std::move(*item.aclLevels), state_);
      if (item.linkable) stored_.pages.push_back(std::move(*item.linkable));
      if (run_.parts.dedup && !item.deletion) indexDuplicates(item.write.Chunks);
      if (run_.parts.notifier && !item.deletion && !item.unchanged)
        run_.parts.notifier->PageUpdated(ctx_, item.pageID, item.raw->SpaceKey, item.raw->Title, item.raw->URL);
    }
    if (!item.attachment) finished();
  }
}

void pageStep::indexDuplicates(const std::vector<model::Chunk>& chunks) {
  params::Values settings;
  if (auto all = run_.parts.store.GetAllSettings(ctx_)) settings = params::Values(*all);
  if (!settings.Bool("dedup_enabled")) return;
  const double strictCosine = settings.Float("dedup_cosine_strict");
  const double nearCosine = settings.Float("dedup_cosine_near");
  const double nearJaccard = settings.Float("dedup_jaccard_near");
  for (const auto& c : chunks) {
    if (auto indexed = run_.parts.dedup->IndexChunk(ctx_, c, nearJaccard); !indexed) {
      base::log::Warn().Err(indexed.error()).Str("chunk_id", c.ChunkID).Msg("failed to index chunk minhash");
      continue;
    }
    if (auto processed = run_.parts.dedup->ProcessDuplicates(ctx_, c, strictCosine, nearCosine, nearJaccard);
        !processed)
      base::log::Warn().Err(processed.error()).Str("chunk_id", c.ChunkID).Msg("failed to process chunk duplicates");
  }
}

}  // namespace

std::string ContentDigest(const graph::Page& page, const std::vector<model::Chunk>& chunks) {
  std::string text;
  auto add = [&](std::string_view part) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  };
  for (std::string_view part :
       {std::string_view(page.SpaceKey), std::string_view(page.Title), std::string_view(page.Format),
        std::string_view(page.DocKey), std::string_view(page.Breadcrumbs), std::string_view(page.Body)})
    add(part);
  add(std::to_string(page.AncestorIDs.size()));
  for (const auto& a : page.AncestorIDs) add(a);
  add(std::to_string(chunks.size()));
  for (const auto& c : chunks)
    for (std::string_view part :
         {std::string_view(c.ChunkID), std::string_view(c.Section), std::string_view(c.Breadcrumbs),
          std::string_view(c.ContentType), std::string_view(c.ChunkText)})
      add(part);
  return base::Sha256Hex(text);
}

storedPages SyncPages(syncRun& run, const Context& ctx, std::vector<model::RawPage>& pages, spaceResult& res,
                      spaceState& state) {
  return pageStep(run, ctx, pages, res, state).Run();
}

}  // namespace lorewell::syncer
