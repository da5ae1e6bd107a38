/*
 * Checks the page source that takes its pages from a JSON file on disk. A test writes a small
 * array into a directory of its own, builds a source on that path and compares what the fetch,
 * look-up and attachment calls give back. The source goes to the file again on later calls, so a
 * test can rewrite or remove the file halfway and see the change. Failures come back as values
 * with a message, which is why the tests assert success before they touch the pages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "source/fixture.h"

namespace lorewell::source {
namespace {

using base::Background;

// Holds the directory and the JSON path of one test. The file itself does not exist until the test
// calls write().
class FixtureSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side apart, and the test name does so for
    // tests within one process. Without both, one test could read or delete the file of another.
    dir_ = std::filesystem::temp_directory_path() / ("lorewell-fixture-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "pages.json").string();
  }
  // Runs after a failed ASSERT too, and takes subfolders such as "files" with it.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a source called next sees the whole text. Truncation lets a second write() replace
  // the first.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  // Keeps the order of the pages, so comparing with a list checks the order as well as the
  // selection.
  static std::vector<std::string> ids(const Pages& pages) {
    std::vector<std::string> out;
    for (const auto& p : pages) out.push_back(p.PageID);
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(FixtureSourceTest, EmptyArray) {
  // An empty array is a valid file with no pages; an empty text, by contrast, is an error, as the
  // malformed cases show.
  write("[]");
  auto pages = NewFixtureSource(path_)->FetchPages(Background(), {}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_TRUE(pages->empty());
}

TEST_F(FixtureSourceTest, PagesAsWrittenWithKeysInAnyCase) {
  write(R"([
    {"PAGE_ID": "1", "Space_Key": "A", "TITLE": "One", "version": 3, "Last_Updated": "2024-03-05T08:10:00Z",
     "url": "https://wiki/x/1", "body_storage": "<p>1</p>", "operation": "delete",
     "read_restrictions": [["user:Alice", "group:staff"], ["group:x"]], "ancestor_ids": ["9"], "unknown": {"a": 1}},
    {"page_id": "2", "space_key": "A", "title": null, "operation": "upsert"},
    {"page_id": "3", "\u017fpace_key": "A", "BODY_\u017fTORAGE": "<p>3</p>"}
  ])");
  auto src = NewFixtureSource(path_);
  EXPECT_EQ(src->Name(), "fixture");
  auto pages = src->FetchPages(Background(), {"A"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 3u);
  const auto& p = (*pages)[0];
  EXPECT_EQ(p.PageID, "1");
  EXPECT_EQ(p.Title, "One");
  EXPECT_EQ(p.Version, 3);
  EXPECT_EQ(p.LastUpdated, *base::ParseRFC3339("2024-03-05T08:10:00Z"));
  EXPECT_EQ(p.URL, "https://wiki/x/1");
  EXPECT_EQ(p.Operation, "delete");
  // The nesting survives: two inner lists, the first with two entries, not one flat list of three.
  EXPECT_EQ(p.ReadRestrictions, (std::vector<std::vector<std::string>>{{"user:Alice", "group:staff"}, {"group:x"}}));
  EXPECT_EQ(p.AncestorIDs, std::vector<std::string>{"9"});
  // A JSON null reads like an absent key and leaves the string empty.
  EXPECT_EQ((*pages)[1].Title, "");
  // Keys compare under Unicode case folding: the long s is a lower-case s.
  EXPECT_EQ((*pages)[2].SpaceKey, "A");
  EXPECT_EQ((*pages)[2].BodyStorage, "<p>3</p>");
}

TEST_F(FixtureSourceTest, SpaceAndTimeFilters) {
  // The offset matters for b1: 11:09:59+03:00 is 08:09:59 UTC, one second before the bound used
  // below, although its clock time looks later. Page a3 has a lower-case space key, which the
  // filter for "A" must not match.
  write(R"([
    {"page_id": "a1", "space_key": "A", "last_updated": "2024-03-05T08:10:00Z"},
    {"page_id": "c1", "space_key": "C", "last_updated": "2024-03-05T08:10:00Z"},
    {"page_id": "b1", "space_key": "B", "last_updated": "2024-03-05T11:09:59+03:00"},
    {"page_id": "a2", "space_key": "A", "last_updated": "2024-03-06T00:00:00Z"},
    {"page_id": "b2", "space_key": "B"},
    {"page_id": "a3", "space_key": "a", "last_updated": "2024-03-06T00:00:00Z"}
  ])");
  auto src = NewFixtureSource(path_);
  // The spaces are asked for as B, A, yet the result follows the order of the file.
  auto pages = src->FetchPages(Background(), {"B", "A"}, std::nullopt);
  ASSERT_TRUE(pages);
  EXPECT_EQ(ids(*pages), (std::vector<std::string>{"a1", "b1", "a2", "b2"}));

  // An empty list of spaces means no space filter, so a3 and the undated b2 count as well.
  pages = src->FetchPages(Background(), {}, std::nullopt);
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->size(), 6u);

  // A page updated exactly at `since` passes; one a second earlier and one without a time do not.
  pages = src->FetchPages(Background(), {"A", "B"}, *base::ParseRFC3339("2024-03-05T08:10:00Z"));
  ASSERT_TRUE(pages);
  EXPECT_EQ(ids(*pages), (std::vector<std::string>{"a1", "a2"}));

  // Selective fetches ignore root page and filter.
  pages = src->FetchSelectivePages(Background(), {.SpaceKey = "B", .RootPageID = "1", .CQLFilter = "label = x"},
                                   std::nullopt);
  ASSERT_TRUE(pages);
  EXPECT_EQ(ids(*pages), (std::vector<std::string>{"b1", "b2"}));

  // The file is read on every call.
  write(R"([{"page_id": "new", "space_key": "B"}])");
  pages = src->FetchSelectivePages(Background(), {.SpaceKey = "B"}, base::Time());
  ASSERT_TRUE(pages);
  // A zero time filters nothing: the new page has no last_updated and would be dropped under a
  // real bound.
  EXPECT_EQ(ids(*pages), std::vector<std::string>{"new"});
}

TEST_F(FixtureSourceTest, LookUpPageFindsWhatTheFileHoldsNow) {
  // Id 1 occurs twice and the later entry wins. Id 2 is marked as deleted and id 3 lies in another
  // space, so both count as not found, just like id 4, which is absent.
  write(R"([{"page_id":"1","space_key":"A","title":"old"},{"page_id":"1","space_key":"A","title":"new"},
            {"page_id":"2","space_key":"A","operation":"delete"},{"page_id":"3","space_key":"B"}])");
  model::Space space;
  space.SpaceKey = "A";
  const auto src = NewFixtureSource(path_);
  struct Case {
    std::string id;
    bool found;
  };
  for (const auto& c : {Case{"1", true}, Case{"2", false}, Case{"3", false}, Case{"4", false}}) {
    // The result has two layers: the outer one says whether the file could be read, the optional
    // inside says whether the page is there.
    auto page = src->LookUpPage(Background(), space, c.id);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->has_value(), c.found) << c.id;
    if (*page) {
      EXPECT_EQ((*page)->Title, "new");
    }
  }
  std::filesystem::remove(path_);
  // With the file gone the answer is an error, not an empty optional, so an unreadable file cannot
  // pass for a deleted page.
  EXPECT_FALSE(src->LookUpPage(Background(), space, "1"));
}

TEST_F(FixtureSourceTest, UnreadableOrMalformedFiles) {
  auto missing = NewFixtureSource((dir_ / "missing.json").string())->FetchPages(Background(), {}, std::nullopt);
  ASSERT_FALSE(missing);
  // Checks just the prefix with the path, because the reason that follows comes from the system
  // and may differ between platforms.
  EXPECT_TRUE(
      missing.error().message().starts_with("read fixtures file \"" + (dir_ / "missing.json").string() + "\": "))
      << missing.error().message();

  for (const char* text : {"[{\"page_id\": \"1\",", "{\"page_id\": \"1\"}", "[{\"page_id\": 1}]",
                           "[{\"version\": \"3\"}]", "[{\"version\": 1.5}]", "[{\"last_updated\": \"yesterday\"}]",
                           "[{\"read_restrictions\": [\"user:a\"]}]", "[1]", ""}) {
    // The texts cover a cut-off array, a wrong top-level type, wrong member types, a fractional
    // version, an unparsable time, restrictions without the inner list, an element that is no
    // object, and no text at all.
    write(text);
    auto pages = NewFixtureSource(path_)->FetchPages(Background(), {}, std::nullopt);
    ASSERT_FALSE(pages) << text;
    EXPECT_TRUE(pages.error().message().starts_with("unmarshal fixtures: ")) << pages.error().message();
  }
}

// A page's files: inline as base64 or beside the fixture file, never anywhere else, and never
// more bytes than asked for.
TEST_F(FixtureSourceTest, AttachmentsInlineOrBesideTheFile) {
  // Opening an output stream does not create folders, so this one must exist first.
  std::filesystem::create_directories(dir_ / "files");
  std::ofstream(dir_ / "files" / "a.csv") << "x,y\n1,2\n";
  std::ofstream(dir_ / "secret.txt") << "not a fixture";
  write(R"([{"page_id": "1", "space_key": "S", "Attachments": [
      {"id": "att1", "File_Name": "a.csv", "media_type": "text/csv", "version": 3, "path": "files/a.csv"},
      {"id": "att2", "file_name": "b.txt", "base64": "aGVsbG8="},
      {"id": "att3", "file_name": "c.txt", "path": "../secret.txt"},
      {"id": "att4", "file_name": "d.txt", "path": "/etc/hostname"}]},
    {"page_id": "2", "space_key": "S"}])");
  auto src = NewFixtureSource(path_);
  auto pages = src->FetchPages(Background(), {}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  auto files = src->ListAttachments(Background(), (*pages)[0]);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0].FileName, "a.csv");
  EXPECT_EQ((*files)[0].MediaType, "text/csv");
  EXPECT_EQ((*files)[0].Version, 3);
  EXPECT_EQ((*files)[1].Version, 1);  // no version: the first
  // A page without attachments gives an empty list, not an error.
  auto none = src->ListAttachments(Background(), (*pages)[1]);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const model::RawPage& page = (*pages)[0];
  EXPECT_EQ(*src->DownloadAttachment(Background(), page, (*files)[0], 100), "x,y\n1,2\n");
  EXPECT_EQ(*src->DownloadAttachment(Background(), page, (*files)[1], 100), "hello");
  // Entries 2 and 3 climb out with ".." and name an absolute path; both are listed normally and
  // refused at download.
  for (size_t i : {2u, 3u}) {
    auto refused = src->DownloadAttachment(Background(), page, (*files)[i], 100);
    ASSERT_FALSE(refused) << i;
    EXPECT_NE(refused.error().message().find("leaves the fixture folder"), std::string::npos) << refused.error().message();
  }
  // The limit of 4 is below both the 8 bytes of a.csv and the 5 of "hello", so it is tested for
  // the file and for the inline data.
  for (size_t i : {0u, 1u}) {
    auto big = src->DownloadAttachment(Background(), page, (*files)[i], 4);
    ASSERT_FALSE(big) << i;
    EXPECT_NE(big.error().message().find("more than 4"), std::string::npos) << big.error().message();
  }

  // An entry without its bytes makes the file unreadable, as any malformed page does.
  write(R"([{"page_id": "1", "attachments": [{"id": "att1", "file_name": "a.csv"}]}])");
  auto bad = src->FetchPages(Background(), {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("neither \"base64\" nor \"path\""), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace lorewell::source
