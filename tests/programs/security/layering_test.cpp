// The dependency rule of docs/ARCHITECTURE.md, kept. The rule is read from the diagram under
// "## The dependency rule" (one place: the doc is the table), the libraries and their DEPS
// from every src/<folder>/CMakeLists.txt, the includes from every .h and .cpp under src/ and
// cmd/. The check fails, naming file and line, when
//
//   - a file includes a header of a library its own library may not use;
//   - a library's DEPS name a library the rule does not allow it;
//   - a library includes a header of a library its DEPS do not name. Every library names
//     what it uses itself: reaching a header through a declared library's own dependencies
//     does not count, so that removing a dependency from one library never breaks another;
//   - a library's DEPS name a library none of whose headers it includes (it links only
//     what it uses);
//   - anything outside src/qaserver/ includes a qaserver/ header, a header named
//     *internal.h of another library, or the repository's implementation headers (repo.h,
//     pg.h) outside the repository and the wiring in cmd/;
//   - the diagram and the build disagree on which libraries there are, or a line of the
//     diagram uses a library named on a later line (each library comes after what it links);
//   - a file under src/<folder>/ opens a namespace of ours other than lorewell::<folder> or
//     one nested in it (one namespace per folder).
//
// A header "x/y.h" belongs to the library of folder x, unless a library of that folder is
// built from SOURCES with a file of stem y (src/base/ holds base and http: base/http.h is
// http's).

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace lorewell::testing {
namespace {

namespace fs = std::filesystem;

// One lorewell_library() call of a build file.
struct Library {
  std::string name;
  std::string folder;             // under src/
  std::set<std::string> stems;    // SOURCES given: the stems of its files; empty: the folder's rest
  std::vector<std::string> deps;  // the lorewell::x of DEPS, as x
  std::string buildFile;          // relative to the source root
  int line = 0;                   // of the call
};

struct Include {
  std::string file;  // relative to the source root
  int line = 0;
  std::string header;  // as written between the quotes
};

// A `namespace lorewell...` a file opens.
struct Namespace {
  std::string file;  // relative to the source root
  int line = 0;
  std::string name;  // as written, e.g. "lorewell::repository::pg"
};

struct Tree {
  std::vector<Library> libraries;
  std::vector<Include> includes;
  std::vector<Namespace> namespaces;  // of the files under src/
};

// The diagram: each library with the libraries it may use, and the order of its lines.
struct Rule {
  std::map<std::string, std::set<std::string>> uses;
  std::vector<std::string> order;
};

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

// Reads the first fenced block after the heading. A line is "a, b → x y (comment)" or a lone
// name (a library that uses none of ours). Problems go to `problems`.
Rule parseRule(const std::string& doc, const std::string& docName, std::vector<std::string>& problems) {
  Rule rule;
  std::istringstream lines(doc);
  std::string line;
  int n = 0;
  bool inSection = false, inBlock = false;
  while (std::getline(lines, line)) {
    ++n;
    if (line.starts_with("## ")) inSection = line == "## The dependency rule";
    if (!inSection) continue;
    if (line.starts_with("```")) {
      if (inBlock) break;
      inBlock = true;
      continue;
    }
    if (!inBlock) continue;
    if (auto paren = line.find('('); paren != std::string::npos) line.resize(paren);
    std::string lhs = line, rhs;
    if (auto arrow = line.find("→"); arrow != std::string::npos) {
      lhs = line.substr(0, arrow);
      rhs = line.substr(arrow + std::string("→").size());
    }
    std::replace(lhs.begin(), lhs.end(), ',', ' ');
    std::istringstream names(lhs), targets(rhs);
    std::set<std::string> used;
    for (std::string t; targets >> t;) {
      if (std::find(rule.order.begin(), rule.order.end(), t) == rule.order.end())
        problems.push_back(docName + ":" + std::to_string(n) + ": uses " + t +
                           ", which the diagram does not name on an earlier line");
      used.insert(t);
    }
    for (std::string name; names >> name;) {
      rule.uses[name] = used;
      rule.order.push_back(name);
    }
  }
  if (rule.uses.empty()) problems.push_back(docName + ": no diagram under \"## The dependency rule\"");
  return rule;
}

// The lorewell_library() calls of one build file.
std::vector<Library> parseBuildFile(const std::string& text, const std::string& name, const std::string& folder) {
  std::vector<Library> out;
  std::string code;  // comments blanked, lines kept
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i == text.size()) break;
    }
    code += text[i];
  }
  const std::string call = "lorewell_library(";
  for (size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
    const size_t open = at + call.size(), close = code.find(')', open);
    Library lib{.folder = folder, .buildFile = name};
    lib.line = 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n'));
    std::istringstream words(code.substr(open, close - open));
    std::string word, section;
    words >> lib.name;
    while (words >> word) {
      if (word == "DEPS" || word == "SOURCES" || word == "EXCLUDE") {
        section = word;
      } else if (section == "SOURCES") {
        lib.stems.insert(fs::path(word).stem().string());
      } else if (section == "DEPS" && word.starts_with("lorewell::")) {
        lib.deps.push_back(word.substr(std::string("lorewell::").size()));
      }
    }
    out.push_back(std::move(lib));
  }
  return out;
}

