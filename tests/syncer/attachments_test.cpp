// The files attached to a page are indexed with it: the four the readers take are searchable
// by exactly the page's readers, the others are counted, a restriction change of the page
// reaches them in the same run, and a file taken off the page or a deleted page takes its text
// out of the index. The same story runs over the fixture file and over the loopback Confluence
// stand-in, against a migrated database and the loopback gateway.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "aigw/client.h"
#include "graph/graph.h"
#include "repository/repo.h"
#include "source/fixture.h"
#include "source/live.h"
#include "support/fake_confluence.h"
#include "support/fake_gateway.h"
#include "support/gateway_client.h"
#include "support/migrated_db.h"
#include "syncer/attachments.h"
#include "syncer/syncer.h"

namespace lorewell::syncer {
namespace {

namespace fs = std::filesystem;
using lorewell::testing::FakeConfluenceAttachment;
using lorewell::testing::FakeConfluencePage;

base::Context Ctx() { return base::WithTimeout(base::Background(), std::chrono::minutes(2)); }

constexpr const char* kActiveModel = "nomic-embed-text-v2-moe";

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(LOREWELL_SOURCE_DIR) + "/tests/syncer/testdata/attachments/" + name, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A page source that counts the downloads it passes on.
class CountingSource final : public source::ConfluenceSource {
 public:
  explicit CountingSource(source::ConfluenceSource& inner) : inner_(inner) {}
  base::Result<source::Pages> FetchPages(const base::Context& ctx, const std::vector<std::string>& keys,
                                         std::optional<base::Time> since) const override {
    return inner_.FetchPages(ctx, keys, since);
  }
  base::Result<source::Pages> FetchSelectivePages(const base::Context& ctx, const model::Space& space,
                                                  std::optional<base::Time> since) const override {
    return inner_.FetchSelectivePages(ctx, space, since);
  }
  std::string Name() const override { return inner_.Name(); }
  base::Result<source::Listing> ListPages(const base::Context& ctx, const std::vector<std::string>& keys,
                                          std::optional<base::Time> since) const override {
    return inner_.ListPages(ctx, keys, since);
  }
  base::Result<source::Listing> ListSelectivePages(const base::Context& ctx, const model::Space& space,
                                                   std::optional<base::Time> since) const override {
    return inner_.ListSelectivePages(ctx, space, since);
  }
  base::Result<source::Listing> ListRestrictions(const base::Context& ctx, const model::Space& space) const override {
    return inner_.ListRestrictions(ctx, space);
  }
  base::Result<std::optional<model::RawPage>> LookUpPage(const base::Context& ctx, const model::Space& space,
                                                         const std::string& id) const override {
    return inner_.LookUpPage(ctx, space, id);
  }
  base::Result<source::Attachments> ListAttachments(const base::Context& ctx,
                                                    const model::RawPage& page) const override {
    return inner_.ListAttachments(ctx, page);
  }
  base::Result<std::string> DownloadAttachment(const base::Context& ctx, const model::RawPage& page,
                                               const source::Attachment& a, int64_t maxBytes) const override {
    ++downloads;
    return inner_.DownloadAttachment(ctx, page, a, maxBytes);
  }
  mutable int downloads = 0;

