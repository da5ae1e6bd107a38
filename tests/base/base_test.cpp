#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/xml.h"

namespace lorewell::base {
namespace {

const Error ErrSample = Error::Sentinel("sample");

TEST(Error, WrapKeepsIdentityAndMessage) {
  Error inner = Error::WithCause(ErrSample.message() + ": document is empty", ErrSample);
  Error outer = Error::Wrap("parse page 7", inner);
  EXPECT_EQ(outer.message(), "parse page 7: sample: document is empty");
  EXPECT_TRUE(Is(outer, ErrSample));
  EXPECT_FALSE(Is(Error("sample"), ErrSample));  // same text, different value
  EXPECT_FALSE(Is(outer, ErrCanceled));
}

TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel] = WithCancel(Background());
  auto child = WithTimeout(parent, std::chrono::hours(1));
  auto detached = WithoutCancel(child);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(Background().Done());
}

TEST(Context, DeadlineAndWait) {
  auto ctx = WithTimeout(Background(), std::chrono::milliseconds(30));
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  auto [c2, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_TRUE(c2.WaitFor(std::chrono::seconds(5)));
  t.join();
  EXPECT_FALSE(Background().WaitFor(std::chrono::milliseconds(1)));
  // A time limit too large for the clock is a far deadline, not one already past.
  auto far = WithTimeout(Background(), std::chrono::hours(2562047));
  EXPECT_FALSE(far.Done());
  EXPECT_GT(*far.Remaining(), std::chrono::hours(1000));
  auto [c3, cancel3] = WithCancel(Background());
  cancel3();
  EXPECT_TRUE(c3.WaitFor(Duration::max()));
}

TEST(Context, ValuesAreInherited) {
  static const int key = 0;
  auto ctx = WithValue(Background(), &key, std::string("v"));
  auto child = WithoutCancel(WithTimeout(ctx, std::chrono::seconds(1)));
  ASSERT_NE(ValueAs<std::string>(child, &key), nullptr);
  EXPECT_EQ(*ValueAs<std::string>(child, &key), "v");
}

TEST(Duration, Parse) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    bool ok;
    Duration want;
  } cases[] = {
      {"90s", true, seconds(90)},
      {"1h30m", true, minutes(90)},
      {"1.5h", true, minutes(90)},
      {"500ms", true, milliseconds(500)},
      {"0", true, Duration::zero()},
      {"-1m", true, -minutes(1)},
      {"+2s", true, seconds(2)},
      {"1us", true, microseconds(1)},
      {"1\xC2\xB5s", true, microseconds(1)},
      {".5s", true, milliseconds(500)},
      {"10x", false, {}},
      {"", false, {}},
      {"1", false, {}},
      {"8d", false, {}},
      {" 1s", false, {}},
      {"1s ", false, {}},
      {".s", false, {}},
      {"-", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_FALSE(Is(got.error(), ErrDurationOutOfRange)) << c.text;
    }
    if (c.ok && got) {
      EXPECT_EQ(got->count(), c.want.count()) << c.text;
    }
  }
}

TEST(Duration, MoreThanADurationHoldsIsOutOfRange) {
  for (const char* text : {"2562048h", "9223372036854775808ns", "2562047h47m17s", "100000000000000000000s"}) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(Is(got.error(), ErrDurationOutOfRange)) << text;
  }
  EXPECT_TRUE(ParseDuration("2562047h"));
}

