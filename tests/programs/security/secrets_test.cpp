// Tokens and passwords never reach a log line, an error text stored in the database, or the
// metrics file, even when a peer copies the request headers into its error answer.

#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "support/scratch.h"
#include "support/fake_confluence.h"
#include "support/fake_engine.h"
#include "support/fake_gateway.h"
#include "support/harness.h"
#include "support/migrated_db.h"

namespace lorewell::testing {
namespace {

using namespace harness;

// Everything the run left where people look: its output, the metrics file and the error
// texts kept in the database.
std::string traces(const base::ProcessResult& r, const std::string& metricsFile, const std::string& dbURL) {
  // The outer coalesce matters for a table with no rows, where string_agg gives NULL. All rows
  // then fold into one string per table, so a single search covers every stored error text, and
  // the newlines keep two neighbouring pieces from running together.
  return r.out + "\n" + r.err + "\n" + ReadFile(metricsFile) + "\n" +
         Query(dbURL, "SELECT coalesce(string_agg(coalesce(error_message, ''), '|'), '') FROM rag_sync_logs") + "\n" +
         Query(dbURL, "SELECT coalesce(string_agg(coalesce(last_sync_error, ''), '|'), '') FROM rag_spaces");
}

// googletest builds a new object of this class for each test, so tests share neither the database
// object nor the scratch folder object. Within one test, however, all program runs work on the
// same database and write the same metrics file.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<MigratedDatabase>("secrets");
    // A fatal failure in SetUp keeps the test body from running, which is why the tests use db_
    // without checking it.
    ASSERT_TRUE(db_->ok()) << db_->error();
    // The space holds a single page, so one failed embedding is enough to make the whole run fail.
    // Only the gateway test passes this file to a program.
    nlohmann::json pages = nlohmann::json::array({FixturePage("1", "DOC", "One", "<p>Some text for the index.</p>")});
    WriteFile(tmp_ / "pages.json", pages.dump());
  }
  // Held by pointer because it is created in SetUp, after the check that a database is required,
  // and not together with the fixture object.
  std::unique_ptr<MigratedDatabase> db_;
  TempDir tmp_;
};

TEST_F(SecretsTest, GatewayEchoingTheAuthorizationHeader) {
  const std::string token = "gw-secret-7f3a9c";
  FakeGateway gateway;
  // The answer copies the header that really arrived, so the token gets into the error text only
  // if the syncer sent it. It is set before Start so that the very first request already meets it.
  gateway.SetResponder([](const FakeGatewayRequest& req) {
    return std::pair<int, std::string>(502, "bad upstream; request headers: Authorization: " + req.authorization);
  });
  gateway.Start();
  auto r = RunProgram(Program("syncer"), {"-spaces", "DOC"},
                      {{"DATABASE_URL", db_->url()},
                       {"AIGW_BASE_URL", gateway.URL()},
                       {"AIGW_TOKEN", token},
                       {"FIXTURES_PATH", tmp_ / "pages.json"},
                       {"SOURCE_MODE", "fixture"},
                       {"LOREWELL_METRICS_FILE", tmp_ / "metrics.prom"}});
  ASSERT_EQ(r.exitCode, 1) << r.err;  // the only page failed
  // Guards the final check: had the syncer sent no token, there would be nothing to leak and the
  // search would pass for the wrong reason.
  ASSERT_EQ(gateway.Requests().at(0).authorization, "Bearer " + token);
  // These messages show that the failure was logged both on a retry and at the end, with the
  // peer's text in it. The missing token therefore means it was taken out of the text, not that
  // the text was dropped.
  EXPECT_TRUE(Contains(r.err, "request failed, retrying")) << r.err;
  EXPECT_TRUE(Contains(r.err, "batch embeddings failed")) << r.err;
  EXPECT_TRUE(Contains(r.err, "bad upstream")) << "the peer's answer is still shown: " << r.err;
  EXPECT_FALSE(Contains(traces(r, tmp_ / "metrics.prom", db_->url()), token)) << r.err;
}