 private:
  source::ConfluenceSource& inner_;
};

// The wiki of the story, kept by one of the two sources.
class Wiki {
 public:
  virtual ~Wiki() = default;
  // Adds or replaces the page (the fake Confluence page form, attachments included).
  virtual void Put(const FakeConfluencePage& page) = 0;
  virtual void Delete(const std::string& id) = 0;
  virtual source::ConfluenceSource& Source() = 0;
};

// The fixture file: pages in their JSON form, every other file beside it as a path, the
// DOCX inline as base64.
class FixtureWiki final : public Wiki {
 public:
  FixtureWiki() {
    dir_ = fs::temp_directory_path() / ("lorewell-attachments-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "files");
    src_ = source::NewFixtureSource((dir_ / "pages.json").string());
    write();
  }
  ~FixtureWiki() override { fs::remove_all(dir_); }
  void Put(const FakeConfluencePage& page) override {
    deleted_.erase(page.id);
    for (auto& p : pages_)
      if (p.id == page.id) {
        p = page;
        write();
        return;
      }
    pages_.push_back(page);
    write();
  }
  void Delete(const std::string& id) override {
    deleted_.insert(id);
    write();
  }
  source::ConfluenceSource& Source() override { return *src_; }

 private:
  void write() {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& p : pages_) {
      nlohmann::ordered_json j = {{"page_id", p.id},        {"space_key", p.space},
                                  {"title", p.title},       {"version", p.version},
                                  {"last_updated", p.when}, {"url", "https://wiki.example/pages/" + p.id},
                                  {"body_storage", p.body}};
      if (deleted_.contains(p.id)) j["operation"] = "delete";
      if (!p.groups.empty()) {
        nlohmann::ordered_json level = nlohmann::ordered_json::array();
        for (const auto& g : p.groups) level.push_back("group:" + g);
        j["read_restrictions"] = nlohmann::ordered_json::array({level});
      }
      nlohmann::ordered_json files = nlohmann::ordered_json::array();
      for (const auto& a : p.attachments) {
        nlohmann::ordered_json f = {
            {"id", a.id}, {"file_name", a.title}, {"media_type", a.mediaType}, {"version", a.version}};
        if (a.title.ends_with(".docx")) {
          f["base64"] = Base64(a.data);
        } else {
          std::ofstream(dir_ / "files" / a.title, std::ios::binary) << a.data;
          f["path"] = "files/" + a.title;
        }
        files.push_back(f);
      }
      j["attachments"] = files;
      all.push_back(j);
    }
    std::ofstream(dir_ / "pages.json") << all.dump();
  }

  fs::path dir_;
  std::vector<FakeConfluencePage> pages_;
  std::set<std::string> deleted_;
  std::unique_ptr<source::FixtureSource> src_;
};

class LiveWiki final : public Wiki {
 public:
  LiveWiki() {
    confluence_.Start();
    src_ = source::NewLiveSource(confluence_.URL(), confluence_.token());
  }
  void Put(const FakeConfluencePage& page) override {
    if (!confluence_.UpdatePage(page)) confluence_.AddPage(page);
  }
  void Delete(const std::string& id) override { confluence_.RemovePage(id); }
  source::ConfluenceSource& Source() override { return *src_; }
  lorewell::testing::FakeConfluence confluence_;

 private:
  std::unique_ptr<source::LiveSource> src_;
};

class AttachmentsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<lorewell::testing::MigratedDatabase>("attach");
    ASSERT_TRUE(db_->ok()) << db_->error();
    repo_ = db_->Open();
    ASSERT_TRUE(repo_);
    gateway_.Start();
    if (GetParam() == "fixture") {
      wiki_ = std::make_unique<FixtureWiki>();
    } else {
      auto live = std::make_unique<LiveWiki>();
      live_ = live.get();
      wiki_ = std::move(live);
    }
    counting_ = std::make_unique<CountingSource>(wiki_->Source());
    graph_ = graph::NewEnricher(*repo_, [](const base::Context&) {
      return std::vector<std::string>{"link", "hierarchy"};
    });
    enricher_.reset(*graph_);
  }
  void TearDown() override {
    if (repo_) repo_->Close();
  }

  model::SyncResponse Run(bool forceAll) {
    auto client = lorewell::testing::GatewayClient(gateway_, std::chrono::seconds(10), kActiveModel);
    auto s = NewSyncer(*counting_, content::NewChunker(content::kDefaultChunkerConfig), *client, *repo_);
    s->SetEnricher(&enricher_);
    s->SetEmbeddingModel(kActiveModel);
    counting_->downloads = 0;
    auto r = s->Sync(Ctx(), {"ATT"}, forceAll);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : model::SyncResponse{};
  }