TEST(Duration, CanonicalText) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {hours(6), "6h0m0s"},
      {seconds(90), "1m30s"},
      {seconds(8), "8s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {milliseconds(2500), "2.5s"},
      {-seconds(90), "-1m30s"},
      {minutes(360), "6h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Time, RFC3339RoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.500+03:00", "2024-05-01T10:00:00.5+03:00"},
      {"2024-05-01 07:00:00.123456+00", "2024-05-01T07:00:00.123456Z"},
      {"2024-05-01T10:00:00.000+0300", "2024-05-01T10:00:00+03:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  EXPECT_EQ(*ParseRFC3339("2024-05-01T10:00:00+03:00"), *ParseRFC3339("2024-05-01T07:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("2024-13-01T10:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("yesterday"));
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(FormatUTCMinutes(*ParseRFC3339("2024-05-01T10:07:59+03:00")), "2024-05-01 07:07");
}

TEST(Hash, Sha256) { EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"); }

TEST(Strings, JSONStringIsHTMLSafe) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain é Ж", R"("plain é Ж")"},
      {"\"q\" \\ \b\f\n\r\t", R"("\"q\" \\ \b\f\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"x\u2028y\u2029z\u2027", "\"x\\u2028y\\u2029z\u2027\""},
      // Every byte that starts no well-formed sequence is one U+FFFD; a real U+FFFD is kept.
      {"a\xff\xc0"
       "b\xe2\x82"
       "c\xef\xbf\xbd\xed\xa0\x80",
       "\"a\\ufffd\\ufffdb\\ufffd\\ufffdc\xef\xbf\xbd\\ufffd\\ufffd\\ufffd\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "[" + c.want) << Quote(c.in);
  }
}

struct strictRun {
  std::vector<std::string> refusals;
  size_t textBytes = 0;
  XML_Parser parser = nullptr;

  static void onRefused(void* u, XMLRefusal what, const XML_Char* encoding) {
    auto& r = *static_cast<strictRun*>(u);
    r.refusals.push_back(what == XMLRefusal::kEncoding ? std::string("encoding ") + encoding : "directive");
    XML_StopParser(r.parser, XML_FALSE);
  }
  static void XMLCALL onText(void* u, const XML_Char*, int len) { static_cast<strictRun*>(u)->textBytes += len; }

  bool Parse(std::string_view data) {
    parser = NewStrictXMLParser<&strictRun::onRefused>(this);
    XML_SetCharacterDataHandler(parser, onText);
    bool ok = ParseXML(parser, data);
    XML_ParserFree(parser);
    return ok;
  }
};

TEST(XML, StrictParser) {
  for (std::string_view in : {std::string_view("\xFF\xFE<\0a\0", 6), std::string_view("\xFE\xFF\0<", 4),
                              std::string_view("\0<", 2), std::string_view("<\0", 2)})
    EXPECT_TRUE(XMLInputNotUTF8(in)) << Quote(in);
  for (std::string_view in : {"", "<", "<a/>", "\xEF\xBB\xBF<a/>"}) EXPECT_FALSE(XMLInputNotUTF8(in)) << Quote(in);

  struct Case {
    std::string xml;
    bool ok;
    std::vector<std::string> refusals;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"Utf-8\"?><a>x</a>", true, {}},
      {"<?xml version=\"1.0\"?><a>x</a>", true, {}},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><a/>", false, {"encoding windows-1251"}},
      {"<!DOCTYPE a><a/>", false, {"directive"}},
      {"<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", false, {"directive"}},
      {"<a>&x;</a>", false, {}},
      {"<a>\xff</a>", false, {}},
  };
  for (const auto& c : cases) {
    strictRun run;
    EXPECT_EQ(run.Parse(c.xml), c.ok) << c.xml;
    EXPECT_EQ(run.refusals, c.refusals) << c.xml;
  }

  // A document larger than one piece is read whole.
  strictRun big;
  EXPECT_TRUE(big.Parse("<a>" + std::string(3 << 20, 'x') + "</a>"));
  EXPECT_EQ(big.textBytes, size_t{3} << 20);
}

TEST(Log, JSONLinesCarryLevelTimeMessageAndFields) {
  std::string out;
  base::log::SetSink([&](std::string_view l) { out.append(l); });
  base::log::SetFormat(base::log::Format::JSON);
  base::log::Info().Str("space", "DOC").Int("pages", 3).Err(Error("boom")).Msg("space synced");
  base::log::SetSink({});
  base::log::SetFormat(base::log::Format::Console);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["message"], "space synced");
  EXPECT_EQ(j["space"], "DOC");
  EXPECT_EQ(j["pages"], 3);
  EXPECT_EQ(j["error"], "boom");
  EXPECT_TRUE(ParseRFC3339(j["time"].get<std::string>()));
}

TEST(Log, ConsoleLine) {
  std::string out;
  base::log::SetSink([&](std::string_view l) { out.append(l); });
  base::log::Warn().Str("page_id", "12").Msg("page failed");
  base::log::SetSink({});
  // "hh:mm:ss WRN page failed page_id=12"
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(out[2], ':');
  EXPECT_EQ(out[5], ':');
  EXPECT_EQ(out.substr(8), " WRN page failed page_id=12\n");
}

TEST(Log, OutsideTextIsEscapedInBothWritersAndNeverThrows) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string value;
    std::string console;  // the value as the console line shows it
  };
  const Case cases[] = {
      {"plain", "12", "12"},
      {"blank", "a b", "\"a b\""},
      {"Windows-1251 proxy page", "\xcf\xf0\xee\xea\xf1\xe8", "\"\\xcf\\xf0\\xee\\xea\\xf1\\xe8\""},
      {"one bad byte in UTF-8", "ok\xc3(", "\"ok\\xc3(\""},
      {"ESC, CR and NUL of a page id", "victim\x1b[31m\r\0x"s, "\"victim\\x1b[31m\\r\\x00x\""},
      {"C1 control",
       "a\xc2\x9b"
       "2J",
       "\"a\\u009b2J\""},
      {"Cyrillic stays", "платёж", "платёж"},
  };
  std::string out;
  base::log::SetSink([&](std::string_view l) { out.assign(l); });
  for (const auto& c : cases) {
    base::log::SetFormat(base::log::Format::Console);
    base::log::Error().Str("page_id", c.value).Err(Error("fetch: " + c.value)).Msg("page failed " + c.value);
    ASSERT_GE(out.size(), 9u) << c.name;
    EXPECT_EQ(out.substr(8),
              " ERR page failed " +
                  c.console.substr(c.console.front() == '"', c.console.size() - (c.console.front() == '"' ? 2 : 0)) +
                  " page_id=" + c.console + " error=" + Quote("fetch: " + c.value) + "\n")
        << c.name;

    base::log::SetFormat(base::log::Format::JSON);
    base::log::Error().Str("page_id", c.value).Strs("spaces", {c.value}).Err(Error(c.value)).Msg(c.value);
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.name << ": " << out;
    EXPECT_EQ(j["page_id"], j["error"]) << c.name;
    if (ValidUTF8(c.value)) {
      EXPECT_EQ(j["page_id"], c.value) << c.name;
    }
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.name;
  }
  base::log::SetSink({});
  base::log::SetFormat(base::log::Format::Console);
}

