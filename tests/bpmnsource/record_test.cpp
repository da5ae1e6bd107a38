#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hash.h"
#include "bpmn_xml.h"
#include "bpmnsource/record.h"

namespace lorewell::bpmnsource {
namespace {

std::string errorText(const base::Result<std::vector<std::string>>& r) { return r ? "<ok>" : r.error().message(); }

TEST(Principals, NormalisesAndRefuses) {
  auto ok = principals("src", "prod", "BPMN", {"group:b", "user:a", "group:b"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"group:b", "user:a"}));
  EXPECT_TRUE(principals("src", "prod", "BPMN", {"user:*"}));

  struct Case {
    const char* name;
    std::string source, env, space;
    std::vector<std::string> allowed;
    std::string want;
  };
  const std::string invalid = "invalid restricted principal";
  std::vector<Case> cases = {
      {"blank source before the list", "  ", "prod", "S", {}, "source ID, environment and space key required"},
      {"empty environment", "src", "", "S", {"user:a"}, "source ID, environment and space key required"},
      {"unicode-blank space key", "src", "prod", "\u3000", {"user:a"}, "source ID, environment and space key required"},
      {"empty list", "src", "prod", "S", {}, "explicit restricted principals required; ACL unknown"},
      {"leading blank", "src", "prod", "S", {"user:a", " user:b"}, invalid},
      {"trailing line feed", "src", "prod", "S", {"user:a\n"}, invalid},
      {"inner carriage return", "src", "prod", "S", {"user:a\rb"}, invalid},
      {"inner NUL", "src", "prod", "S", {std::string("user:a\0b", 8)}, invalid},
      {"empty entry", "src", "prod", "S", {""}, invalid},
      {"star", "src", "prod", "S", {"*"}, invalid},
      {"PUBLIC", "src", "prod", "S", {"PUBLIC"}, invalid},
      {"Anonymous", "src", "prod", "S", {"group:x", "Anonymous"}, invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(principals(c.source, c.env, c.space, c.allowed)), c.want) << c.name;
  // The refused entry is never named.
  auto r = principals("src", "prod", "S", {"user:secret-name "});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

TEST(Limits, DefaultsAndCeilings) {
  auto d = limits(0, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, 16777216);
  EXPECT_EQ(d->records, 1000);
  auto top = limits(134217728, 10000);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->bytes, 134217728);
  EXPECT_EQ(top->records, 10000);

  struct Case {
    int64_t size;
    int count;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{134217729, 1, "collection limit exceeds safety ceiling"},
                                         {1, 10001, "collection limit exceeds safety ceiling"},
                                         {-1, 0, "negative collection limit"},
                                         {0, -1, "negative collection limit"}}) {
    auto r = limits(c.size, c.count);
    ASSERT_FALSE(r) << c.size << "/" << c.count;
    EXPECT_EQ(r.error().message(), c.want) << c.size << "/" << c.count;
  }
}

TEST(PageID, StableDigestOfTheFourInputs) {
  std::string id = pageID("engine", "src", "prod", "0b5c");
  EXPECT_EQ(id, "bpmn-" + base::Sha256Hex(R"(["engine","src","prod","0b5c"])"));
  EXPECT_EQ(id.size(), 69u);
  EXPECT_EQ(pageID("engine", "src", "prod", "0b5c"), id);
  for (const std::string& other : {pageID("git", "src", "prod", "0b5c"), pageID("engine", "src2", "prod", "0b5c"),
                                   pageID("engine", "src", "test", "0b5c"), pageID("engine", "src", "prod", "0b5d")})
    EXPECT_NE(other, id);
  // Field boundaries are part of the digest: moving a character between fields changes it.
  EXPECT_NE(pageID("engine", "ab", "c", "x"), pageID("engine", "a", "bc", "x"));
  // The JSON escaping is part of the derivation.
  EXPECT_EQ(pageID("git", "a<b", "e", "c:p\"q"), "bpmn-" + base::Sha256Hex(R"(["git","a\u003cb","e","c:p\"q"])"));
}

TEST(RecordJSON, KeyOrderOmissionsAndEscaping) {
  Record r;
  r.PageID = "bpmn-1";
  r.SourceID = "s";
  r.SpaceKey = "K";
  r.Kind = "git";
  r.Environment = "e";
  r.ProcessKey = "P";
  r.XMLHash = "h";
  r.XML = "<never/>";
  r.Principals = {"group:a", "user:b"};
  r.Title = "a<b>&c\u2028d\u2029";
  r.URL = "";
  r.GitCommit = "c";
  r.GitPath = std::string("x\xff/y.bpmn");
  EXPECT_EQ(ToJSON(r), R"({"page_id":"bpmn-1","source_id":"s","space_key":"K","kind":"git","environment":"e",)"
                       R"("process_key":"P","git_commit":"c","git_path":"x\ufffd/y.bpmn","xml_hash":"h",)"
                       R"("principals":["group:a","user:b"],"title":"a\u003cb\u003e\u0026c\u2028d\u2029","url":""})");

  r.DefinitionID = "D";
  r.XMLProcessID = "X";
  r.Version = 3;
  r.Lifecycle = "current";
  r.GitCommit.clear();
  r.GitPath.clear();
  r.Title = "tab\there \"q\" \\ \x01";
  std::string js = ToJSON(r);
  auto parsed = nlohmann::ordered_json::parse(js);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"page_id", "source_id", "space_key", "kind", "environment", "definition_id",
                                            "process_key", "xml_process_id", "version", "xml_hash", "principals",
                                            "title", "url", "lifecycle"}));
  EXPECT_EQ(parsed["title"], r.Title);
  EXPECT_EQ(parsed["version"], 3);
  // Compact: no blank after a separator.
  EXPECT_EQ(js.find("\": "), std::string::npos);
  EXPECT_EQ(js.find(", "), std::string::npos);
}