TEST_F(SecretsTest, ConfluenceEchoingTheAuthorizationHeader) {
  // A bearer token, and Basic authentication of a Confluence Cloud user with an API token.
  for (const std::string user : {"", "ann@example.com"}) {
    SCOPED_TRACE(user);
    FakeConfluence wiki("wiki-secret-51d0e2");
    FakeConfluencePage page;
    page.id = "10";
    page.space = "DOC";
    page.title = "P";
    page.body = "<p>x</p>";
    wiki.AddPage(page);
    if (!user.empty()) wiki.SetBasicUser(user);
    wiki.Start();
    // The httplib helper returns a header name and value; second is the value, "Basic " followed
    // by the base64 of user:token.
    const std::string header =
        user.empty() ? "Bearer " + wiki.token() : httplib::make_basic_authentication_header(user, wiki.token()).second;
    // The header value has no quote or backslash, so it can be pasted into the JSON text as it is.
    // The 401 applies to listing request 1, which the first run uses up.
    wiki.FailListingRequest(1, 401, "{\"message\":\"not allowed\",\"echo\":{\"Authorization\":\"" + header + "\"}}");
    FakeGateway gateway;
    gateway.Start();
    auto r = RunProgram(Program("syncer"), {"-spaces", "DOC"},
                        {{"DATABASE_URL", db_->url()},
                         {"AIGW_BASE_URL", gateway.URL()},
                         {"SOURCE_MODE", "live"},
                         {"CONFLUENCE_BASE_URL", wiki.URL()},
                         {"CONFLUENCE_TOKEN", wiki.token()},
                         {"CONFLUENCE_USER", user},
                         {"LOREWELL_METRICS_FILE", tmp_ / "metrics.prom"}});
    ASSERT_EQ(r.exitCode, 1) << r.err;  // the only space failed
    EXPECT_TRUE(Contains(r.err, "confluence api error status 401")) << r.err;
    const std::string traced = traces(r, tmp_ / "metrics.prom", db_->url());
    EXPECT_FALSE(Contains(traced, wiki.token())) << r.err;
    // Cuts off the scheme word and searches for the credential alone. For Bearer that is the token
    // again; for Basic it is the base64 text, which the search for the plain token cannot find
    // although it decodes to the user and token.
    EXPECT_FALSE(Contains(traced, header.substr(header.find(' ') + 1))) << r.err;

    // The credentials the source sends are what the wiki expects: the next run reads the page.
    auto ok = RunProgram(Program("syncer"), {"-spaces", "DOC"},
                         {{"DATABASE_URL", db_->url()},
                          {"AIGW_BASE_URL", gateway.URL()},
                          {"SOURCE_MODE", "live"},
                          {"CONFLUENCE_BASE_URL", wiki.URL()},
                          {"CONFLUENCE_TOKEN", wiki.token()},
                          {"CONFLUENCE_USER", user}});
    // Rules out that the first run failed because of wrong credentials instead of the 401 set
    // above.
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_TRUE(wiki.Problems().empty()) << ::testing::PrintToString(wiki.Problems());
  }
}

TEST_F(SecretsTest, DatabasePasswordStaysOutOfTheFatalLine) {
  const std::string password = "pg-secret-0c44";
  for (const std::string program : {"syncer", "flowkeeper"}) {
    SCOPED_TRACE(program);
    std::vector<std::string> args;
    if (program == "flowkeeper")
      args = {"--kind", "git", "--source-id", "s", "--environment", "e", "--space", "S", "--principals", "group:a"};
    // A server that refuses the password, and a port where none listens.
    for (const std::string& url :
         {WithDatabase(ServerURL(), db_->name()), std::string("postgres://postgres@127.0.0.1:1/x")}) {
      std::string withPassword = url;
      auto at = withPassword.find('@');
      auto scheme = withPassword.find("://") + 3;
      withPassword = withPassword.substr(0, scheme) + "postgres:" + password + withPassword.substr(at);
      // The timeout joins with & when the URL already has a query and with ? otherwise. It limits
      // how long libpq waits, in seconds, so a silent server cannot hang the test.
      auto r = RunProgram(Program(program), args,
                          {{"DATABASE_URL", withPassword + (withPassword.find('?') == std::string::npos ? "?" : "&") +
                                                "connect_timeout=5"},
                           {"LOREWELL_METRICS_FILE", tmp_ / "metrics.prom"}});
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_FALSE(Contains(r.out + r.err + ReadFile(tmp_ / "metrics.prom"), password)) << r.err;
    }
  }
}