// Every `#include "x/..."` of the .h and .cpp files under `dir`, and every namespace of ours
// they open.
void readFiles(const fs::path& root, const std::string& dir, std::vector<Include>& out,
               std::vector<Namespace>& namespaces) {
  static const RE2 include(R"re(^\s*#\s*include\s*"([^"]+/[^"]+)")re");
  static const RE2 opened(R"re(^\s*namespace\s+(lorewell(?:::\w+)*)\s*\{)re");
  for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string rel = fs::relative(e.path(), root).string();
    std::istringstream lines(ReadFile(e.path()));
    std::string line, header, name;
    for (int n = 1; std::getline(lines, line); ++n) {
      if (RE2::PartialMatch(line, include, &header)) out.push_back({rel, n, header});
      if (RE2::PartialMatch(line, opened, &name)) namespaces.push_back({rel, n, name});
    }
  }
}

Tree readTree(const fs::path& root) {
  Tree tree;
  for (const auto& e : fs::directory_iterator(root / "src")) {
    const fs::path build = e.path() / "CMakeLists.txt";
    if (!e.is_directory() || !fs::exists(build)) continue;
    const std::string folder = e.path().filename().string();
    for (auto& lib : parseBuildFile(ReadFile(build), fs::relative(build, root).string(), folder))
      tree.libraries.push_back(std::move(lib));
  }
  readFiles(root, "src", tree.includes, tree.namespaces);
  std::vector<Namespace> programs;  // cmd/ holds the mains, in the global namespace
  readFiles(root, "cmd", tree.includes, programs);
  return tree;
}

// The library a file or header "folder/stem.ext" belongs to; empty when it is none of ours.
std::string owner(const Tree& tree, const std::string& path) {
  const fs::path p(path);
  if (p.begin() == p.end()) return "";
  const std::string folder = p.begin()->string(), stem = p.stem().string();
  const Library* rest = nullptr;
  for (const auto& lib : tree.libraries) {
    if (lib.folder != folder) continue;
    if (lib.stems.contains(stem)) return lib.name;
    if (lib.stems.empty()) rest = &lib;
  }
  return rest ? rest->name : "";
}

