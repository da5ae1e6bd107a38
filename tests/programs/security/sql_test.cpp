// Every SQL text in src/ is a constant with $n parameters. The rule this check enforces over
// the source tree:
//
//   A string literal that holds SQL may be joined only with other string literals and with
//   constants (names kSomething, also as std::string(kSomething)). It is never joined with
//   `+`, `+=`, `<<`, append() or a format call to anything else, because anything else could
//   carry a runtime value into the statement. Values travel as parameters; lists as arrays.
//
//   One exception: query builders that assemble a statement from fixed fragments (listed in
//   kBuilders). Their format calls are allowed, and the check then requires that every call of
//   their fragment functions passes string literals only, so that no runtime text reaches the
//   statement through them either.
//
// The scanner drops comments, reads string literals (raw ones included) as tokens and looks at
// the operators around each SQL literal.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lorewell::testing {
namespace {

namespace fs = std::filesystem;

struct Token {
  enum Kind { Literal, Word, Punct } kind;
  std::string text;  // a literal's content without quotes
  int line;
};

// Comments dropped; string and character literals, identifiers (with ::) and punctuation.
std::vector<Token> tokenize(const std::string& src) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < src.size()) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (src.compare(i, 2, "//") == 0) {
      while (i < src.size() && src[i] != '\n') ++i;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      for (size_t k = i; k < std::min(end, src.size()); ++k) line += src[k] == '\n';
      i = end == std::string::npos ? src.size() : end + 2;
      continue;
    }
    // Raw string: R"delim( ... )delim", with an optional encoding prefix before R.
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
        (i == 0 || !isWord(src[i - 1]) || src[i - 1] == '8' || src[i - 1] == 'u' || src[i - 1] == 'L')) {
      size_t open = src.find('(', i + 2);
      std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
      size_t end = src.find(delim, open);
      std::string body = src.substr(open + 1, end - open - 1);
      out.push_back({Token::Literal, body, line});
      for (char b : body) line += b == '\n';
      i = end + delim.size();
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t k = i + 1;
      std::string body;
      while (k < src.size() && src[k] != c) {
        if (src[k] == '\\' && k + 1 < src.size()) body += src[k++];
        body += src[k++];
      }
      if (c == '"')
        out.push_back({Token::Literal, body, line});
      else
        out.push_back({Token::Word, "'c'", line});
      i = k + 1;
      continue;
    }
    if (isWord(c)) {
      size_t k = i;
      while (k < src.size() &&
             (isWord(src[k]) || (src.compare(k, 2, "::") == 0 && k + 2 < src.size() && isWord(src[k + 2]))))
        k += src[k] == ':' ? 2 : 1;
      out.push_back({Token::Word, src.substr(i, k - i), line});
      i = k;
      continue;
    }
    for (const char* op : {"+=", "<<", "::", "->"}) {
      if (src.compare(i, 2, op) == 0) {
        out.push_back({Token::Punct, op, line});
        i += 2;
        goto next;
      }
    }
    out.push_back({Token::Punct, std::string(1, c), line});
    ++i;
  next:;
  }
  return out;
}

bool looksLikeSQL(const std::string& s) {
  static const RE2 head(
      R"((?s)^\s*[(,]?\s*(SELECT|INSERT\s+INTO|UPDATE\s+\w+\s+SET|DELETE\s+FROM|WITH\s+\w+|CREATE|DROP|ALTER|LOCK|TRUNCATE|SET\s+\w+|EXISTS|NOT\s+EXISTS|WHERE|AND|OR|ORDER\s+BY|GROUP\s+BY|LIMIT|VALUES|FROM|JOIN|ON\s+CONFLICT|RETURNING)\b)");
  static const RE2 body(
      R"((?s)\b(SELECT|INSERT\s+INTO|DELETE\s+FROM|UPDATE\s+\w+\s+SET)\b.*\b(FROM|WHERE|VALUES|SET|RETURNING)\b)");
  return RE2::PartialMatch(s, head) || RE2::PartialMatch(s, body);
}

bool isConstantName(const std::string& w) {
  static const RE2 re(R"(^(\w+::)*k[A-Z]\w*$)");
  return RE2::FullMatch(w, re);
}

const std::vector<std::string> kBuilders = {"src/qaserver/expand.cpp"};
const std::vector<std::string> kFragmentFunctions = {"chunkVisibleSQL", "expandPageGate", "pageRestrictedSQL",
                                                     "entityGateSQL"};