TEST(ValidateXML, SingleProcessOnly) {
  auto id = validateXML(testxml::OneProcess("Order_1"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "Order_1");

  auto two = validateXML(testxml::TwoProcesses());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "multiple BPMN processes are ambiguous");

  auto doctype = validateXML("<!DOCTYPE x>" + testxml::OneProcess("P"));
  ASSERT_FALSE(doctype);
  EXPECT_EQ(doctype.error().message(), "validate BPMN: BPMN XML directives are not allowed");
  ASSERT_NE(doctype.error().cause(), nullptr);
  EXPECT_EQ(doctype.error().cause()->message(), "BPMN XML directives are not allowed");

  auto none = validateXML("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "validate BPMN: BPMN definitions contain no processes");
}

TEST(ValidateXML, AProcessHiddenInExtensionOrDiagramContentStillCounts) {
  // The section reader does not look into either, but a second process there is still a
  // second process of the definition.
  const std::string open =
      "<bpmn:definitions xmlns:bpmn=\"" + testxml::kModelNS + "\" xmlns:x=\"urn:x\"><bpmn:process id=\"A\">";
  for (const std::string& hidden :
       {std::string("<bpmn:extensionElements><bpmn:process id=\"B\"/></bpmn:extensionElements>"),
        std::string("<x:diagram><bpmn:process id=\"B\"/></x:diagram>")}) {
    auto r = validateXML(open + hidden + "</bpmn:process></bpmn:definitions>");
    ASSERT_FALSE(r) << hidden;
    EXPECT_EQ(r.error().message(), "multiple BPMN processes are ambiguous") << hidden;
  }
}

TEST(Snapshot, HashFollowsBytesPageIDFollowsIdentity) {
  const std::string xml = testxml::OneProcess("P1");
  auto e = snapshot("engine", "src", "prod", "SPACE", "id-1", {"user:a"}, xml);
  auto g = snapshot("git", "src", "prod", "SPACE", "c:p.bpmn", {"user:a"}, xml);
  ASSERT_TRUE(e && g);
  EXPECT_EQ(e->XMLHash, base::Sha256Hex(xml));
  EXPECT_EQ(e->XMLHash, g->XMLHash);
  EXPECT_NE(e->PageID, g->PageID);
  EXPECT_EQ(e->PageID, pageID("engine", "src", "prod", "id-1"));
  EXPECT_EQ(e->ProcessKey, "P1");
  EXPECT_EQ(e->Lifecycle, "unknown");
  EXPECT_EQ(e->XML, xml);
  EXPECT_EQ(e->Principals, std::vector<std::string>{"user:a"});
  EXPECT_EQ(e->Kind, "engine");
  EXPECT_EQ(e->SpaceKey, "SPACE");
  EXPECT_TRUE(e->Title.empty() && e->URL.empty() && e->Version == 0 && e->DefinitionID.empty());

  std::string changed = xml;
  changed[changed.find("Check")] = 'c';
  auto e2 = snapshot("engine", "src", "prod", "SPACE", "id-1", {"user:a"}, changed);
  ASSERT_TRUE(e2);
  EXPECT_NE(e2->XMLHash, e->XMLHash);
  EXPECT_EQ(e2->PageID, e->PageID);

  auto bad = snapshot("engine", "src", "prod", "SPACE", "id-1", {"user:a"}, testxml::TwoProcesses());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "multiple BPMN processes are ambiguous");
}

}  // namespace
}  // namespace lorewell::bpmnsource