  std::string Q(const std::string& sql, const std::vector<repository::pg::Param>& params = {}) {
    return lorewell::testing::QueryValue(Ctx(), *repo_, sql, params);
  }
  // The titles a keyword search for `word` finds for a reader of these principals.
  std::string Found(const std::string& word, const std::vector<std::string>& principals) {
    return Q(
        "SELECT COALESCE(string_agg(DISTINCT title, ',' ORDER BY title), '') "
        "FROM rag_hybrid_search(NULL::vector, $1, 50, 60, NULL::text[], $2::text[])",
        {repository::pg::Param::Text(word), repository::pg::Param::TextArray(principals)});
  }
  // What every file's word finds for the reader.
  std::string FoundFiles(const std::vector<std::string>& principals) {
    std::string out;
    const char* sep = "";
    for (const char* word : {"policypangolin", "tariffwombat", "ratewalrus", "clientotter"}) {
      out += sep + Found(word, principals);
      sep = ";";
    }
    return out;
  }

  static FakeConfluenceAttachment File(const std::string& id, const std::string& name, const std::string& media,
                                       const std::string& source, int64_t version = 1) {
    return {.id = id, .title = name, .mediaType = media, .version = version, .data = ReadFile(source)};
  }
  static FakeConfluencePage Page() {
    FakeConfluencePage p;
    p.id = "100";
    p.space = "ATT";
    p.title = "Policies";
    p.body = "<p>Our policies, see <ac:link><ri:attachment ri:filename=\"policy.pdf\" /></ac:link>.</p>";
    p.when = "2026-01-01T00:00:00Z";
    p.groups = {"risk"};
    p.attachments = {
        File("att11", "policy.pdf", "application/pdf", "policy.pdf"),
        File("att12", "tariffs.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
             "tariffs.docx"),
        File("att13", "rates.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "rates.xlsx"),
        File("att14", "clients.csv", "text/csv", "clients.csv"),
        File("att15", "diagram.png", "image/png", "diagram.png"),
        File("att16", "broken.pdf", "application/pdf", "broken.pdf")};
    return p;
  }

  std::unique_ptr<lorewell::testing::MigratedDatabase> db_;
  std::unique_ptr<repository::PostgresRepo> repo_;
  lorewell::testing::FakeGateway gateway_;
  std::unique_ptr<Wiki> wiki_;
  LiveWiki* live_ = nullptr;
  std::unique_ptr<CountingSource> counting_;
  std::unique_ptr<graph::Enricher> graph_;
  GraphPageEnricher enricher_;
};

TEST_P(AttachmentsTest, FilesFollowTheirPageThroughRestrictionsRemovalAndDeletion) {
  FakeConfluencePage page = Page();
  wiki_->Put(page);
  FakeConfluencePage other;
  other.id = "200";
  other.space = "ATT";
  other.title = "Open page";
  other.body = "<p>Nothing attached here.</p>";
  other.when = "2026-01-01T00:00:00Z";
  wiki_->Put(other);

  // The four readable files are stored, the picture is skipped, the broken PDF fails alone.
  model::SyncResponse r = Run(false);
  EXPECT_EQ(r.PagesSynced, 2);
  EXPECT_EQ(r.AttachmentsIndexed, 4);
  EXPECT_EQ(r.AttachmentsSkipped, 1);
  EXPECT_EQ(r.AttachmentsFailed, 1);
  EXPECT_EQ(r.ErrorsCount, 1);
  EXPECT_NE(r.FirstError.find("\"broken.pdf\""), std::string::npos) << r.FirstError;
  EXPECT_NE(r.FirstError.find("100"), std::string::npos) << r.FirstError;
  EXPECT_EQ(counting_->downloads, 5);
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE page_id = 'att16' OR page_id = 'att15'"), "0");

  EXPECT_EQ(FoundFiles({"group:risk"}), "policy.pdf;tariffs.docx;rates.xlsx;clients.csv");
  EXPECT_EQ(FoundFiles({"group:audit", "user:bob"}), ";;;");
  EXPECT_EQ(Q("SELECT title || '|' || breadcrumbs || '|' || url FROM rag_chunks WHERE page_id = 'att12'"),
            "tariffs.docx|Policies > tariffs.docx|" + Q("SELECT url FROM rag_chunks WHERE page_id = '100' LIMIT 1") +
                "?preview=%2F100%2F12%2Ftariffs.docx");
  // The graph: each file is attached to its page, the page's link reaches the PDF.
  EXPECT_EQ(Q("SELECT string_agg(src || '>' || dst, ',' ORDER BY src) FROM rag_graph_edges WHERE rel = 'attached_to'"),
            "page:att11>page:100,page:att12>page:100,page:att13>page:100,page:att14>page:100");
  EXPECT_EQ(Q("SELECT string_agg(dst, ',') FROM rag_graph_edges WHERE src = 'page:100' AND rel = 'links_to'"),
            "page:att11");

  // Nothing changed: a full run reads the page again and downloads none of its files.
  r = Run(true);
  EXPECT_EQ(counting_->downloads, 1);  // the broken PDF, whose text a forced run looks for again
  EXPECT_EQ(r.AttachmentsIndexed, 0);
  EXPECT_EQ(r.AttachmentsUnchanged, 4);

  // The page's readers change, its version does not: the files follow in the same run.
  page.groups = {"audit"};
  wiki_->Put(page);
  r = Run(true);
  EXPECT_EQ(FoundFiles({"group:risk"}), ";;;");
  EXPECT_EQ(FoundFiles({"group:audit"}), "policy.pdf;tariffs.docx;rates.xlsx;clients.csv");

  // A file taken off the page leaves the index with the page's next version; a new version
  // of another is read again.
  page.version = 2;
  page.when = "2030-01-01T00:00:00Z";
  page.attachments.erase(page.attachments.begin() + 1);  // tariffs.docx
  page.attachments[1].version = 2;                       // rates.xlsx
  wiki_->Put(page);
  r = Run(false);
  EXPECT_EQ(r.AttachmentsIndexed, 1);
  EXPECT_EQ(counting_->downloads, 1);
  EXPECT_EQ(FoundFiles({"group:audit"}), "policy.pdf;;rates.xlsx;clients.csv");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE page_id = 'att12' AND is_deleted = FALSE"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_graph_edges WHERE src = 'page:att12'"), "0");

  // The page is deleted: its files go with it.
  wiki_->Delete("100");
  r = Run(true);
  EXPECT_EQ(FoundFiles({"group:audit"}), ";;;");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE page_id LIKE 'att%' AND is_deleted = FALSE"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_graph_edges WHERE rel = 'attached_to'"), "0");

  // The page comes back: so do the files it still has, under its readers.
  page.version = 3;
  page.when = "2030-01-02T00:00:00Z";
  wiki_->Put(page);
  r = Run(true);
  EXPECT_EQ(r.AttachmentsIndexed, 3);
  EXPECT_EQ(FoundFiles({"group:audit"}), "policy.pdf;;rates.xlsx;clients.csv");
  EXPECT_EQ(FoundFiles({"group:risk"}), ";;;");
}

