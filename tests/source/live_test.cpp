/*
 * Runs the page source that talks to Confluence over HTTP against a local fake server. A test
 * loads the fake with pages, lets a source list, select, look up or download, and then compares
 * the result and often the requests the fake recorded. The log shows what the results alone
 * cannot: the exact query, the number of requests, and that nothing went to another host. The fake
 * can also fail a chosen request, delay its answers or alter its next links. Its settings and log
 * last across calls within a test, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "source/live.h"
#include "support/fake_confluence.h"

namespace lorewell::source {
namespace {

using namespace std::chrono_literals;
using base::Background;
using testing::FakeConfluence;
using testing::FakeConfluencePage;

// What a listing asks to have embedded in its entries. Ancestors and restrictions come along with
// the pages, so a listed page needs no request of its own. The tests compare request targets as
// plain text, so the order of the names counts.
constexpr std::string_view kExpand =
    "body.storage,version,ancestors,restrictions.read.restrictions.user,restrictions.read.restrictions.group";
// The shorter list for an ancestor that was not in the listing: its restrictions are needed, its
// body and version are not.
constexpr std::string_view kRestrictionsExpand =
    "restrictions.read.restrictions.user,restrictions.read.restrictions.group";

// Dereferences the parse result unchecked, so it is meant for literals known to be valid.
base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Keeps the delivered order, so that comparisons cover order and selection at once.
std::vector<std::string> ids(const Pages& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(p.PageID);
  return out;
}

// Gives each test a running fake of its own, so pages, planned failures and the request log do not
// carry over from one test to the next.
class LiveSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { wiki_.Start(); }
  // Turns whatever the fake complained about into a test failure, even if the assertions in the
  // body passed. A test that provokes a complaint on purpose has to clear it first, as the one
  // with the wrong token does.
  void TearDown() override {
    for (const auto& p : wiki_.Problems()) ADD_FAILURE() << "fake Confluence: " << p;
  }
  // An empty base stands for the fake's own URL. A source whose base really is empty must
  // therefore be constructed directly.
  std::unique_ptr<LiveSource> source(std::string base = "") {
    return NewLiveSource(base.empty() ? wiki_.URL() : base, wiki_.token());
  }
  // The recorded path and query of the requests, in the order of the log. Since it is the whole
  // log, a test with several fetches clears it in between.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : wiki_.Requests()) out.push_back(r.target);
    return out;
  }
  // Unless SetPageSize() is called, the fake hands out two entries per result page: five pages
  // take three requests, the later ones with start=2 and start=4.
  FakeConfluence wiki_;
};

TEST_F(LiveSourceTest, FullListingPagesThroughEveryResultPage) {
  wiki_.AddPage({.id = "1",
                 .space = "ENG",
                 .title = "Root",
                 .body = "<p>root</p>",
                 .version = 4,
                 .when = "2024-03-01T10:00:00.000Z"});
  // Added between two ENG pages but delivered last, because the spaces are fetched one after the
  // other in the order given.
  wiki_.AddPage({.id = "2", .space = "R&D X", .title = "Other space", .body = "<p>x</p>"});
  wiki_.AddPage({.id = "3",
                 .space = "ENG",
                 .title = "Child",
                 .body = "<p>child</p>",
                 .version = 2,
                 .when = "2024-03-02T11:30:00+03:00",
                 .ancestors = {"1"}});
  wiki_.AddPage({.id = "4", .space = "ENG", .title = "Grandchild", .ancestors = {"1", "3"}});

  auto pages = source()->FetchPages(Background(), {"ENG", "R&D X"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_EQ(ids(*pages), (std::vector<std::string>{"1", "3", "4", "2"}));
  const auto& child = (*pages)[1];
  EXPECT_EQ(child.SpaceKey, "ENG");
  EXPECT_EQ(child.Title, "Child");
  EXPECT_EQ(child.Version, 2);
  // 11:30 at +03:00 is 08:30 UTC, so times are compared as instants and not as written.
  EXPECT_EQ(child.LastUpdated, at("2024-03-02T08:30:00Z"));
  EXPECT_EQ(child.BodyStorage, "<p>child</p>");
  // The page was set up without an operation; the source marks what it finds in a listing as
  // "upsert".
  EXPECT_EQ(child.Operation, "upsert");
  EXPECT_EQ(child.URL, wiki_.URL() + "/spaces/ENG/pages/3");
  EXPECT_EQ((*pages)[2].AncestorIDs, (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE((*pages)[2].ReadRestrictions.empty());
  EXPECT_EQ((*pages)[3].SpaceKey, "R&D X");

  auto t = targets();
  // Three ENG pages at two per result page take two requests. The ancestors 1 and 3 are in the
  // listing themselves, so their restrictions are already known.
  ASSERT_EQ(t.size(), 3u) << "two result pages for ENG, one for R&D X, no restriction fetches";
  EXPECT_EQ(t[0], "/rest/api/content?spaceKey=ENG&expand=" + std::string(kExpand) + "&limit=100");
  EXPECT_EQ(t[1], "/rest/api/content?spaceKey=ENG&expand=" + std::string(kExpand) + "&limit=100&start=2");
  // The & in the key must become %26, or the server would read the key as "R" and the rest as
  // another parameter.
  EXPECT_EQ(t[2], "/rest/api/content?spaceKey=R%26D+X&expand=" + std::string(kExpand) + "&limit=100");
  // Covers the request made from a next link too, which must carry the same headers as the first.
  for (const auto& r : wiki_.Requests()) {
    EXPECT_EQ(r.authorization, "Bearer " + wiki_.token());
    EXPECT_EQ(r.accept, "application/json");
  }
}

TEST_F(LiveSourceTest, IncrementalListingDropsItemsOlderThanSince) {
  wiki_.AddPage({.id = "10", .space = "ENG", .when = "2024-03-05T08:09:59Z"});
  wiki_.AddPage({.id = "11", .space = "ENG", .when = "2024-03-05T08:10:00Z"});
  wiki_.AddPage({.id = "12", .space = "ENG"});                                       // no version time
  wiki_.AddPage({.id = "13", .space = "ENG", .when = "2024-03-05T11:00:00+03:00"});  // 08:00 UTC

  // Page 10 is one second too old, 11 lies exactly on the bound and stays, and 13 is 08:00 UTC in
  // spite of its later clock time. Page 12 has no time and is kept here, whereas the fixture
  // source drops such a page.
  auto pages = source()->FetchPages(Background(), {"ENG"}, at("2024-03-05T08:10:00Z"));
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_EQ(ids(*pages), (std::vector<std::string>{"11", "12"}));

  // A zero time is no filter at all.
  pages = source()->FetchPages(Background(), {"ENG"}, base::Time());
  ASSERT_TRUE(pages);
  // All four come back, so the zero time acts like an absent one.
  EXPECT_EQ(pages->size(), 4u);

  // The next run sees what changed in between.
  ASSERT_TRUE(wiki_.UpdatePage({.id = "10", .space = "ENG", .version = 2, .when = "2024-03-05T09:00:00Z"}));
  ASSERT_TRUE(wiki_.RemovePage("12"));
  pages = source()->FetchPages(Background(), {"ENG"}, at("2024-03-05T08:10:00Z"));
  ASSERT_TRUE(pages);
  // Page 10 now lies past the bound and comes in with its new version, and 12 is gone.
  EXPECT_EQ(ids(*pages), (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ((*pages)[0].Version, 2);
}

TEST_F(LiveSourceTest, SelectiveQueries) {
  // Large enough for every case to fit on one result page, so exactly one CQL query is logged per
  // case.
  wiki_.SetPageSize(100);
  wiki_.AddPage({.id = "100", .space = "ENG", .when = "2024-03-05T09:00:00Z", .labels = {"public"}});
  wiki_.AddPage({.id = "101", .space = "ENG", .when = "2024-03-04T09:00:00Z", .ancestors = {"100"}});
  wiki_.AddPage(
      {.id = "102", .space = "ENG", .when = "2024-03-05T09:00:00Z", .ancestors = {"100"}, .labels = {"public"}});
  wiki_.AddPage({.id = "200", .space = "ENG", .when = "2024-03-05T09:00:00Z", .labels = {"public"}});
  wiki_.AddPage({.id = "300", .space = "OPS", .when = "2024-03-05T09:00:00Z", .labels = {"public"}});

  // The query asks from 2024-03-04 08:10, a full day before this time, and the exact bound is
  // applied to the answer. Page 101, dated 2024-03-04 09:00, shows both steps: it matches the
  // query but is older than the bound, so it is missing from the result.
  const auto since = at("2024-03-05T11:10:00+03:00");  // 08:10 UTC
  struct Case {
    const char* name;
    model::Space space;
    std::optional<base::Time> since;
    std::string wantCQL;  // empty: plain listing
    std::vector<std::string> wantIDs;
  };
  // In a full fetch the filter replaces the root page, while an incremental fetch joins both with
  // "and". That is why page 200, which has the label but is not under 100, appears in the first
  // case and not in the last. The brackets around the filter keep an "or" in it from escaping the
  // space condition.
  const Case cases[] = {
      {"full, filter wins over root page",
       {.SpaceKey = "ENG", .RootPageID = "100", .CQLFilter = "label = \"public\""},
       std::nullopt,
       "space = 'ENG' and (label = \"public\")",
       {"100", "102", "200"}},
      {"full, filter alone ignores a bad root page",
       {.SpaceKey = "ENG", .RootPageID = "x", .CQLFilter = "id = 200"},
       std::nullopt,
       "space = 'ENG' and (id = 200)",
       {"200"}},
      // An "or" inside the filter stays within the space: page 300 of OPS is not pulled in.
      {"full, filter with or",
       {.SpaceKey = "ENG", .CQLFilter = "id = 101 or space = OPS"},
       std::nullopt,
       "space = 'ENG' and (id = 101 or space = OPS)",
       {"101"}},
      {"full, root page",
       {.SpaceKey = "ENG", .RootPageID = "100"},
       std::nullopt,
       "space = 'ENG' and (id = 100 or ancestor = 100)",
       {"100", "101", "102"}},
      {"full, neither", {.SpaceKey = "ENG"}, std::nullopt, "", {"100", "101", "102", "200"}},
      {"incremental, space only",
       {.SpaceKey = "ENG"},
       since,
       R"(space = "ENG" and type = page and lastmodified >= "2024-03-04 08:10")",
       {"100", "102", "200"}},
      {"incremental, root page and filter",
       {.SpaceKey = "ENG", .RootPageID = "100", .CQLFilter = "label = \"public\""},
       since,
       R"(space = "ENG" and type = page and lastmodified >= "2024-03-04 08:10" and (id = 100 or ancestor = 100) and (label = "public"))",
       {"100", "102"}},
  };
  for (const auto& c : cases) {
    // Empties the recorded queries as well; otherwise the comparison with a single expected query
    // would fail from the second CQL case on.
    wiki_.ClearRequests();
    auto pages = source()->FetchSelectivePages(Background(), c.space, c.since);
    ASSERT_TRUE(pages) << c.name << ": " << pages.error().message();
    EXPECT_EQ(ids(*pages), c.wantIDs) << c.name;
    // Checks the space apart from the ids, so a query that reached into OPS would show up here.
    for (const auto& p : *pages) EXPECT_EQ(p.SpaceKey, c.space.SpaceKey) << c.name;
    auto t = targets();
    ASSERT_FALSE(t.empty()) << c.name;
    // Without filter, root page or time there is nothing to search for, and the plain listing
    // endpoint is used.
    if (c.wantCQL.empty()) {
      EXPECT_TRUE(wiki_.CQLQueries().empty()) << c.name;
      EXPECT_TRUE(t[0].starts_with("/rest/api/content?spaceKey=ENG&")) << c.name << ": " << t[0];
    } else {
      ASSERT_EQ(wiki_.CQLQueries(), std::vector<std::string>{c.wantCQL}) << c.name;
      // The query is checked twice: decoded, as the fake understood it, and escaped, as it went
      // over the wire.
      EXPECT_EQ(t[0], "/rest/api/content/search?cql=" + base::QueryEscape(c.wantCQL) +
                          "&expand=" + std::string(kExpand) + "&limit=100")
          << c.name;
    }
  }
}

TEST_F(LiveSourceTest, RefusedInputSendsNothing) {
  struct Case {
    const char* name;
    std::string base;
    model::Space space;
    std::optional<base::Time> since;
    std::string wantError;
  };
  // The root page goes into the query as a bare number, without quotes, so text such as "1 or
  // space = HR" would become part of the condition. The twenty-digit value consists of digits
  // alone but exceeds even the largest unsigned 64-bit number, 18446744073709551615.
  const Case cases[] = {
      {"non-numeric root page",
       wiki_.URL(),
       {.SpaceKey = "ENG", .RootPageID = "12a"},
       std::nullopt,
       "root_page_id must be numeric: \"12a\""},
      {"root page with CQL in it",
       wiki_.URL(),
       {.SpaceKey = "ENG", .RootPageID = "1 or space = HR"},
       at("2024-03-05T08:10:00Z"),
       "root_page_id must be numeric: \"1 or space = HR\""},
      {"root page beyond 64 bits",
       wiki_.URL(),
       {.SpaceKey = "ENG", .RootPageID = "99999999999999999999"},
       std::nullopt,
       "root_page_id must be numeric: \"99999999999999999999\""},
      {"empty base URL", "", {.SpaceKey = "ENG"}, std::nullopt, "confluence base url is empty"},
  };
  for (const auto& c : cases) {
    // Constructed directly, because source("") would put the fake's URL in place of the empty one.
    LiveSource src(c.base, "t");
    auto pages = src.FetchSelectivePages(Background(), c.space, c.since);
    ASSERT_FALSE(pages) << c.name;
    EXPECT_EQ(pages.error().message(), c.wantError) << c.name;
  }
  auto pages = LiveSource("", "t").FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message(), "confluence base url is empty");
  // Has to stand before the accepted call below, which does send a request.
  EXPECT_TRUE(wiki_.Requests().empty());

  // A signed root page identifier is accepted.
  auto ok = source()->FetchSelectivePages(Background(), {.SpaceKey = "ENG", .RootPageID = "+7"}, std::nullopt);
  // No page 7 exists, so this checks that the identifier is accepted and not what is found.
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST_F(LiveSourceTest, SpaceKeyCannotWidenTheQuery) {
  wiki_.AddPage({.id = "1", .space = "ENG"});
  wiki_.AddPage({.id = "2", .space = "HR", .title = "salaries"});
  // The root page forces the CQL route, where the key is placed inside quotes. Unescaped, the
  // quote after X would close the string and add the HR space to the condition. Escaped, the whole
  // text is one odd key that matches no space, hence success with no pages.
  auto pages =
      source()->FetchSelectivePages(Background(), {.SpaceKey = "X' or space = 'HR", .RootPageID = "1"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_TRUE(pages->empty());
  // In the raw string the backslashes are literal: each quote in the key is sent with one in front
  // of it.
  EXPECT_EQ(wiki_.CQLQueries(),
            std::vector<std::string>{R"(space = 'X\' or space = \'HR' and (id = 1 or ancestor = 1))"});
}

TEST_F(LiveSourceTest, NextLinksRelativeAndAbsolute) {
  for (int i = 1; i <= 5; ++i) wiki_.AddPage({.id = std::to_string(i), .space = "ENG"});
  // Has no leading slash, so that the expectations can show whether a request began with one slash
  // or two.
  const std::string listing = "rest/api/content?spaceKey=ENG&expand=" + std::string(kExpand) + "&limit=100";

  // Relative links continue at the base URL without its trailing slash.
  auto pages = source(wiki_.URL() + "/")->FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_EQ(pages->size(), 5u);
  // The first request appends its path to the base as given, slash included, which yields two
  // slashes. The next links are joined to the trimmed base and yield one.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"//" + listing, "/" + listing + "&start=2", "/" + listing + "&start=4"}));

  // targets() returns the whole log, so the requests of the first fetch must go before the next
  // are counted.
  wiki_.ClearRequests();
  wiki_.SetAbsoluteNext(true);
  pages = source()->FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_EQ(ids(*pages), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // The absolute links lead through the same three result pages as the relative ones.
  EXPECT_EQ(targets().size(), 3u);

  // White space around a link, Unicode's included, is no part of it.
  wiki_.ClearRequests();
  wiki_.SetAbsoluteNext(false);
  wiki_.SetNextLinkPrefix("\u00a0\t");
  // The prefix is a no-break space and a tab. Trimming ASCII blanks alone would leave the first in
  // place, and the link would no longer start with a slash.
  pages = source()->FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_EQ(pages->size(), 5u);
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/" + listing, "/" + listing + "&start=2", "/" + listing + "&start=4"}));
}

TEST_F(LiveSourceTest, NextLinkOutsideTheBaseOriginFailsAndSendsNothingThere) {
  // Every request carries the token, so a listing that names another origin ends the fetch.
  FakeConfluence foreign(wiki_.token());
  // The second fake runs with the same token and keeps its own log, so a request that strayed to
  // it would be recorded there.
  foreign.Start();
  // One more than fits on a result page, so the first answer has to contain a next link.
  for (int i = 1; i <= 3; ++i) wiki_.AddPage({.id = std::to_string(i), .space = "ENG"});
  // Host and port without the scheme, from which the variants below are put together.
  const std::string own = wiki_.Origin().substr(std::string_view("http://").size());
  // The last prefix is the least obvious. Appended as text to the base URL, "@" and a second host
  // would turn the real host and port into user information and make the second host the target.
  // Checking that a link looks relative is therefore not enough; the origin has to be judged after
  // joining.
  const std::string prefixes[] = {
      foreign.Origin(),                                                   // another port
      "http://localhost:" + own.substr(own.rfind(':') + 1),               // another host name
      "https://" + own,                                                   // another scheme
      "http://user@" + own,                                               // user information
      "@" + foreign.Origin().substr(std::string_view("http://").size()),  // relative, yet another host
  };
  for (const auto& prefix : prefixes) {
    wiki_.ClearRequests();
    wiki_.SetNextLinkPrefix(prefix);
    auto pages = source()->FetchPages(Background(), {"ENG"}, std::nullopt);
    ASSERT_FALSE(pages) << prefix;
    EXPECT_EQ(pages.error().message(), "fetch space ENG: next link points outside the Confluence base URL") << prefix;
    // The one request is the first result page: the link is rejected before it is followed.
    EXPECT_EQ(wiki_.Requests().size(), 1u) << prefix;
  }
  EXPECT_TRUE(foreign.Requests().empty());

  // The same origin, written with a context path the base does not have, is followed.
  wiki_.SetNextLinkPrefix(wiki_.Origin() + "/");
  auto pages = source()->FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  // Page 3 is on the second result page, so a count of three proves that the link was followed.
  EXPECT_EQ(pages->size(), 3u);
}

TEST_F(LiveSourceTest, RestrictionsOfPagesAndAncestors) {
  // Puts every listed page on a result page of its own, so an ancestor such as 1 has to be
  // remembered from an earlier one.
  wiki_.SetPageSize(1);
  // 50 is outside the listing (another space); 51 is listed but restricts nothing.
  wiki_.AddPage({.id = "50", .space = "HR", .users = {"Carol"}, .listed = false});
  wiki_.AddPage({.id = "1", .space = "ENG", .ancestors = {"50"}, .users = {"Alice", "BOB"}, .groups = {"Staff"}});
  wiki_.AddPage({.id = "51", .space = "ENG", .ancestors = {"50", "1"}});
  // The empty group name must vanish; otherwise the level would hold a bare "group:" entry beside
  // "group:team-a".
  wiki_.AddPage({.id = "2", .space = "ENG", .ancestors = {"50", "1", "51"}, .groups = {"Team-A", ""}});
  // Its ancestor 60 is not listed and restricts nothing: it has to be fetched to find that out,
  // and then adds no level.
  wiki_.AddPage({.id = "3", .space = "ENG", .ancestors = {"60"}});
  wiki_.AddPage({.id = "60", .space = "ENG", .listed = false});
  // Names beyond ASCII are lower-cased too.
  wiki_.AddPage({.id = "4", .space = "ENG", .users = {"Иван.ПЕТРОВ"}, .groups = {"Отдел-Кадров", "ÆSIR"}});

  auto pages = source()->FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(ids(*pages), (std::vector<std::string>{"1", "51", "2", "3", "4"}));
  using Levels = std::vector<std::vector<std::string>>;
  // One inner list per restricted page: the page's own first, then its ancestors from the
  // outermost inwards. Names are lower-cased and prefixed with their kind, users before groups.
  EXPECT_EQ((*pages)[0].ReadRestrictions, (Levels{{"user:alice", "user:bob", "group:staff"}, {"user:carol"}}));
  // Page 51 restricts nothing itself, so no empty level stands in front; the list begins with the
  // one from ancestor 50.
  EXPECT_EQ((*pages)[1].ReadRestrictions, (Levels{{"user:carol"}, {"user:alice", "user:bob", "group:staff"}}));
  // Four pages are involved but there are three levels: its own, that of 50 and that of 1. Page 51
  // contributes none.
  EXPECT_EQ((*pages)[2].ReadRestrictions,
            (Levels{{"group:team-a"}, {"user:carol"}, {"user:alice", "user:bob", "group:staff"}}));
  EXPECT_TRUE((*pages)[3].ReadRestrictions.empty());
  EXPECT_EQ((*pages)[4].ReadRestrictions, (Levels{{"user:иван.петров", "group:отдел-кадров", "group:æsir"}}));
  EXPECT_EQ((*pages)[2].AncestorIDs, (std::vector<std::string>{"50", "1", "51"}));

  // Three listed pages lie under 50, yet it is read once, so the answer is kept for the length of
  // the fetch.
  EXPECT_EQ(wiki_.ContentFetches("50"), 1);
  EXPECT_EQ(wiki_.ContentFetches("60"), 1);
  // The restrictions of listed pages came with the listing, so asking for them singly would be
  // wasted requests.
  for (const char* listed : {"1", "51", "2", "3", "4"}) EXPECT_EQ(wiki_.ContentFetches(listed), 0) << listed;
  auto t = targets();
  // Looks for the request anywhere in the log, since its position is not part of what is checked,
  // and confirms that it asks for restrictions alone.
  EXPECT_NE(std::find(t.begin(), t.end(), "/rest/api/content/50?expand=" + std::string(kRestrictionsExpand)), t.end());
}

// A page looked up by id is the page a full listing of the space would give, or none when
// Confluence says it is no longer one of the space's pages.
TEST_F(LiveSourceTest, LookUpPageFindsOnlyPagesOfTheSpacesSelection) {
  // Page 13 exists but in HR, which is how a page that left the space looks to a look-up in ENG.
  wiki_.AddPage({.id = "10", .space = "ENG", .title = "Root"});
  wiki_.AddPage(
      {.id = "11", .space = "ENG", .title = "Child", .body = "<p>c</p>", .ancestors = {"10"}, .users = {"Ann"}});
  wiki_.AddPage({.id = "12", .space = "ENG", .title = "Elsewhere"});
  wiki_.AddPage({.id = "13", .space = "HR", .title = "Moved"});
  wiki_.AddPage({.id = "14", .space = "ENG", .title = "Labelled", .labels = {"public"}});
  // A stored id is quoted into the search: it cannot widen it.
  const std::string odd = "15\" or id = \"13";
  // Placed in quotes unescaped, this id would read as two conditions and match page 13. The case
  // below expects the page with exactly this id, so the escaped text must still match as a whole.
  wiki_.AddPage({.id = odd, .space = "ENG", .title = "Odd"});
  struct Case {
    std::string root, filter, id;
    bool found;
  };
  // Id 12 is in the space but not under root page 10, and 11 lacks the label: existing is not
  // enough, the page must belong to the selection. Both give an empty optional, the same as the
  // unknown id 99.
  const Case cases[] = {
      {"", "", "11", true},
      {"", "", "99", false},
      {"", "", "13", false},
      {"10", "", "11", true},
      {"10", "", "12", false},
      {"", "label = \"public\"", "14", true},
      {"", "label = \"public\"", "11", false},
      {"", "", odd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + "|" + c.filter + "|" + c.id);
    model::Space space;
    space.SpaceKey = "ENG";
    space.RootPageID = c.root;
    space.CQLFilter = c.filter;
    auto page = source()->LookUpPage(Background(), space, c.id);
    ASSERT_TRUE(page) << page.error().message();
    // Has to be an ASSERT, because the lines below dereference the optional.
    ASSERT_EQ(page->has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ((*page)->PageID, c.id);
    EXPECT_EQ((*page)->SpaceKey, "ENG");
    if (c.id == "11") {
      EXPECT_EQ((*page)->BodyStorage, "<p>c</p>");
      EXPECT_EQ((*page)->ReadRestrictions, (std::vector<std::vector<std::string>>{{"user:ann"}}));
      EXPECT_EQ((*page)->AncestorIDs, (std::vector<std::string>{"10"}));
    }
  }
  // A failing answer, or an ancestor whose restrictions cannot be read, is an error, never a
  // page taken for gone.
  model::Space space;
  space.SpaceKey = "ENG";
  space.RootPageID = "10";
  // Page 11 itself is still found by the search. Its ancestor 10 is not part of that answer, so
  // its restrictions take a separate request, and that is the one made to fail.
  wiki_.FailContent("10", 404, "no such content");
  auto unreadable = source()->LookUpPage(Background(), space, "11");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(base::Is(unreadable.error(), ErrRestrictionsUnreadable)) << unreadable.error().message();
  // The look-up goes through the listing endpoints, so a planned failure of the first listing
  // request hits it.
  wiki_.FailListingRequest(1, 500, "{}");
  EXPECT_FALSE(source()->LookUpPage(Background(), space, "11"));
}

// An ancestor that cannot be read (deleted since the listing, or hidden from the sync account)
// leaves the access lists of the pages under it unknown: those pages are not delivered, the
// rest are, and the listing does not count as complete. Any other failure fails it all.
TEST_F(LiveSourceTest, AnUnreadableAncestorFailsOnlyThePagesUnderIt) {
  // Neither 90 nor 91 is listed, so both have to be fetched singly; 91 stays readable for
  // comparison.
  wiki_.AddPage({.id = "90", .space = "ENG", .listed = false});
  wiki_.AddPage({.id = "91", .space = "ENG", .groups = {"Ops"}, .listed = false});
  wiki_.AddPage({.id = "1", .space = "ENG", .ancestors = {"90"}});
  // One of its two ancestors can be read. That does not help: a single unknown level is enough to
  // hold the page back.
  wiki_.AddPage({.id = "2", .space = "ENG", .ancestors = {"91", "90"}});
  wiki_.AddPage({.id = "3", .space = "ENG", .ancestors = {"91"}});
  wiki_.AddPage({.id = "4", .space = "ENG"});
  for (int status : {404, 403}) {
    SCOPED_TRACE(status);
    wiki_.FailContent("90", status, "no such content");
    // This call reports the affected pages next to the good ones. FetchSelectivePages() has no
    // place for them in its result and fails as a whole in the same situation.
    auto listing = source()->ListSelectivePages(Background(), {.SpaceKey = "ENG"}, std::nullopt);
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(ids(listing->pages), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(listing->pages[0].ReadRestrictions, (std::vector<std::vector<std::string>>{{"group:ops"}}));
    // Tells the caller that a page missing from the list, here 1 or 2, may still exist.
    EXPECT_FALSE(listing->complete);
    ASSERT_EQ(listing->unreadable.size(), 2u);
    EXPECT_EQ(listing->unreadable[0].pageID, "1");
    EXPECT_EQ(listing->unreadable[1].pageID, "2");
    EXPECT_TRUE(base::Is(listing->unreadable[1].error, ErrRestrictionsUnreadable));
    // The message goes from the page held back to the ancestor at fault and on to the server's
    // answer, so the cause can be found from the page.
    EXPECT_EQ(listing->unreadable[1].error.message(),
              "read restrictions of page 2: restrictions of 90 cannot be read: confluence api error status " +
                  std::to_string(status) + ": no such content");
  }
  // Two listings with two pages under 90 in each make two fetches, not four, so a failed read is
  // remembered within a listing too. The next listing asks again.
  EXPECT_EQ(wiki_.ContentFetches("90"), 2);  // once per listing
  // A server error is no answer about one page.
  wiki_.FailContent("90", 500, "internal trouble");
  auto listing = source()->ListSelectivePages(Background(), {.SpaceKey = "ENG"}, std::nullopt);
  ASSERT_FALSE(listing);
  // Lacks the "restrictions of 90 cannot be read" part, which belongs to the 403 and 404 answers
  // that concern one ancestor.
  EXPECT_EQ(listing.error().message(),
            "read restrictions of page 1: confluence api error status 500: internal trouble");
}

TEST_F(LiveSourceTest, PageURLsUsePublicURLAndContextPath) {
  // A separate fake, because the shared one has no context path.
  FakeConfluence wiki("tok", "/wiki");
  // The three links differ in form: without the context path, with it, and absolute on another
  // host.
  wiki.AddPage({.id = "1", .space = "X", .webui = "/spaces/X/pages/1"});
  wiki.AddPage({.id = "2", .space = "X", .webui = "/wiki/spaces/X/pages/2?focusedCommentId=9#comment-9"});
  wiki.AddPage({.id = "3", .space = "X", .webui = "https://elsewhere.example/x"});
  wiki.Start();

  auto pages = NewLiveSource(wiki.URL(), "tok")->FetchPages(Background(), {"X"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].URL, wiki.URL() + "/spaces/X/pages/1");
  // The link already contains the context path, as does the base, and it must not appear twice.
  // Query and fragment are kept.
  EXPECT_EQ((*pages)[1].URL, wiki.URL() + "/spaces/X/pages/2?focusedCommentId=9#comment-9");
  // A link to another host is dropped: the page is delivered with an empty URL.
  EXPECT_EQ((*pages)[2].URL, "");

  auto src = NewLiveSource(wiki.URL(), "tok");
  // Changes the links written into the pages and not where requests go, since the fetch below is
  // still answered by the fake. The trailing slash must not lead to a double one in the links.
  src->WithPublicURL("https://wiki.example.com/wiki/");
  pages = src->FetchPages(Background(), {"X"}, std::nullopt);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_EQ((*pages)[0].URL, "https://wiki.example.com/wiki/spaces/X/pages/1");
  EXPECT_EQ((*pages)[1].URL, "https://wiki.example.com/wiki/spaces/X/pages/2?focusedCommentId=9#comment-9");
  // TearDown() looks at the shared fake only, so the problems of this one have to be checked here.
  EXPECT_TRUE(wiki.Problems().empty());
}

TEST_F(LiveSourceTest, AnyFailureYieldsNoPages) {
  // Five pages make three listing requests, and the shared unlisted ancestor makes one more read
  // after them.
  for (int i = 1; i <= 5; ++i) wiki_.AddPage({.id = std::to_string(i), .space = "ENG", .ancestors = {"90"}});
  wiki_.AddPage({.id = "90", .space = "ENG", .listed = false});
  wiki_.AddPage({.id = "7", .space = "OPS"});

  // The second result page fails.
  wiki_.FailListingRequest(2, 500, "internal trouble");
  // The first result page was read without trouble, but its two pages are not handed out as a
  // partial result.
  auto pages = source()->FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message(), "fetch space ENG: confluence api error status 500: internal trouble");

  // The second of two spaces fails: nothing of the first is delivered either.
  wiki_.FailListingRequest(4, 404, "no such space");
  // The count of listing requests starts anew with each FailListingRequest() call. ENG takes
  // requests 1 to 3, so the fourth is the first one for OPS, as the error text confirms.
  pages = source()->FetchPages(Background(), {"ENG", "OPS"}, std::nullopt);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message(), "fetch space OPS: confluence api error status 404: no such space");

  // An ancestor's restrictions cannot be read.
  wiki_.FailContent("90", 403, "forbidden");
  // The error names page 1, the first in the listing that lies under 90.
  pages = source()->FetchSelectivePages(Background(), {.SpaceKey = "ENG"}, std::nullopt);
  ASSERT_FALSE(pages);
  EXPECT_EQ(
      pages.error().message(),
      "read restrictions of page 1: restrictions of 90 cannot be read: confluence api error status 403: forbidden");

  // Undecodable listings.
  for (const char* body : {"<html>oops</html>", R"({"results":[{"id":1}]})",
                           R"({"results":[{"id":"1","version":{"number":1,"when":"yesterday"}}]})"}) {
    // Answered with status 200, so the failure has to come from decoding: text that is no JSON, a
    // number where the id should be a string, and a time that cannot be parsed.
    wiki_.FailListingRequest(1, 200, body);
    pages = source()->FetchSelectivePages(Background(), {.SpaceKey = "ENG"}, std::nullopt);
    ASSERT_FALSE(pages) << body;
    EXPECT_FALSE(pages.error().message().empty());
  }
}

TEST_F(LiveSourceTest, TimeoutAndCancellationAndTheTokenStaysSecret) {
  wiki_.AddPage({.id = "1", .space = "ENG"});
  // Far longer than the 2 seconds allowed below, so a call that waited for the answer would fail
  // the time check.
  wiki_.SetDelay(5s);
  auto start = base::Clock::now();
  auto pages = source()->FetchPages(base::WithTimeout(Background(), 300ms), {"ENG"}, std::nullopt);
  ASSERT_FALSE(pages);
  EXPECT_LT(base::Clock::now() - start, 2s);
  // The cause stays recognisable through the wrapping, so a caller can tell a timeout from a
  // cancellation or a server error.
  EXPECT_TRUE(base::Is(pages.error(), base::ErrDeadlineExceeded)) << pages.error().message();
  EXPECT_EQ(pages.error().message().find(wiki_.token()), std::string::npos);

  auto [ctx, cancel] = base::WithCancel(Background());
  // The init-capture gives the thread its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    // Leaves time for the call below to get under way, so that the cancellation meets a request
    // waiting for its delayed answer.
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  start = base::Clock::now();
  pages = source()->FetchSelectivePages(ctx, {.SpaceKey = "ENG", .RootPageID = "1"}, std::nullopt);
  // Must come before the ASSERT, which returns from the function on failure: destroying a thread
  // that was not joined ends the whole process.
  canceller.join();
  ASSERT_FALSE(pages);
  EXPECT_LT(base::Clock::now() - start, 2s);
  EXPECT_TRUE(base::Is(pages.error(), base::ErrCanceled)) << pages.error().message();
  // Without this the next fetch would wait out the 5 seconds as well.
  wiki_.SetDelay(0ms);

  // A wrong token is answered 401; the message carries the status, never the token.
  pages = NewLiveSource(wiki_.URL(), "wrong-secret")->FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_FALSE(pages);
  EXPECT_TRUE(pages.error().message().starts_with("fetch space ENG: confluence api error status 401: "));
  EXPECT_EQ(pages.error().message().find("wrong-secret"), std::string::npos);
  wiki_.ClearRequests();  // the 401 was intended
}

TEST_F(LiveSourceTest, ListingsThatGoRoundOrSayNothingEndWithAnError) {
  // With one page per answer, the regular first result has a next link, which the cases aimed at
  // request 2 depend on.
  wiki_.SetPageSize(1);
  for (int i = 1; i <= 3; ++i) wiki_.AddPage({.id = std::to_string(i), .space = "ENG"});
  // The exact target of the first request, so a next link with this text points back to where the
  // listing began.
  const std::string first = "/rest/api/content?spaceKey=ENG&expand=" + std::string(kExpand) + "&limit=100";
  // A page entry with just enough fields to be decoded, so that the cases fail over their links
  // and not over their entries.
  auto item = [](const std::string& id) { return R"({"id":")" + id + R"(","title":"t","version":{"number":1}})"; };
  struct Case {
    const char* name;
    int request;  // the listing request answered with `body`
    std::string body;
    std::string error;
    size_t requests;
  };
  // The start=77 links are new, so remembering the links already read would not stop these
  // listings. What ends them is the second rule: a result page that offers a next link must bring
  // at least one new id. The null case is valid JSON and needs a check of its own, or it could
  // pass for an empty space.
  const Case cases[] = {
      {"a next link to itself", 1, R"({"results":[)" + item("1") + R"(],"_links":{"next":")" + first + R"("}})",
       "next link leads back to a listing page already read", 1},
      {"a result page of ids already listed", 2,
       R"({"results":[)" + item("1") + R"(],"_links":{"next":"/rest/api/content?spaceKey=ENG&start=77"}})",
       "listing page with a next link adds no new page", 2},
      {"an empty result page with a next link", 2,
       R"({"results":[],"_links":{"next":"/rest/api/content?spaceKey=ENG&start=77"}})",
       "listing page with a next link adds no new page", 2},
      {"a null listing", 1, "null", "cannot read a JSON null as a content listing", 1},
  };
  for (const auto& c : cases) {
    wiki_.ClearRequests();
    wiki_.FailListingRequest(c.request, 200, c.body);
    auto pages = source()->FetchPages(Background(), {"ENG"}, std::nullopt);
    ASSERT_FALSE(pages) << c.name;
    EXPECT_NE(pages.error().message().find(c.error), std::string::npos) << c.name << ": " << pages.error().message();
    // Shows when the source gives up: a link back to the first page is refused before it is
    // followed, giving one request, while a page without new ids must be read first, giving two.
    EXPECT_EQ(wiki_.Requests().size(), c.requests) << c.name;
  }
}

TEST_F(LiveSourceTest, AnErrorBodyIsCutToAnExcerpt) {
  wiki_.AddPage({.id = "1", .space = "ENG"});
  // 8 << 20 is 8388608 bytes, the size that the message has to state after the cut.
  wiki_.FailListingRequest(1, 500, std::string(8 << 20, 'x'));
  auto pages = source()->FetchPages(Background(), {"ENG"}, std::nullopt);
  ASSERT_FALSE(pages);
  // The bound leaves room for the text before the excerpt and the size after it, yet is tiny next
  // to the body.
  EXPECT_LT(pages.error().message().size(), 700u);
  EXPECT_TRUE(pages.error().message().ends_with("… (8388608 bytes)")) << pages.error().message().substr(0, 100);
}

TEST_F(LiveSourceTest, ListingStopsAfterAThousandResultPages) {
  wiki_.SetPageSize(1);
  // One page more than the thousand result pages that are read at one entry each.
  for (int i = 1; i <= 1001; ++i) wiki_.AddPage({.id = std::to_string(i), .space = "BIG"});
  auto pages = source()->FetchPages(Background(), {"BIG"}, std::nullopt);
  // Reaching the limit is not an error: the call succeeds with pages 1 to 1000, and 1001 is left
  // out.
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_EQ(pages->size(), 1000u);
  EXPECT_EQ(pages->back().PageID, "1000");
  EXPECT_EQ(wiki_.Requests().size(), 1000u);
}

// A page's files: listed through every result page with their version, media type, size and
// download link; the bytes fetched with the token from the Confluence origin and nowhere else.
TEST_F(LiveSourceTest, AttachmentsListedPagedAndDownloadedOnlyFromTheOrigin) {
  FakeConfluencePage page{.id = "7", .space = "ENG", .title = "Forms"};
  // Each file holds two lines of 4 bytes, "a,b" and for example "3,x" with their line ends. That
  // makes the 8 bytes expected as Size below and puts the file above the limit of 4.
  for (int i = 1; i <= 3; ++i)
    page.attachments.push_back({.id = "att7" + std::to_string(i),
                                .title = "form " + std::to_string(i) + ".csv",
                                .mediaType = "text/csv",
                                .version = i,
                                .data = "a,b\n" + std::to_string(i) + ",x\n"});
  wiki_.AddPage(page);
  auto src = source();
  // Built by hand instead of fetched: these fields are all that the attachment calls get to work
  // with here.
  const model::RawPage raw{.PageID = "7", .SpaceKey = "ENG", .Title = "Forms"};
  auto files = src->ListAttachments(Background(), raw);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 3u);  // two result pages of two
  EXPECT_EQ((*files)[2].ID, "att73");
  EXPECT_EQ((*files)[2].FileName, "form 3.csv");
  EXPECT_EQ((*files)[2].MediaType, "text/csv");
  EXPECT_EQ((*files)[2].Version, 3);
  EXPECT_EQ((*files)[2].Size, 8);
  auto bytes = src->DownloadAttachment(Background(), raw, (*files)[2], 100);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "a,b\n3,x\n");
  EXPECT_EQ(wiki_.Downloads(), 1);

  // A file over the limit gives an error and no shortened content.
  auto big = src->DownloadAttachment(Background(), raw, (*files)[0], 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "more than 4 bytes");

  FakeConfluence foreign(wiki_.token());
  foreign.Start();
  const std::string own = wiki_.Origin().substr(std::string_view("http://").size());
  // The second link has the right host but another scheme. The third starts with a slash like a
  // path, yet "//" introduces a host. The last is a bare name without a leading slash.
  for (const std::string& link : {foreign.Origin() + "/download/attachments/7/x.csv", "https://" + own + "/x.csv",
                                  "//" + own + "/x.csv", std::string("x.csv")}) {
    // A copy of an entry that is otherwise valid, so the refusal can be put down to the link
    // alone.
    source::Attachment elsewhere = (*files)[0];
    elsewhere.Download = link;
    auto refused = src->DownloadAttachment(Background(), raw, elsewhere, 100);
    ASSERT_FALSE(refused) << link;
    EXPECT_NE(refused.error().message().find("download link"), std::string::npos) << refused.error().message();
  }
  // The refusal happens before anything is sent, so the token did not reach the other server.
  EXPECT_TRUE(foreign.Requests().empty());

  // A page deleted since it was listed says so.
  auto gone = src->ListAttachments(Background(), model::RawPage{.PageID = "8"});
  // Page 8 was never added. The separate error lets a caller tell a missing page from a page
  // without files, which gives an empty list, and from a failing server.
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrPageGone)) << gone.error().message();
}

}  // namespace
}  // namespace lorewell::source