// Problems found in one file's text, as "file:line: what".
std::vector<std::string> check(const std::string& name, const std::string& src, bool builder, int* seen = nullptr) {
  std::vector<std::string> problems;
  const auto toks = tokenize(src);
  auto at = [&](long i) -> const Token* { return i >= 0 && i < static_cast<long>(toks.size()) ? &toks[i] : nullptr; };
  auto is = [&](long i, Token::Kind k, const std::string& text = "") {
    const Token* t = at(i);
    return t && t->kind == k && (text.empty() || t->text == text);
  };
  auto report = [&](int line, const std::string& what) {
    problems.push_back(name + ":" + std::to_string(line) + ": " + what);
  };

  // An operand next to a `+` is fine when it is a literal or a constant.
  auto operandAfterOK = [&](long i) {
    if (is(i, Token::Literal)) return true;
    if (is(i, Token::Word) && isConstantName(toks[i].text)) return !is(i + 1, Token::Punct, "(");
    if (is(i, Token::Word, "std::string") && is(i + 1, Token::Punct, "(") && is(i + 2, Token::Word) &&
        isConstantName(toks[i + 2].text) && is(i + 3, Token::Punct, ")"))
      return true;
    return false;
  };
  auto operandBeforeOK = [&](long i) {
    if (is(i, Token::Literal)) return true;
    if (is(i, Token::Word) && isConstantName(toks[i].text)) return true;
    if (is(i, Token::Punct, ")") && is(i - 1, Token::Word) && isConstantName(toks[i - 1].text) &&
        is(i - 2, Token::Punct, "(") && is(i - 3, Token::Word, "std::string"))
      return true;
    return false;
  };

  for (long i = 0; i < static_cast<long>(toks.size()); ++i) {
    if (!is(i, Token::Literal) || (is(i - 1, Token::Literal))) continue;
    long end = i;
    bool sql = false;
    while (is(end, Token::Literal)) sql |= looksLikeSQL(toks[end++].text);
    if (!sql) continue;
    if (seen) ++*seen;
    const int line = toks[i].line;
    if (is(end, Token::Punct, "+") && !operandAfterOK(end + 1))
      report(line, "SQL text joined with a value: + " + (at(end + 1) ? at(end + 1)->text : ""));
    if (is(i - 1, Token::Punct, "+") && !operandBeforeOK(i - 2))
      report(line, "SQL text joined with a value: " + (at(i - 2) ? at(i - 2)->text : "") + " +");
    if (is(i - 1, Token::Punct, "<<") || (is(i - 1, Token::Punct, "(") && is(i - 2, Token::Word) &&
                                          (toks[i - 2].text.ends_with("append") || toks[i - 2].text == "push_back")))
      report(line, "SQL text streamed or appended");
    const bool formatted = is(i - 1, Token::Punct, "(") && is(i - 2, Token::Word) &&
                           (toks[i - 2].text.ends_with("format") || toks[i - 2].text.ends_with("printf") ||
                            toks[i - 2].text.ends_with("StrCat"));
    if (formatted && !builder) report(line, "SQL text built by " + toks[i - 2].text);
    if (is(i - 1, Token::Punct, "+=") && !builder) report(line, "SQL text added to with +=");
    i = end - 1;
  }
  if (builder) {
    for (long i = 0; i + 1 < static_cast<long>(toks.size()); ++i) {
      if (!is(i, Token::Word) || !is(i + 1, Token::Punct, "(")) continue;
      if (std::find(kFragmentFunctions.begin(), kFragmentFunctions.end(), toks[i].text) == kFragmentFunctions.end())
        continue;
      if (is(i + 2, Token::Word, "std::string_view")) continue;  // the definition
      for (long k = i + 2; !is(k, Token::Punct, ")"); ++k) {
        if (!at(k)) break;
        if (!is(k, Token::Literal) && !is(k, Token::Punct, ","))
          report(toks[k].line, toks[i].text + " called with a non-literal argument: " + toks[k].text);
      }
    }
  }
  return problems;
}

TEST(SQLTexts, EverySQLTextInTheSourceTreeIsAConstant) {
  const fs::path root = fs::path(LOREWELL_SOURCE_DIR);
  std::vector<std::string> problems;
  int files = 0, seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string rel = fs::relative(entry.path(), root).string();
    std::ifstream in(entry.path());
    std::string src((std::istreambuf_iterator<char>(in)), {});
    bool builder = std::find(kBuilders.begin(), kBuilders.end(), rel) != kBuilders.end();
    for (auto& p : check(rel, src, builder, &seen)) problems.push_back(std::move(p));
    ++files;
  }
  EXPECT_GT(files, 50);
  // The repository's statements are all seen (the check would pass vacuously otherwise).
  EXPECT_GT(seen, 50) << "SQL literals found";
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
}

TEST(SQLTexts, TheCheckSeesTheWaysAValueGetsIn) {
  struct Case {
    std::string code;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"c(auto r = tx.Exec(ctx, "SELECT 1 FROM t WHERE id = $1", {Param::Text(id)});)c", true},
      {R"c(auto r = tx.Exec(ctx, std::string(kColumns) + " WHERE s.key = $1", {k});)c", true},
      {R"c(const char* k = "SELECT a " "FROM t " "WHERE b = $1";)c", true},
      {"auto q = R\"(\nSELECT a\nFROM t WHERE id = $1)\";", true},
      {R"c(auto msg = "select the first page: " + name;)c", true},  // not SQL
      {R"c(auto r = tx.Exec(ctx, "SELECT * FROM t WHERE id = '" + id + "'");)c", false},
      {R"c(auto r = tx.Exec(ctx, tableName + " WHERE id = $1");)c", false},
      {R"c(auto r = tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE id = $1", table));)c", false},
      {R"c(std::string q = "UPDATE t SET a = 1 WHERE b = $1"; q += suffix;)c", true},
      {R"c(std::string q; q += "UPDATE t SET a = 1 WHERE b = $1";)c", false},
      {R"c(sql.append("SELECT a FROM t WHERE b = ");)c", false},
      {R"c(out << "INSERT INTO t (a) VALUES ($1)";)c", false},
      {R"c(auto r = c.Exec(ctx, "SELECT pg_advisory_lock($1)", key);)c", true},
      {R"c(// "SELECT " + value in a comment is no code
         int x = 1;)c",
       true},
  };
  for (const auto& c : cases) {
    auto problems = check("sample.cpp", c.code, false);
    EXPECT_EQ(problems.empty(), c.ok) << c.code << "\n" << (problems.empty() ? "" : problems[0]);
  }
  // In a builder, fragment functions take literals only.
  EXPECT_TRUE(check("b.cpp", R"c(auto s = chunkVisibleSQL("gc", "$3", "$4");)c", true).empty());
  EXPECT_FALSE(check("b.cpp", R"c(auto s = chunkVisibleSQL(alias, "$3", "$4");)c", true).empty());
}

}  // namespace
}  // namespace lorewell::testing