TEST_F(SecretsTest, DatabasePasswordStaysOutOfTheFatalLineOfAMalformedURL) {
  // libpq quotes parts of a connection string it cannot parse.
  const std::string pw = "Pg-Secret-7f3a";
  // The password is cut after six characters into Pg-Sec and ret-7f3a. With a slash at the cut,
  // the authority is only postgres:Pg-Sec, so libpq takes postgres as the host and Pg-Sec as the
  // port, and may quote either in its error. With a blank there, ret-7f3a reads as a keyword
  // without a value.
  const std::string urls[] = {
      "postgres://postgres:" + pw + "%zz@127.0.0.1:1/x",  // bad percent escape in the password
      "postgres://postgres:" + pw + "@[::1/x",            // malformed IPv6 host
      "postgres://postgres:" + pw.substr(0, 3) + "%2D" + pw.substr(4) + "@[::1/x",  // escaped, decoded
      "postgres://postgres:" + pw + "@127.0.0.1:99999/x",
      "postgres://postgres:" + pw + "@127.0.0.1:1/x?sslmode=bogus",
      "postgres://postgres:" + pw + "@127.0.0.1:1/x?bogus=1",
      "postgres://postgres:" + pw + "@127.0.0.1:1/x?options=%zz",
      "postgres://postgres:" + pw + "@ho st:1/x",
      "host=127.0.0.1 port=1 password=" + pw + " bogus=1",
      "host=127.0.0.1 port=1 password='" + pw,
      "host=127.0.0.1 port=x password=" + pw,
      // A password that is not escaped as the URL form needs: the authority then ends early,
      // and libpq reads the pieces as host, port or database.
      "postgres://postgres:" + pw.substr(0, 6) + "/" + pw.substr(6) + "@127.0.0.1:1/x",
      "postgres://postgres:" + pw.substr(0, 6) + "/" + pw.substr(6) + "@127.0.0.1:1",
      "postgres://postgres:12/" + pw + "@127.0.0.1:1/x",
      "postgres://postgres:" + pw.substr(0, 6) + "?" + pw.substr(6) + "@127.0.0.1:1/x",
      "postgres://postgres:" + pw.substr(0, 6) + "#" + pw.substr(6) + "@127.0.0.1:1/x",
      "postgres://postgres:" + pw.substr(0, 6) + "@" + pw.substr(6) + "@127.0.0.1:1/x",
      // A blank in a keyword value that is not quoted: the rest reads as another keyword.
      "host=127.0.0.1 port=1 password=" + pw.substr(0, 6) + " " + pw.substr(6),
      "host=127.0.0.1 port=1 password=" + pw.substr(0, 6) + " " + pw.substr(6) + " dbname=x",
      "password=" + pw.substr(0, 6) + " " + pw.substr(6) + "=1 host=127.0.0.1 port=1",
      "host=127.0.0.1 port=1 password = " + pw.substr(0, 6) + " " + pw.substr(6),
      "host=127.0.0.1 port=1 password=" + pw.substr(0, 6) + "'" + pw.substr(6),
  };
  for (const std::string program : {"syncer", "flowkeeper"}) {
    std::vector<std::string> args;
    if (program == "flowkeeper")
      args = {"--kind", "git", "--source-id", "s", "--environment", "e", "--space", "S", "--principals", "group:a"};
    for (const auto& url : urls) {
      // No metrics file is set here, so the output is all there is to search.
      auto r = RunProgram(Program(program), args, {{"DATABASE_URL", url}});
      EXPECT_EQ(r.exitCode, 1) << program << " " << url << ": " << r.err;
      // A search for the whole password would miss the pieces that libpq quotes, so both halves
      // are searched too. The lower-case form catches text whose case was folded. The tail from
      // the fifth character, ecret-7f3a, is for the escaped entry, which decodes to Pg--ecret-7f3a
      // and so never contains the full password.
      for (const std::string& secret : {pw, base::ToLowerASCII(pw), pw.substr(4), pw.substr(0, 6), pw.substr(6)})
        EXPECT_FALSE(Contains(r.out + r.err, secret)) << program << " " << url << ": " << r.err;
    }
  }
}

TEST_F(SecretsTest, EngineTokenWithAnEchoingEngine) {
  const std::string token = "engine-secret-93bb";
  FakeEngine engine;
  // This reply holds the token as fixed text and does not depend on the request, unlike the
  // gateway's answer above. It is set before the program runs, so the first call for processes
  // gets it.
  engine.SetReply("/api/v1/processes", {500, "internal error; you sent Authorization: Bearer " + token, ""});
  FakeGateway gateway;
  gateway.Start();
  auto r = RunProgram(Program("flowkeeper"),
                      {"--kind", "engine", "--source-id", "eng", "--environment", "test", "--space", "BPMN_E",
                       "--principals", "group:ops", "--engine-url", engine.URL()},
                      {{"DATABASE_URL", db_->url()},
                       {"AIGW_BASE_URL", gateway.URL()},
                       {"BPMN_ENGINE_TOKEN", token},
                       {"LOREWELL_METRICS_FILE", tmp_ / "metrics.prom"}});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // Must stay fatal, since the next line reads the first request and needs one to exist.
  ASSERT_FALSE(engine.Requests().empty());
  // Ties the fixed reply to the real header: the token the engine sends back is the one flowkeeper
  // used.
  EXPECT_EQ(engine.Requests()[0].authorization, "Bearer " + token);
  EXPECT_FALSE(Contains(r.out + r.err + ReadFile(tmp_ / "metrics.prom"), token)) << r.err;
}

}  // namespace
}  // namespace lorewell::testing