// The two settings: a size limit skips larger files without downloading them, and turning
// attachments off takes the page's stored files out at its next run.
TEST_P(AttachmentsTest, SizeLimitAndSwitch) {
  auto set = [&](const std::string& key, const std::string& value) {
    Q("INSERT INTO rag_settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value "
      "RETURNING 1",
      {repository::pg::Param::Text(key), repository::pg::Param::Text(value)});
  };
  FakeConfluencePage page = Page();
  page.attachments.resize(4);  // the readable ones
  wiki_->Put(page);
  set("attachment_max_bytes", "700");  // policy.pdf (635 bytes) and clients.csv are within it
  model::SyncResponse r = Run(true);
  EXPECT_EQ(r.ErrorsCount, 0) << r.FirstError;
  EXPECT_EQ(r.AttachmentsIndexed, 2);
  EXPECT_EQ(r.AttachmentsSkipped, 2);
  EXPECT_EQ(counting_->downloads, 2);
  EXPECT_EQ(FoundFiles({"group:risk"}), "policy.pdf;;;clients.csv");

  set("sync_attachments", "false");
  r = Run(true);
  EXPECT_EQ(counting_->downloads, 0);
  EXPECT_EQ(r.AttachmentsIndexed + r.AttachmentsSkipped + r.AttachmentsUnchanged, 0);
  EXPECT_EQ(FoundFiles({"group:risk"}), ";;;");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_page_attachments"), "0");
  EXPECT_EQ(Found("policies", {"group:risk"}), "Policies");  // the page itself stays
}

INSTANTIATE_TEST_SUITE_P(Sources, AttachmentsTest, ::testing::Values("fixture", "live"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lorewell::syncer
