/*
 * Generates storage-format pages from a seeded random engine. BuildCorpus asks one generator for
 * page after page until the bodies are large enough; a page opens with prose and then strings
 * together headings and randomly chosen blocks. Each block function returns a complete, closed
 * fragment, so fragments can be joined in any order. They all draw from the same engine, so
 * adding, removing or reordering a single draw changes everything generated after it. The same
 * build and seed give the same corpus, which keeps runs comparable.
 */
#include "corpus.h"

#include <random>
#include <string_view>

namespace lorewell::bench {

namespace {

constexpr std::string_view kRuWords[] = {
    "система",      "платёж",     "клиент",   "договор",       "счёт",     "перевод", "лимит",   "операция",
    "банк",         "документ",   "проверка", "данные",        "запрос",   "ответ",   "процесс", "сотрудник",
    "настройка",    "интеграция", "сервис",   "карта",         "комиссия", "валюта",  "отчёт",   "правило",
    "согласование", "регламент",  "заявка",   "подразделение", "выписка",  "кредит",  "депозит", "риск"};
constexpr std::string_view kEnWords[] = {"service", "request", "timeout", "gateway", "account", "payment",
                                         "schema",  "deploy",  "cluster", "queue",   "retry",   "token",
                                         "client",  "server",  "config",  "release", "latency", "backup",
                                         "index",   "policy",  "audit",   "ledger",  "balance", "report"};
// Entries are drawn with equal odds, so repeating one raises its share: the comma, listed twice
// among eight, comes up twice as often as the colon.
constexpr std::string_view kPunct[] = {",", ",", "", "", "", "", ":", " —"};

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // Gives an index from 0 to n - 1. n must be at least 1, because n - 1 wraps around for 0. The
  // standard leaves the distribution's algorithm open, so another standard library may give other
  // values for the same seed.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // pick(100) yields 0 to 99, so chance(15) is true for the 15 values 0 to 14. It uses up a draw
  // whatever the outcome.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string sentence(bool russian) {
    std::string s;
    // 6 to 19 words.
    size_t n = 6 + pick(14);
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      // The language is chosen word by word: a Russian sentence has about 15% English words, an
      // English one about 5% Russian.
      bool ru = russian ? !chance(15) : chance(5);
      std::string_view w = ru ? kRuWords[pick(std::size(kRuWords))] : kEnWords[pick(std::size(kEnWords))];
      if (i == 0 && !ru) {
        // The arithmetic works for the ASCII words only, turning "service" into "Service". A
        // Russian letter takes two bytes in UTF-8, so w[0] would be half a letter; those words
        // stay in lower case.
        s += static_cast<char>(w[0] - 'a' + 'A');
        s += w.substr(1);
      } else {
        s += w;
      }
      // The number is attached to the word without a space, as in "timeout4821".
      if (chance(10)) s += std::to_string(pick(10000));
      if (i + 1 < n) s += kPunct[pick(std::size(kPunct))];
    }
    s += chance(90) ? "." : "?";
    return s;
  }

  std::string paragraph(bool russian) {
    std::string p;
    size_t n = 1 + pick(5);
    for (size_t i = 0; i < n; ++i) {
      if (i) p += ' ';
      if (chance(15)) {
        p += "<strong>" + sentence(russian) + "</strong>";
      } else if (chance(10)) {
        // Reached only when the 15% draw above failed, so about 8.5% of sentences get a link. Its
        // target has the form of a Russian page title from page(), with a number from 0 to 499; a
        // page of that title need not exist.
        p += R"(<ac:link><ri:page ri:content-title="Регламент )" + std::to_string(pick(500)) +
             R"(" /><ac:plain-text-link-body><![CDATA[см. регламент]]></ac:plain-text-link-body></ac:link> )" +
             sentence(russian);
      } else {
        p += sentence(russian);
      }
    }
    return "<p>" + p + "</p>";
  }

  std::string list(bool russian) {
    std::string l = chance(50) ? "<ul>" : "<ol>";
    size_t n = 2 + pick(6);
    for (size_t i = 0; i < n; ++i) l += "<li>" + sentence(russian) + "</li>";
    // The second character of the opening tag, 'u' or 'o', tells which closing tag belongs to it.
    return l + (l[1] == 'u' ? "</ul>" : "</ol>");
  }

  std::string table(bool russian) {
    // 2 to 5 columns and 2 to 26 body rows, with the header row on top of that.
    size_t cols = 2 + pick(4), rows = 2 + pick(25);
    std::string t = "<table><colgroup><col /></colgroup><tbody><tr>";
    for (size_t c = 0; c < cols; ++c)
      t += "<th><p>" +
           std::string(russian ? kRuWords[pick(std::size(kRuWords))] : kEnWords[pick(std::size(kEnWords))]) +
           "</p></th>";
    t += "</tr>";
    for (size_t r = 0; r < rows; ++r) {
      t += "<tr>";
      for (size_t c = 0; c < cols; ++c) {
        if (chance(30))
          t += "<td><p>" + sentence(russian) + "</p></td>";
        else
          t += "<td>" + std::to_string(pick(100000)) + "</td>";
      }
      t += "</tr>";
    }
    return t + "</tbody></table>";
  }

  std::string code() {
    // These lines hold raw <, & and quotes, which is valid because the body is placed in a CDATA
    // section. A line added here must not contain the sequence that closes CDATA, or the page
    // would break off in the middle of the macro.
    static constexpr std::string_view kLines[] = {
        "func handle(w http.ResponseWriter, r *http.Request) {",
        "  if r.Method != \"POST\" && len(body) > 0 {",
        "    return fmt.Errorf(\"limit %d < %d\", a, b)",
        "  }",
        "SELECT account_id, sum(amount) FROM payments WHERE status = 'done' GROUP BY 1;",
        "  <bean id=\"gateway\" class=\"ru.bank.Gateway\"/>",
        "for (const auto& item : items) total += item.value;",
        "",
        "# комментарий: лимит по карте",
        "curl -H 'Authorization: Bearer $TOKEN' https://api.internal/v1/accounts?limit=100",
    };
    static constexpr std::string_view kLangs[] = {"go", "sql", "xml", "cpp", "bash", "java"};
    std::string body;
    size_t n = 4 + pick(40);
    for (size_t i = 0; i < n; ++i) body += std::string(kLines[pick(std::size(kLines))]) + "\n";
    return R"(<ac:structured-macro ac:name="code" ac:schema-version="1"><ac:parameter ac:name="language">)" +
           std::string(kLangs[pick(std::size(kLangs))]) +
           R"(</ac:parameter><ac:parameter ac:name="linenumbers">true</ac:parameter><ac:plain-text-body><![CDATA[)" +
           body + "]]></ac:plain-text-body></ac:structured-macro>";
  }

  std::string mermaid() {
    std::string body = "graph TD\n";
    size_t n = 3 + pick(12);
    // Builds a chain. With n = 3 the edges are N0 to N1, N1 to N2 and N2 to N3; a node gets its
    // label where it is the source, so N3 has none.
    for (size_t i = 0; i < n; ++i)
      body += "  N" + std::to_string(i) + "[" + std::string(kRuWords[pick(std::size(kRuWords))]) + "] --> N" +
              std::to_string(i + 1) + "\n";
    // Half of the diagrams use a dedicated macro and the other half a code macro whose language is
    // Mermaid, so a reader of the pages has to recognise both forms.
    if (chance(50))
      return R"(<ac:structured-macro ac:name="mermaid-cloud"><ac:plain-text-body><![CDATA[)" + body +
             "]]></ac:plain-text-body></ac:structured-macro>";
    return R"(<ac:structured-macro ac:name="code"><ac:parameter ac:name="language">Mermaid</ac:parameter>)"
           "<ac:plain-text-body><![CDATA[" +
           body + "]]></ac:plain-text-body></ac:structured-macro>";
  }

  std::string macro(bool russian) {
    static constexpr std::string_view kAdmonitions[] = {"info", "tip", "note", "warning"};
    // The four kinds are equally likely. Only the admonition and the expand section carry a body;
    // the status and contents macros have parameters alone.
    switch (pick(4)) {
      case 0:
        return R"(<ac:structured-macro ac:name=")" + std::string(kAdmonitions[pick(4)]) +
               R"("><ac:parameter ac:name="title">)" + sentence(russian) + "</ac:parameter><ac:rich-text-body>" +
               paragraph(russian) + "</ac:rich-text-body></ac:structured-macro>";
      case 1:
        return R"(<ac:structured-macro ac:name="status"><ac:parameter ac:name="colour">Green</ac:parameter>)"
               R"(<ac:parameter ac:name="title">Утверждено</ac:parameter></ac:structured-macro>)";
      case 2:
        return R"(<ac:structured-macro ac:name="expand"><ac:parameter ac:name="title">Подробнее</ac:parameter>)"
               "<ac:rich-text-body>" +
               paragraph(russian) + list(russian) + "</ac:rich-text-body></ac:structured-macro>";
      default:
        return R"(<ac:structured-macro ac:name="toc"><ac:parameter ac:name="maxLevel">3</ac:parameter></ac:structured-macro>)";
    }
  }

  CorpusPage page(size_t index) {
    // Drawn once and passed to the prose, list, table and macro functions, so a page keeps one
    // main language. Code and Mermaid blocks ignore it.
    bool russian = chance(70);
    CorpusPage p;
    p.title = (russian ? "Регламент " : "Runbook ") + std::to_string(index);
    std::string& b = p.body;
    if (chance(40)) b += macro(russian);
    b += paragraph(russian);
    size_t headings = 2 + pick(8);
    for (size_t h = 0; h < headings; ++h) {
      // Each level from 1 to 3 is drawn independently, so a page may jump from h1 to h3 or start
      // at h3.
      int level = 1 + static_cast<int>(pick(3));
      b += "<h" + std::to_string(level) + ">" + sentence(russian) + "</h" + std::to_string(level) + ">";
      size_t blocks = 1 + pick(6);
      for (size_t k = 0; k < blocks; ++k) {
        // One draw decides the block, and each limit is the running total of the shares: 45%
        // paragraphs, 15% lists, 12% tables, 12% code, 6% Mermaid and 10% macros. A draw of 71
        // gives a table, 72 gives code.
        size_t kind = pick(100);
        if (kind < 45)
          b += paragraph(russian);
        else if (kind < 60)
          b += list(russian);
        else if (kind < 72)
          b += table(russian);
        else if (kind < 84)
          b += code();
        else if (kind < 90)
          b += mermaid();
        else
          b += macro(russian);
      }
    }
    return p;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace

std::vector<CorpusPage> BuildCorpus(size_t min_bytes, unsigned seed) {
  Gen gen(seed);
  std::vector<CorpusPage> pages;
  size_t total = 0;
  // Pages are added whole, so the total usually passes min_bytes by part of a page. The loop ends
  // because each page has at least one paragraph; min_bytes of 0 gives no pages.
  while (total < min_bytes) {
    pages.push_back(gen.page(pages.size() + 1));
    total += pages.back().body.size();
  }
  return pages;
}

}  // namespace lorewell::bench
