// The grouped page writer: pages of one writer share a transaction, each under a savepoint.

#include "repository/page_footprint.h"
#include "repository/repo.h"

namespace lorewell::repository {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;

namespace {

class batchWriter final : public PageBatchWriter {
 public:
  explicit batchWriter(pg::Pool& pool) : pool_(pool) {}
  ~batchWriter() override { rollback(); }

  Result<PageWritten> StorePage(const base::Context& ctx, const PageWrite& page) override {
    if (auto st = begin(ctx); !st) return Fail(st.error());
    auto written = pagewrite::storePage(ctx, conn(), page);
    if (written) return *written;
    noteLost(written.error().error, written.error().undone);
    return Fail(written.error().error);
  }

  Result<int64_t> DropPageAttachments(const base::Context& ctx, const std::string& page_id,
                                      const std::vector<std::string>& keep) override {
    return underSavepoint<int64_t>(ctx, [&] { return pagewrite::dropPageAttachments(ctx, conn(), page_id, keep); });
  }

  Result<int64_t> SoftDeletePage(const base::Context& ctx, const std::string& page_id) override {
    return underSavepoint<int64_t>(ctx, [&] { return pagewrite::softDeletePage(ctx, conn(), page_id); });
  }

  Status WritePageGraph(const base::Context& ctx, const std::string& page_id, const std::vector<graph::Edge>& edges,
                        const std::string& fingerprint) override {
    graph::WriteOptions options;
    options.Inputs = fingerprint;
    auto written = underSavepoint<bool>(ctx, [&]() -> Result<bool> {
      if (auto st = pagewrite::writePageGraph(ctx, conn(), page_id, edges, {}, options); !st) return Fail(st.error());
      return true;
    });
    if (!written) return Fail(written.error());
    return base::Ok();
  }

  Status Commit(const base::Context& ctx) override {
    if (lost_) {
      rollback();
      return Fail(*std::exchange(lost_, std::nullopt));
    }
    if (!lease_ || !open_) return base::Ok();
    open_ = false;
    auto r = (*lease_)->Exec(ctx, "COMMIT");
    if (!r) {
      rollback();
      return Wrapped("commit pages", r.error());
    }
    // COMMIT of a transaction that already failed ends it with ROLLBACK and no error.
    if (r->CommandTag() == "ROLLBACK") return Fail("commit pages: the transaction was rolled back");
    return base::Ok();
  }

 private:
  pg::Conn& conn() { return **lease_; }

  // Opens the group's transaction on a connection of the writer's own, taking a new one when
  // the last broke.
  Status begin(const base::Context& ctx) {
    if (lost_) return Fail(*lost_);
    if (open_) return base::Ok();
    if (!lease_ || (*lease_)->Broken()) {
      lease_.reset();
      auto lease = pool_.Acquire(ctx);
      if (!lease) return Fail(lease.error());
      lease_ = std::move(*lease);
    }
    if (auto r = (*lease_)->Exec(ctx, "BEGIN"); !r) return Wrapped("begin tx", r.error());
    open_ = true;
    return base::Ok();
  }

  template <class T, class F>
  Result<T> underSavepoint(const base::Context& ctx, F write) {
    if (auto st = begin(ctx); !st) return Fail(st.error());
    if (auto st = pagewrite::savepoint(ctx, conn()); !st) {
      noteLost(st.error());
      return Fail(st.error());
    }
    Result<T> out = write();
    if (out) {
      if (auto st = pagewrite::releaseSavepoint(ctx, conn()); !st) {
        noteLost(st.error());
        return Fail(st.error());
      }
      return out;
    }
    if (auto back = pagewrite::rollbackToSavepoint(conn()); !back) noteLost(back.error());
    return out;
  }

  // After a failed call the transaction is usable again only when the call undid what it wrote
  // and the transaction is still open and not in the failed state, that is, when the rollback
  // to the page's savepoint worked; otherwise whatever it held since the last commit is lost,
  // and the next Commit says so.
  void noteLost(const base::Error& cause, bool undone = true) {
    if (!lease_ || !open_) return;
    if (undone && !(*lease_)->Broken() && (*lease_)->InTransaction() && !(*lease_)->TransactionFailed()) return;
    lost_ = Wrapped("pages of the open transaction lost", cause).error();
  }

  void rollback() {
    if (!lease_ || !open_) return;
    open_ = false;
    if ((*lease_)->Broken() || !(*lease_)->InTransaction()) return;
    auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    (void)(*lease_)->ExecScript(ctx, "ROLLBACK");
  }

  pg::Pool& pool_;
  std::optional<pg::Lease> lease_;
  bool open_ = false;
  std::optional<base::Error> lost_;
};

}  // namespace

Result<std::unique_ptr<PageBatchWriter>> PostgresRepo::OpenPageWriter(const base::Context&) {
  return std::unique_ptr<PageBatchWriter>(new batchWriter(*pool_));
}

}  // namespace lorewell::repository