std::vector<std::string> check(const Tree& tree, const Rule& rule, const std::string& docName) {
  std::vector<std::string> problems;
  std::map<std::string, const Library*> libs;
  for (const auto& lib : tree.libraries) libs[lib.name] = &lib;
  for (const auto& lib : tree.libraries)
    if (!rule.uses.contains(lib.name))
      problems.push_back(lib.buildFile + ":" + std::to_string(lib.line) + ": library " + lib.name +
                         " is not in the dependency rule of " + docName);
  for (const auto& [name, _] : rule.uses)
    if (!libs.contains(name))
      problems.push_back(docName + ": the rule names " + name + ", which no build file defines");

  const auto allowed = [&](const std::string& lib) {
    auto it = rule.uses.find(lib);
    return it == rule.uses.end() ? std::set<std::string>{} : it->second;
  };
  for (const auto& lib : tree.libraries) {
    for (const auto& dep : lib.deps)
      if (!allowed(lib.name).contains(dep))
        problems.push_back(lib.buildFile + ":" + std::to_string(lib.line) + ": " + lib.name +
                           " links lorewell::" + dep + ", which the rule does not allow (" + lib.name + " → " +
                           joined(allowed(lib.name)) + ")");
  }

  std::map<std::string, std::set<std::string>> included;  // library → libraries whose headers it includes
  for (const auto& inc : tree.includes) {
    const std::string where = inc.file + ":" + std::to_string(inc.line) + ": includes \"" + inc.header + "\"";
    const std::string to = owner(tree, inc.header);
    if (to.empty()) continue;
    const bool inSrc = inc.file.starts_with("src/");
    const std::string from = inSrc ? owner(tree, inc.file.substr(4)) : "";
    if (from == to) continue;
    if (to == "qaserver") {
      problems.push_back(where +
                         ": only src/qaserver/ and its tests may include the question-answering server's headers");
      continue;
    }
    if (fs::path(inc.header).filename().string().ends_with("internal.h")) {
      problems.push_back(where + ": an internal header of " + to + ", for that library and its tests only");
      continue;
    }
    const std::string file = fs::path(inc.header).filename().string();
    if (to == "repository" && (file == "repo.h" || file == "pg.h") && inSrc) {
      problems.push_back(where + ": the repository's implementation; only the wiring in cmd/ builds it");
      continue;
    }
    if (!inSrc || from.empty()) continue;
    included[from].insert(to);
    if (!allowed(from).contains(to)) {
      problems.push_back(where + ": " + from + " may not use " + to + " (" + from + " → " + joined(allowed(from)) +
                         ")");
    } else if (const auto& deps = libs.at(from)->deps; std::find(deps.begin(), deps.end(), to) == deps.end()) {
      problems.push_back(where + ", but " + libs.at(from)->buildFile + " does not name lorewell::" + to + " in " +
                         from + "'s DEPS");
    }
  }
  for (const auto& lib : tree.libraries)
    for (const auto& dep : lib.deps)
      if (allowed(lib.name).contains(dep) && !included[lib.name].contains(dep))
        problems.push_back(lib.buildFile + ":" + std::to_string(lib.line) + ": " + lib.name +
                           " links lorewell::" + dep + " but includes none of its headers");
  for (const auto& ns : tree.namespaces) {
    const fs::path file(ns.file);  // src/<folder>/...
    const std::string folder = std::next(file.begin())->string(), own = "lorewell::" + folder;
    if (ns.name != own && !ns.name.starts_with(own + "::"))
      problems.push_back(ns.file + ":" + std::to_string(ns.line) + ": namespace " + ns.name + ": the code of src/" +
                         folder + "/ is in " + own + " or a namespace nested in it");
  }
  return problems;
}

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(Layering, TheTreeKeepsTheDependencyRuleOfTheArchitecture) {
  const fs::path root(LOREWELL_SOURCE_DIR);
  std::vector<std::string> problems;
  const Rule rule = parseRule(ReadFile(root / "docs/ARCHITECTURE.md"), "docs/ARCHITECTURE.md", problems);
  const Tree tree = readTree(root);
  // The readers see the tree (the check would pass vacuously otherwise).
  EXPECT_GE(tree.libraries.size(), 16u);
  EXPECT_GT(tree.includes.size(), 300u);
  EXPECT_GT(tree.namespaces.size(), 100u);
  EXPECT_EQ(owner(tree, "base/http.h"), "http");
  EXPECT_EQ(owner(tree, "base/log.h"), "base");
  EXPECT_EQ(rule.uses.at("metrics"), std::set<std::string>{"base"});
  EXPECT_TRUE(rule.uses.at("qaserver").contains("aigw"));
  for (auto& p : check(tree, rule, "docs/ARCHITECTURE.md")) problems.push_back(std::move(p));
  EXPECT_TRUE(problems.empty()) << lines(problems);
}