TEST(Redact, SecretsInAnyCaseAndEscapingAndCredentialsOfAnyURL) {
  const std::string token = "Tok/en<1>&x";
  struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"as sent", "echo: Bearer " + token, "echo: Bearer [redacted]"},
      {"upper-cased", "ECHO: BEARER TOK/EN<1>&X", "ECHO: BEARER [redacted]"},
      {"JSON-escaped", R"({"auth":"Bearer Tok/en\u003c1\u003e\u0026x"})", R"({"auth":"Bearer [redacted]"})"},
      {"JSON-escaped solidus, other case", R"("tok\/EN\u003C1\u003E\u0026X")", R"("[redacted]")"},
      {"user information", "GET http://ann:pw@proxy.local:3128/x failed",
       "GET http://[redacted]@proxy.local:3128/x failed"},
      {"malformed URL", "in URI: \"postgres://u:p@ss@[::1/db\"", "in URI: \"postgres://[redacted]@[::1/db\""},
      {"no user information", "see https://wiki.example/a@b", "see https://wiki.example/a@b"},
      {"password keyword", "host=db Password=s3cr3t user=x", "host=db Password=[redacted] user=x"},
      {"quoted keyword, query parameter", "password='a b' ?password=z&y=1",
       "password=[redacted] ?password=[redacted]&y=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in, {token}), c.want) << c.name;
  EXPECT_EQ(RedactSecret("keep", ""), "keep");

  // Every error a log line carries goes through it.
  std::string out;
  base::log::SetSink([&](std::string_view l) { out.assign(l); });
  base::log::SetFormat(base::log::Format::JSON);
  base::log::Error().Err(Error("in URI: \"postgres://u:p@[::1/db\"")).Msg("failed");
  base::log::SetSink({});
  base::log::SetFormat(base::log::Format::Console);
  EXPECT_EQ(nlohmann::json::parse(out)["error"], "in URI: \"postgres://[redacted]@[::1/db\"");
}

TEST(Process, RunsWithoutShellAndCaps) {
  Command cmd;
  cmd.argv = {"sh", "-c", "printf '%s' \"$FOO\"; printf 0123456789; exit 3"};
  cmd.env = {{"FOO", "a;b"}};
  cmd.stdoutCap = 8;
  auto r = RunProcess(Background(), cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "a;b01234");
  EXPECT_TRUE(r->outTruncated);

  cmd = {};
  cmd.argv = {"sleep", "10"};
  auto start = Clock::now();
  auto k = RunProcess(WithTimeout(Background(), std::chrono::milliseconds(100)), cmd);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->killed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  cmd.argv = {"no-such-program-here"};
  auto missing = RunProcess(Background(), cmd);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("executable file not found"), std::string::npos);
}

}  // namespace
}  // namespace lorewell::base
