/*
 * Runs CollectEngine against a local fake HTTP engine and checks the records, the error texts and
 * the requests that were sent. A test loads the fake with a process list and one XML body per
 * definition id, points a config at its URL and collects. Most outcomes pass through errorOf,
 * which turns success and failure alike into one string, so tables can hold both. The fake's
 * request log shows what a refused or failed collection did not send.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bpmn_xml.h"
#include "bpmnsource/engine.h"
#include "support/fake_engine.h"

namespace lorewell::bpmnsource {
namespace {

using testing::FakeEngine;

// The upper-case hex digits matter: the tests check that the id is reported as written while page
// ids and duplicate checks ignore its case.
constexpr const char* kID1 = "0B5C8E2A-1111-4222-8333-444455556666";
constexpr const char* kID2 = "9d0f3a1e-aaaa-4bbb-8ccc-ddddeeeeffff";
constexpr const char* kID3 = "12345678-90ab-cdef-1234-567890abcdef";

std::string entry(const std::string& id, const std::string& key, int version, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","process_key":")" + key + R"(","version":)" + std::to_string(version) +
         R"(,"name":"Name )" + key + R"(","deployment_time":"2024-05-01T10:00:00Z")" + extra + "}";
}

// A valid configuration that tests then spoil one field at a time. The principals are out of order
// and hold a duplicate, so a record shows that they come back sorted and unique. The limits stay
// at their defaults.
EngineConfig config(const FakeEngine& engine) {
  EngineConfig cfg;
  cfg.SourceID = "engine-src";
  cfg.Environment = "prod";
  cfg.SpaceKey = "BPMN_PRIVATE";
  cfg.Principals = {"user:b", "group:a", "user:b"};
  cfg.BaseURL = engine.URL();
  cfg.Token = "tok-123";
  return cfg;
}

// Success becomes a count in angle brackets, for example "<3 records>", so an unexpected success
// fails a comparison with a readable text instead of reaching for an error that is not there.
std::string errorOf(const base::Result<std::vector<Record>>& r) {
  if (r) return "<" + std::to_string(r->size()) + " records>";
  return r.error().message();
}

TEST(EngineCollector, CollectsEveryVersionInListOrder) {
  FakeEngine engine("/base");
  // The three entries cover how the lifecycle is chosen: an explicit value wins over is_active, so
  // the first is "deprecated" although active; without one, inactive gives "history" and active
  // gives "current". The second entry also carries is_public and a nested extra object, which must
  // not make the list invalid.
  engine.SetList("[" + entry(kID1, "order", 2, R"(,"lifecycle":"deprecated","is_active":true)") + "," +
                 entry(kID2, "order", 1, R"(,"is_active":false,"is_public":true,"extra":{"x":[1]})") + "," +
                 entry(kID3, "invoice", 7, R"(,"is_active":true)") + "]");
  engine.SetXML(kID1, testxml::OneProcess("Order_v2"));
  engine.SetXML(kID2, testxml::OneProcess("Order_v1"));
  engine.SetXML(kID3, testxml::OneProcess("Invoice"));
  EngineConfig cfg = config(engine);
  cfg.BaseURL = engine.URL() + "/";  // the /base/ path, trailing slash removed

  auto got = CollectEngine(base::Background(), cfg);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);

  auto reqs = engine.Requests();
  // One request for the list and one for the XML of each of the three entries.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/base/api/v1/processes");
  EXPECT_EQ(reqs[0].query, "all_versions=true");
  EXPECT_EQ(reqs[1].path, std::string("/base/api/v1/processes/") + kID1 + "/xml");
  for (const auto& r : reqs) EXPECT_EQ(r.authorization, "Bearer tok-123");

  const Record& a = (*got)[0];
  EXPECT_EQ(a.Kind, "engine");
  EXPECT_EQ(a.DefinitionID, kID1);  // as the engine wrote it
  // The page id is built from the lower-case form of the UUID, so an engine that changes the case
  // of its ids does not create new pages.
  EXPECT_EQ(a.PageID, pageID("engine", "engine-src", "prod", "0b5c8e2a-1111-4222-8333-444455556666"));
  EXPECT_EQ(a.ProcessKey, "order");
  // The process key comes from the list and this id from the XML itself. They may differ, as
  // "order" and "Order_v2" do here, without failing the collection.
  EXPECT_EQ(a.XMLProcessID, "Order_v2");
  EXPECT_EQ(a.Version, 2);
  EXPECT_EQ(a.Title, "Name order");
  EXPECT_EQ(a.URL, engine.URL() + "/api/v1/processes/" + kID1 + "/xml");
  EXPECT_EQ(a.Lifecycle, "deprecated");
  EXPECT_EQ(a.Principals, (std::vector<std::string>{"group:a", "user:b"}));
  EXPECT_EQ(a.SpaceKey, "BPMN_PRIVATE");
  EXPECT_EQ(a.XML, testxml::OneProcess("Order_v2"));
  EXPECT_EQ((*got)[1].Lifecycle, "history");
  EXPECT_EQ((*got)[1].XMLProcessID, "Order_v1");
  EXPECT_EQ((*got)[2].Lifecycle, "current");
  EXPECT_TRUE(a.GitCommit.empty() && a.GitPath.empty());
}

// Each bad setting must be refused on its own, before the engine hears of it. The fake is running
// and reachable, so a check made too late would show up in its request log.
TEST(EngineCollector, RefusesConfigurationBeforeAnyRequest) {
  FakeEngine engine;
  const std::string root = engine.URL();
  struct Case {
    const char* name;
    std::string url, token;
    std::string want;
  };
  // The messages are fixed texts that do not say which part was wrong, since a URL can hold a
  // password and a token is a secret. The loop below checks that neither the host nor the token
  // text is repeated.
  const std::string badURL = "invalid engine base URL", badToken = "engine bearer token required";
  std::vector<Case> cases = {
      {"ftp", "ftp://127.0.0.1/x", "t", badURL},
      {"query", root + "/?a=1", "t", badURL},
      {"empty query", root + "/?", "t", badURL},
      {"fragment", root + "#f", "t", badURL},
      {"user info", "http://user:pw@127.0.0.1:1/", "t", badURL},
      {"no scheme", "127.0.0.1:80/base", "t", badURL},
      {"no host", "http:///base", "t", badURL},
      {"opaque", "http:engine", "t", badURL},
      {"empty", "", "t", badURL},
      {"blank token", root, "   ", badToken},
      {"empty token", root, "", badToken},
      {"token with line feed", root, "abc\nX-Injected: 1", badToken},
      {"token with carriage return", root, "abc\r", badToken},
  };
  for (const auto& c : cases) {
    EngineConfig cfg = config(engine);
    cfg.BaseURL = c.url;
    cfg.Token = c.token;
    auto r = CollectEngine(base::Background(), cfg);
    EXPECT_EQ(errorOf(r), c.want) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message().find("127.0.0.1"), std::string::npos) << c.name;
      EXPECT_EQ(r.error().message().find("abc"), std::string::npos) << c.name;
    }
  }
  // A token with other control bytes is never sent, not even cut at a NUL.
  for (const std::string& token : {std::string("tok\0secret", 10), std::string("tok\x01")}) {
    // The explicit length of 10 keeps the bytes after the NUL in the first token; without it the
    // string would end at "tok". These tokens get another message than those with a line feed or
    // carriage return, but must not reach the engine either.
    EngineConfig cfg = config(engine);
    cfg.Token = token;
    EXPECT_EQ(errorOf(CollectEngine(base::Background(), cfg)),
              "engine HTTP request failed: the bearer token holds control characters");
  }
  EngineConfig cfg = config(engine);
  cfg.Principals = {"public"};
  EXPECT_EQ(errorOf(CollectEngine(base::Background(), cfg)), "invalid restricted principal");
  cfg = config(engine);
  // A limit above the ceiling is an error; it is not lowered to the ceiling.
  cfg.MaxRecords = 10001;
  EXPECT_EQ(errorOf(CollectEngine(base::Background(), cfg)), "collection limit exceeds safety ceiling");
  // This must stay ahead of the last case, which does reach the engine and would fill the log.
  EXPECT_TRUE(engine.Requests().empty());

  cfg = config(engine);
  // The URL is rebuilt around the fake's port, taken from behind the last colon, so that only the
  // case of the scheme differs from a working one.
  cfg.BaseURL = "HTTP://127.0.0.1:" + std::to_string(std::stoi(root.substr(root.rfind(':') + 1)));
  EXPECT_EQ(errorOf(CollectEngine(base::Background(), cfg)), "<0 records>");  // scheme case does not matter
}

TEST(EngineCollector, RedirectIsNeverFollowedAndCallerClientUntouched) {
  FakeEngine engine;
  engine.SetReply("/api/v1/processes", {302, "", engine.URL() + "/elsewhere"});
  EngineConfig cfg = config(engine);
  // The caller's client would follow redirects and wait an hour. The collector has to apply its
  // own stricter rule without writing to this shared object, which the last two checks read back.
  base::HttpClientOptions opts;
  opts.timeout = std::chrono::hours(1);
  opts.followRedirects = true;
  cfg.Client = std::make_shared<base::HttpClient>(opts);

  EXPECT_EQ(errorOf(CollectEngine(base::Background(), cfg)), "engine HTTP status 302");
  auto reqs = engine.Requests();
  // A single request proves that the redirect target was not fetched.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/processes");
  EXPECT_TRUE(cfg.Client->options().followRedirects);
  EXPECT_EQ(cfg.Client->options().timeout, std::chrono::hours(1));
}

// Two kinds of refusal are told apart: a body that does not decode as a list of entries, and a
// list that decodes but holds unusable or repeated values. A null entry belongs to the second
// kind, whereas a null list belongs to the first.
TEST(EngineCollector, ProcessListForms) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::string invalid = "invalid engine process list";
  const std::string meta = "invalid or duplicate engine definition metadata";
  // Where a case corrupts part of an entry, a second identical call to entry supplies the offset:
  // "2024" becomes "x024", which keeps the JSON well formed but spoils the time.
  std::vector<Case> cases = {
      {"null", "null", invalid},
      {"padded null", " \n null\t", invalid},
      {"empty array", "[]", "<0 records>"},
      {"object", "{}", invalid},
      {"not JSON", "[{", invalid},
      {"string entry", R"(["x"])", invalid},
      {"bad deployment time", "[" + entry(kID1, "k", 1).replace(entry(kID1, "k", 1).find("2024"), 4, "x024") + "]",
       invalid},
      {"version as string", R"([{"id":")" + std::string(kID1) + R"(","process_key":"k","version":"1"}])", invalid},
      {"fractional version", R"([{"id":")" + std::string(kID1) + R"(","process_key":"k","version":1.5}])", invalid},
      {"is_active as string", "[" + entry(kID1, "k", 1, R"(,"is_active":"yes")") + "]", invalid},
      {"keys in any case", R"([{"ID":")" + std::string(kID1) + R"(","Process_Key":"k","VERSION":1}])", "<1 records>"},
      {"null entry", "[null]", meta},
      {"version 0", "[" + entry(kID1, "k", 0) + "]", meta},
      {"negative version", "[" + entry(kID1, "k", -3) + "]", meta},
      {"empty process key", "[" + entry(kID1, "", 1) + "]", meta},
      {"not a UUID", "[" + entry("../../admin", "k", 1) + "]", meta},
      {"UUID with suffix", "[" + entry(std::string(kID1) + "/x", "k", 1) + "]", meta},
      {"NUL in a name", "[" + entry(kID1, "k", 1).replace(entry(kID1, "k", 1).find("Name "), 5, "Na\\u0000me") + "]",
       "engine definition name holds a NUL byte"},
      {"NUL in a process key", "[" + entry(kID1, "k\\u0000x", 1) + "]",
       "engine definition process_key holds a NUL byte"},
      {"ids differing in case",
       "[" + entry(kID1, "k", 1) + "," + entry("0b5c8e2a-1111-4222-8333-444455556666", "k", 2) + "]", meta},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.SetList(c.body);
    engine.SetXML(kID1, testxml::OneProcess("P"));
    // Both spellings of the first id have XML, so the case with ids differing only in case can
    // fail on the duplicate alone and not on a 404.
    engine.SetXML("0b5c8e2a-1111-4222-8333-444455556666", testxml::OneProcess("P"));
    EXPECT_EQ(errorOf(CollectEngine(base::Background(), config(engine))), c.want) << c.name;
  }
}

TEST(EngineCollector, ByteAndRecordBudgets) {
  // Serves one definition per pair of id and XML size from a fresh fake, and returns the outcome
  // as text. The request log is copied out before the fake goes away.
  auto run = [](int64_t maxBytes, int maxRecords, const std::vector<std::pair<std::string, size_t>>& defs,
                std::vector<FakeEngine::Request>* requests = nullptr) {
    FakeEngine engine;
    std::string list = "[";
    for (size_t i = 0; i < defs.size(); ++i) {
      if (i) list += ",";
      list += entry(defs[i].first, "k" + std::to_string(i), 1);
      engine.SetXML(defs[i].first, testxml::OneProcessOfSize("P" + std::to_string(i), defs[i].second));
    }
    engine.SetList(list + "]");
    EngineConfig cfg = config(engine);
    cfg.MaxBytes = maxBytes;
    cfg.MaxRecords = maxRecords;
    auto r = CollectEngine(base::Background(), cfg);
    if (requests) *requests = engine.Requests();
    return errorOf(r);
  };
  // The first two bodies make 800 bytes; the third would bring the total to 1200, past 1000.
  EXPECT_EQ(run(1000, 0, {{kID1, 400}, {kID2, 400}, {kID3, 400}}), "engine corpus byte limit exceeded");
  EXPECT_EQ(run(1000, 0, {{kID1, 400}, {kID2, 600}}), "<2 records>");  // exactly the budget
  // A single body over the budget fails while it is read, with the response message instead of the
  // corpus one; 1000 bytes exactly still pass.
  EXPECT_EQ(run(1000, 0, {{kID1, 1001}}), "engine response exceeds byte limit");
  EXPECT_EQ(run(1000, 0, {{kID1, 1000}}), "<1 records>");

  std::vector<FakeEngine::Request> reqs;
  // Three entries against a limit of two are refused from the list alone. The byte limit of 0 does
  // not mean a budget of no bytes.
  EXPECT_EQ(run(0, 2, {{kID1, 400}, {kID2, 400}, {kID3, 400}}, &reqs), "engine record limit exceeded");
  EXPECT_EQ(reqs.size(), 1u);  // no XML was fetched

  // The list itself is capped per body, but does not count towards the corpus.
  FakeEngine engine;
  // The padded list is about 930 bytes and the XML 900. Each stays under 1000 but their sum does
  // not, so counting the list towards the corpus would break this case. The second list, with 1000
  // spaces, is too long by itself.
  engine.SetList("[" + entry(kID1, "k", 1) + std::string(800, ' ') + "]");
  engine.SetXML(kID1, testxml::OneProcessOfSize("P", 900));
  EngineConfig cfg = config(engine);
  cfg.MaxBytes = 1000;
  EXPECT_EQ(errorOf(CollectEngine(base::Background(), cfg)), "<1 records>");
  engine.SetList("[" + entry(kID1, "k", 1) + std::string(1000, ' ') + "]");
  EXPECT_EQ(errorOf(CollectEngine(base::Background(), cfg)), "engine response exceeds byte limit");
}

// In the first two blocks the first definition is good and the second fails, so returning what had
// been collected so far would show as a record count.
TEST(EngineCollector, FailuresYieldNoRecords) {
  const std::string list = "[" + entry(kID1, "a", 1) + "," + entry(kID2, "b", 1) + "]";
  {
    FakeEngine engine;
    engine.SetList(list);
    engine.SetXML(kID1, testxml::OneProcess("A"));
    // kID2 has no XML: the fake answers 404.
    EXPECT_EQ(errorOf(CollectEngine(base::Background(), config(engine))), "engine HTTP status 404");
  }
  {
    FakeEngine engine;
    engine.SetList(list);
    engine.SetXML(kID1, testxml::OneProcess("A"));
    engine.SetXML(kID2, testxml::TwoProcesses());
    EXPECT_EQ(errorOf(CollectEngine(base::Background(), config(engine))), "multiple BPMN processes are ambiguous");
    engine.SetXML(kID2, "<!DOCTYPE d>" + testxml::OneProcess("B"));
    EXPECT_EQ(errorOf(CollectEngine(base::Background(), config(engine))),
              "validate BPMN: BPMN XML directives are not allowed");
  }
  {
    FakeEngine engine;
    // The reply body repeats the token; the error may carry only the status, not the body.
    engine.SetReply("/api/v1/processes", {500, "token tok-123 was wrong", ""});
    EXPECT_EQ(errorOf(CollectEngine(base::Background(), config(engine))), "engine HTTP status 500");
  }
  {
    // Nothing listens on the port any more.
    std::string url;
    {
      // The inner scope destroys this fake before its URL is used, which leaves a port with no
      // listener.
      FakeEngine gone;
      url = gone.URL();
    }
    FakeEngine engine;
    EngineConfig cfg = config(engine);
    // The message names the request and why it failed.
    cfg.BaseURL = url;
    const std::string err = errorOf(CollectEngine(base::Background(), cfg));
    EXPECT_TRUE(err.starts_with("engine HTTP request failed: GET \"" + url + "/api/v1/processes\": ")) << err;
    // The first letter is left out so that the text matches with either case.
    EXPECT_NE(err.find("onnect"), std::string::npos) << err;  // "Couldn't connect to server"
  }
}

TEST(EngineCollector, StatusIsJudgedBeforeTheBody) {
  struct Case {
    const char* name;
    FakeEngine::Reply reply;
    std::string want;
  };
  // Twice the budget of 1000 set in the loop, so reading an error page before looking at its
  // status would give the byte limit message.
  const std::string big(2000, 'x');
  std::vector<Case> cases = {
      {"error page over the budget", {500, big, ""}, "engine HTTP status 500"},
      {"redirect with a body over the budget", {302, big, "http://127.0.0.1:1/"}, "engine HTTP status 302"},
      {"list over the budget", {200, "[" + std::string(1100, ' ') + "]", ""}, "engine response exceeds byte limit"},
      {"list cut short", {.status = 200, .body = "[  ", .cutShort = true}, "read engine response failed"},
      {"error page cut short", {.status = 503, .body = "down", .cutShort = true}, "engine HTTP status 503"},
      {"list body past the deadline", {.status = 200, .body = "[]", .stallBody = true}, "read engine response failed"},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.SetReply("/api/v1/processes", c.reply);
    if (c.reply.stallBody) engine.SetStall(std::chrono::seconds(20));
    EngineConfig cfg = config(engine);
    cfg.MaxBytes = 1000;
    // The deadline is far shorter than the 20 second stall, so the stalled body ends as a failed
    // read. For the other cases it is only an upper bound.
    auto r = CollectEngine(base::WithTimeout(base::Background(), std::chrono::milliseconds(500)), cfg);
    EXPECT_EQ(errorOf(r), c.want) << c.name;
  }
}

TEST(EngineCollector, StalledEngineEndsAtTheDeadline) {
  FakeEngine engine;
  // Unlike the stallBody case above, no reply arrives at all, so the failure is reported for the
  // request and not for reading the response.
  engine.SetStall(std::chrono::seconds(20));
  auto start = std::chrono::steady_clock::now();
  auto r = CollectEngine(base::WithTimeout(base::Background(), std::chrono::milliseconds(300)), config(engine));
  EXPECT_TRUE(errorOf(r).starts_with("engine HTTP request failed: GET \"" + engine.URL() + "/api/v1/processes\": "))
      << errorOf(r);
  EXPECT_NE(errorOf(r).find("deadline exceeded"), std::string::npos) << errorOf(r);
  // Ten seconds lies between the 300 millisecond deadline and the 20 second stall: slow machines
  // pass, but a collector that waits out the stall does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace lorewell::bpmnsource