Library lib(std::string name, std::string folder, std::vector<std::string> deps, std::set<std::string> stems = {}) {
  return Library{.name = name,
                 .folder = folder,
                 .stems = stems,
                 .deps = deps,
                 .buildFile = "src/" + folder + "/CMakeLists.txt",
                 .line = 1};
}

// A small tree that keeps its rule, and one change at a time that breaks it.
TEST(Layering, TheCheckSeesEachWayTheRuleIsBroken) {
  const std::string diagram =
      "## The dependency rule\n\n```\n"
      "base                     (JSON)\n"
      "http, model → base       (libcurl)\n"
      "content     → base model\n"
      "syncer      → base http model content\n"
      "qaserver    → base (never linked)\n"
      "```\n";
  const Tree good{
      .libraries = {lib("base", "base", {}), lib("http", "base", {"base"}, {"http"}), lib("model", "model", {"base"}),
                    lib("content", "content", {"base", "model"}),
                    lib("syncer", "syncer", {"base", "http", "model", "content"}),
                    lib("qaserver", "qaserver", {"base"})},
      .includes = {{"src/base/http.cpp", 1, "base/log.h"},
                   {"src/model/m.h", 1, "base/error.h"},
                   {"src/content/c.h", 1, "model/m.h"},
                   {"src/content/c.cpp", 2, "base/log.h"},
                   {"src/content/c.cpp", 3, "content/c_internal.h"},
                   {"src/syncer/s.cpp", 1, "content/c.h"},
                   {"src/syncer/s.cpp", 2, "base/http.h"},
                   {"src/syncer/s.cpp", 3, "model/m.h"},
                   {"src/syncer/s.cpp", 4, "base/log.h"},
                   {"src/qaserver/q.cpp", 1, "base/log.h"},
                   {"cmd/syncer/main.cpp", 1, "repository/repo.h"}},
      .namespaces = {{"src/content/c.cpp", 5, "lorewell::content"}, {"src/base/log.h", 3, "lorewell::base::log"}},
  };
  struct Case {
    std::string what;
    std::function<void(Tree&)> change;
    std::string diagram;   // empty: the good one
    std::string expected;  // a problem that must be reported
  };
  const std::vector<Case> cases = {
      {"a lower library includes a higher one",
       [](Tree& t) {
         t.includes.push_back({"src/content/c.cpp", 7, "syncer/syncer.h"});
       },
       "", "src/content/c.cpp:7: includes \"syncer/syncer.h\": content may not use syncer (content → base model)"},
      {"a header is its library's, not its folder's",
       [](Tree& t) {
         t.includes.push_back({"src/content/c.cpp", 8, "base/http.h"});
       },
       "", "src/content/c.cpp:8: includes \"base/http.h\": content may not use http"},
      {"DEPS name a library the rule does not allow", [](Tree& t) { t.libraries[3].deps.push_back("syncer"); }, "",
       "src/content/CMakeLists.txt:1: content links lorewell::syncer, which the rule does not allow"},
      {"a header of an undeclared library, even one a declared library links",
       [](Tree& t) {
         t.libraries[4].deps = {"base", "http", "content"};
       },
       "", "src/syncer/s.cpp:3: includes \"model/m.h\", but src/syncer/CMakeLists.txt does not name lorewell::model"},
      {"DEPS name a library that is never included", [](Tree& t) { t.includes.erase(t.includes.begin() + 2); }, "",
       "src/content/CMakeLists.txt:1: content links lorewell::model but includes none of its headers"},
      {"the fence is crossed from cmd/",
       [](Tree& t) {
         t.includes.push_back({"cmd/syncer/main.cpp", 4, "qaserver/config.h"});
       },
       "", "cmd/syncer/main.cpp:4: includes \"qaserver/config.h\": only src/qaserver/"},
      {"another library's internal header",
       [](Tree& t) {
         t.includes.push_back({"src/syncer/s.cpp", 9, "content/c_internal.h"});
       },
       "", "src/syncer/s.cpp:9: includes \"content/c_internal.h\": an internal header of content"},
      {"the repository built outside the wiring",
       [](Tree& t) {
         t.libraries.push_back(lib("repository", "repository", {}));
         t.includes.push_back({"src/syncer/s.cpp", 5, "repository/repo.h"});
       },
       "## The dependency rule\n```\nbase\nhttp, model → base\nrepository → base\ncontent → base model\n"
       "syncer → base http model content\nqaserver → base\n```\n",
       "src/syncer/s.cpp:5: includes \"repository/repo.h\": the repository's implementation"},
      {"a folder's code in another folder's namespace",
       [](Tree& t) {
         t.namespaces.push_back({"src/documents/d.cpp", 6, "lorewell::content"});
       },
       "", "src/documents/d.cpp:6: namespace lorewell::content: the code of src/documents/ is in lorewell::documents"},
      {"a namespace beside the folder's, not in it",
       [](Tree& t) {
         t.namespaces.push_back({"src/base/log.h", 4, "lorewell::log"});
       },
       "", "src/base/log.h:4: namespace lorewell::log: the code of src/base/ is in lorewell::base"},
      {"a library the diagram leaves out", [](Tree& t) { t.libraries.push_back(lib("graph", "graph", {"base"})); }, "",
       "src/graph/CMakeLists.txt:1: library graph is not in the dependency rule of doc"},
      {"a diagram line that uses a later one", [](Tree&) {},
       "## The dependency rule\n```\nbase\nhttp, model → base\ncontent → base model syncer\n"
       "syncer → base http model content\nqaserver → base\n```\n",
       "doc:5: uses syncer, which the diagram does not name on an earlier line"},
  };

  {
    std::vector<std::string> problems;
    const Rule rule = parseRule(diagram, "doc", problems);
    for (auto& p : check(good, rule, "doc")) problems.push_back(std::move(p));
    EXPECT_TRUE(problems.empty()) << lines(problems);
  }
  for (const auto& c : cases) {
    Tree tree = good;
    c.change(tree);
    std::vector<std::string> problems;
    const Rule rule = parseRule(c.diagram.empty() ? diagram : c.diagram, "doc", problems);
    for (auto& p : check(tree, rule, "doc")) problems.push_back(std::move(p));
    const bool seen =
        std::any_of(problems.begin(), problems.end(), [&](const std::string& p) { return p.starts_with(c.expected); });
    EXPECT_TRUE(seen) << c.what << ": expected \"" << c.expected << "\", got:\n" << lines(problems);
  }
}

TEST(Layering, BuildFilesAreReadAsCMakeReadsThem) {
  const auto libs = parseBuildFile(
      "# lorewell_library(ignored DEPS lorewell::x)\n"
      "lorewell_library(base EXCLUDE http.cpp\n  DEPS fmt::fmt lorewell::model)\n"
      "lorewell_library(http SOURCES http.cpp retry.cpp DEPS lorewell::base CURL::libcurl)\n",
      "src/base/CMakeLists.txt", "base");
  ASSERT_EQ(libs.size(), 2u);
  EXPECT_EQ(libs[0].name, "base");
  EXPECT_EQ(libs[0].line, 2);
  EXPECT_EQ(libs[0].deps, std::vector<std::string>{"model"});
  EXPECT_TRUE(libs[0].stems.empty());
  EXPECT_EQ(libs[1].name, "http");
  EXPECT_EQ(libs[1].stems, (std::set<std::string>{"http", "retry"}));
  EXPECT_EQ(libs[1].deps, std::vector<std::string>{"base"});
}

}  // namespace
}  // namespace lorewell::testing
