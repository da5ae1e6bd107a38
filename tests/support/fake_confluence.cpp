/*
 * Serves a list of pages held in memory over HTTP in the manner of Confluence's REST API, so that
 * tests can run a client against it. Each GET is recorded, held back for the set delay and then
 * routed by its path to a listing or search, an attachment list, a single item or a file download.
 * A search's CQL text is cut into tokens and parsed into a predicate, which picks the pages to
 * list. Requests the fake doesn't expect are refused and noted as problems for the test to read.
 * The test and the server's threads share the pages, counters and scripted failures, which mu_
 * guards.
 */
#include "support/fake_confluence.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/strings.h"
#include "base/time.h"

namespace lorewell::testing {

namespace {

using nlohmann::json;

// The expand values are compared as whole texts, so a client that reorders or drops a field is
// refused. This one also decides in list() that items carry their bodies.
constexpr std::string_view kListExpand =
    "body.storage,version,ancestors,restrictions.read.restrictions.user,restrictions.read.restrictions.group";
// The restriction refresh lists the same items without their bodies.
constexpr std::string_view kListWithoutBodiesExpand =
    "version,ancestors,restrictions.read.restrictions.user,restrictions.read.restrictions.group";
// Asked for on a single item, where it selects the restrictions answer rather than the look-up of
// the item's space.
constexpr std::string_view kRestrictionsExpand =
    "restrictions.read.restrictions.user,restrictions.read.restrictions.group";

// ---- a small CQL evaluator ----

struct cqlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Predicate = std::function<bool(const FakeConfluencePage&)>;

// For a String, text holds the content without its quotes and escapes, so later steps can't
// confuse a quoted "and" with the keyword; only kind tells them apart.
struct Token {
  enum Kind { Word, String, Op, Open, Close, End } kind;
  std::string text;
};

// Splits a query in one pass, with no need for spaces around operators: lastmodified>="2024-01-02"
// gives a Word, an Op and a String. Throws cqlError when a quote is left open.
std::vector<Token> tokenize(std::string_view q) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (base::IsASCIISpace(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Token::Open : Token::Close, std::string(1, c)});
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string s;
      ++i;
      while (i < q.size() && q[i] != c) {
        // A backslash is dropped and the character after it taken as it is, so an escaped quote
        // doesn't end the string.
        if (q[i] == '\\' && i + 1 < q.size()) ++i;
        s += q[i++];
      }
      if (i >= q.size()) throw cqlError("unterminated string");
      ++i;
      out.push_back({Token::String, s});
    } else if (std::string_view("=!<>~").find(c) != std::string_view::npos) {
      std::string op(1, c);
      // Two-character operators are taken whole, or ">=" would come out as ">" followed by a stray
      // "=".
      if (i + 1 < q.size() && (q[i + 1] == '=' || q[i + 1] == '~')) op += q[++i];
      ++i;
      out.push_back({Token::Op, op});
    } else {
      std::string w;
      // The first character has already failed each earlier test, so this loop takes at least one
      // and the outer loop moves on.
      while (i < q.size() && !base::IsASCIISpace(q[i]) &&
             std::string_view("()=!<>~\"'").find(q[i]) == std::string_view::npos)
        w += q[i++];
      out.push_back({Token::Word, w});
    }
  }
  // The End token lets Parse() tell a finished query from one with text left over.
  out.push_back({Token::End, ""});
  return out;
}

// A bare date means midnight: "2024-01-02" has 10 characters and becomes "2024-01-02 00:00", then
// "2024-01-02 00:00:00Z". The Z makes the time UTC, whatever the machine's time zone.
std::optional<base::Time> cqlTime(const std::string& v) {
  std::string text = v;
  if (text.size() == 10) text += " 00:00";
  auto t = base::ParseRFC3339(text + ":00Z");
  if (!t) return std::nullopt;
  return *t;
}

// A recursive descent parser with one method for each level of binding: orExpr calls andExpr,
// which calls unary, which calls condition. The predicates hold copies of what they need and
// nothing of the parser, so the result can outlive it, as it does in handle().
class Parser {
 public:
  explicit Parser(std::string_view q) : toks_(tokenize(q)) {}

  Predicate Parse() {
    Predicate p = orExpr();
    // Without this check a query such as "type = page space = X" would be cut short silently after
    // its first condition.
    if (peek().kind != Token::End) throw cqlError("unexpected " + peek().text);
    return p;
  }

 private:
  const Token& peek() const { return toks_[pos_]; }
  Token next() { return toks_[pos_++]; }
  // Steps past the word only when it matches, in upper or lower case, so a caller can try one
  // keyword and go on with the same token.
  bool keyword(const char* kw) {
    if (peek().kind == Token::Word && base::ToLowerASCII(peek().text) == kw) {
      ++pos_;
      return true;
    }
    return false;
  }

  Predicate orExpr() {
    Predicate left = andExpr();
    while (keyword("or")) {
      Predicate right = andExpr();
      // The operands are copied into the lambda before left is assigned. Captured by reference,
      // left would end up calling itself. A chain "a or b or c" becomes (a or b) or c.
      left = [l = left, r = right](const FakeConfluencePage& p) { return l(p) || r(p); };
    }
    return left;
  }
  Predicate andExpr() {
    Predicate left = unary();
    // Since orExpr gets its operands from here, "a or b and c" is read as a or (b and c).
    while (keyword("and")) {
      Predicate right = unary();
      left = [l = left, r = right](const FakeConfluencePage& p) { return l(p) && r(p); };
    }
    return left;
  }
  Predicate unary() {
    if (keyword("not")) {
      // Calls itself rather than orExpr, so "not" covers only the next term: "not a and b" is (not
      // a) and b, and "not not a" works too.
      Predicate inner = unary();
      return [inner](const FakeConfluencePage& p) { return !inner(p); };
    }
    if (peek().kind == Token::Open) {
      ++pos_;
      // Parentheses start again at the loosest level, which lets an "or" inside them be an operand
      // of "and" or "not".
      Predicate inner = orExpr();
      if (next().kind != Token::Close) throw cqlError("missing )");
      return inner;
    }
    return condition();
  }
  Predicate condition() {
    Token field = next();
    Token op = next();
    Token value = next();
    if (field.kind != Token::Word || op.kind != Token::Op || (value.kind != Token::Word && value.kind != Token::String))
      throw cqlError("bad condition near " + field.text);
    std::string f = base::ToLowerASCII(field.text), o = op.text, v = value.text;
    // Takes the outcome of a field's equality test and turns it round for "!=", so the fields
    // below needn't handle the two operators themselves.
    auto eq = [o](bool same) {
      if (o == "=") return same;
      if (o == "!=") return !same;
      throw cqlError("operator " + o + " not supported here");
    };
    if (f == "space") return [=](const FakeConfluencePage& p) { return eq(p.space == v); };
    // The page isn't looked at, because each item served here is a page: "type = page" matches
    // them all and "type = blogpost" none.
    if (f == "type") return [=](const FakeConfluencePage&) { return eq(v == "page"); };
    if (f == "id") return [=](const FakeConfluencePage& p) { return eq(p.id == v); };
    // Matches an id anywhere in the page's ancestor list, so pages further down count as well as
    // direct children, as long as the test lists the whole chain.
    if (f == "ancestor")
      return [=](const FakeConfluencePage& p) {
        return eq(std::find(p.ancestors.begin(), p.ancestors.end(), v) != p.ancestors.end());
      };
    if (f == "label")
      return [=](const FakeConfluencePage& p) {
        return eq(std::find(p.labels.begin(), p.labels.end(), v) != p.labels.end());
      };
    if (f == "title") {
      // "~" finds the value anywhere in the title and ignores ASCII case, whereas "=" below needs
      // the exact title.
      if (o == "~") {
        return [=](const FakeConfluencePage& p) {
          return base::ToLowerASCII(p.title).find(base::ToLowerASCII(v)) != std::string::npos;
        };
      }
      return [=](const FakeConfluencePage& p) { return eq(p.title == v); };
    }
    if (f == "lastmodified") {
      auto t = cqlTime(v);
      if (!t) throw cqlError("bad date " + v);
      // The date is parsed once, before the predicate is built, so a bad one is refused with the
      // query instead of being met page by page.
      return [=, t = *t](const FakeConfluencePage& p) {
        auto when =
            p.when.empty() ? std::optional<base::Time>() : std::optional<base::Time>(*base::ParseRFC3339(p.when));
        // A page without a time matches no comparison, not even "!=".
        if (!when) return false;
        if (o == ">=") return *when >= t;
        if (o == ">") return *when > t;
        if (o == "<=") return *when <= t;
        if (o == "<") return *when < t;
        return eq(*when == t);
      };
    }
    // A field the evaluator doesn't know is an error, which handle() turns into a 400, so a test
    // can't pass on a condition that was quietly ignored.
    throw cqlError("unknown field " + field.text);
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
};

// Both lists are present even for a page open to everyone; they are then empty with size 0.
json restrictionsJSON(const FakeConfluencePage& p) {
  json users = json::array(), groups = json::array();
  for (const auto& u : p.users) users.push_back({{"type", "known"}, {"username", u}, {"displayName", u}});
  for (const auto& g : p.groups) groups.push_back({{"type", "group"}, {"name", g}});
  return {{"read",
           {{"operation", "read"},
            {"restrictions",
             {{"user", {{"results", users}, {"size", users.size()}}},
              {"group", {{"results", groups}, {"size", groups.size()}}}}}}}};
}

json itemJSON(const FakeConfluencePage& p, bool withBody) {
  json ancestors = json::array();
  for (const auto& a : p.ancestors) ancestors.push_back({{"id", a}, {"type", "page"}});
  json version = {{"number", p.version}};
  // The field is left out, not sent empty, so a test can see how a client copes with a missing
  // time.
  if (!p.when.empty()) version["when"] = p.when;
  // The default link leaves out the context path: space X and id 7 give "/spaces/X/pages/7". A
  // page's own webui replaces it whole.
  std::string webui = p.webui.empty() ? "/spaces/" + p.space + "/pages/" + p.id : p.webui;
  json item = {{"id", p.id},
               {"type", "page"},
               {"status", "current"},
               {"title", p.title},
               {"restrictions", restrictionsJSON(p)},
               {"ancestors", ancestors},
               {"version", version},
               {"_links", {{"webui", webui}, {"self", "/rest/api/content/" + p.id}}}};
  if (withBody) item["body"] = {{"storage", {{"value", p.body}, {"representation", "storage"}}}};
  return item;
}

}  // namespace

FakeConfluence::FakeConfluence(std::string token, std::string contextPath)
    : token_(std::move(token)), contextPath_(std::move(contextPath)) {
  // Lets one connection carry up to 1000 requests before the server closes it.
  server_.server().set_keep_alive_max_count(1000);
  server_.server().set_tcp_nodelay(true);  // no Nagle delay between header and body writes
  // One handler takes each GET path, so routing and the 404 for unknown paths are in handle(),
  // where the request is recorded first.
  server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

// The handler captures this, so the server has to be stopped before the members are destroyed.
FakeConfluence::~FakeConfluence() { Stop(); }

void FakeConfluence::AddPage(FakeConfluencePage page) {
  std::lock_guard lock(mu_);
  pages_.push_back(std::move(page));
}

// Replaces the page in its place, which keeps its position in later listings. An unknown id
// changes nothing and returns false; the page isn't added.
bool FakeConfluence::UpdatePage(FakeConfluencePage page) {
  std::lock_guard lock(mu_);
  for (auto& p : pages_) {
    if (p.id == page.id) {
      p = std::move(page);
      return true;
    }
  }
  return false;
}

bool FakeConfluence::RemovePage(const std::string& id) {
  std::lock_guard lock(mu_);
  return std::erase_if(pages_, [&](const FakeConfluencePage& p) { return p.id == id; }) > 0;
}

// A user that isn't empty switches the expected credentials to Basic with the token as password;
// an empty one goes back to Bearer.
void FakeConfluence::SetBasicUser(std::string user) {
  std::lock_guard lock(mu_);
  basicUser_ = std::move(user);
}

void FakeConfluence::SetPageSize(int n) {
  std::lock_guard lock(mu_);
  // A size of 0 would make each next link point to its own start, and a client would follow it for
  // ever.
  pageSize_ = std::max(1, n);
}

void FakeConfluence::SetAbsoluteNext(bool absolute) {
  std::lock_guard lock(mu_);
  absoluteNext_ = absolute;
}

void FakeConfluence::SetNextLinkPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  nextPrefix_ = std::move(prefix);
}

// Counts from now, with n = 1 for the next listing: after 3 listings the key is 4, and handle()
// raises the counter to 4 before it looks. Setting the same number again replaces the earlier
// answer.
void FakeConfluence::FailListingRequest(int n, int status, std::string body, std::string retryAfter) {
  std::lock_guard lock(mu_);
  listingFailures_[listings_ + n] = {status, std::move(body), std::move(retryAfter)};
}

void FakeConfluence::RemovePageAfterListingRequest(int n, std::string id) {
  std::lock_guard lock(mu_);
  // Several pages can be set to go after the same request, since an emplace here keeps the earlier
  // entries.
  removals_.emplace(listings_ + n, std::move(id));
}

// The chosen listing gets no next link even when more pages match, so it looks like the last one.
void FakeConfluence::EndListingAtRequest(int n) {
  std::lock_guard lock(mu_);
  endings_.insert(listings_ + n);
}

// Applies to requests for the item's restrictions, each time and not just once. The look-up of its
// space still works.
void FakeConfluence::FailContent(const std::string& id, int status, std::string body) {
  std::lock_guard lock(mu_);
  contentFailures_[id] = {status, std::move(body), ""};
}

void FakeConfluence::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeConfluence::Start() {
  // Cleared before the server starts; left true from an earlier Stop(), it would make requests
  // skip their delay.
  stopping_ = false;
  server_.Start();
}

void FakeConfluence::Stop() {
  // Set first, so a request still waiting out its delay gives up within about 5 ms and doesn't
  // hold up the server's stop.
  stopping_ = true;
  server_.Stop();
}

std::string FakeConfluence::Origin() const { return server_.URL(); }
std::string FakeConfluence::URL() const { return server_.URL() + contextPath_; }

// Returns a copy made under the lock, because the server's threads may add requests while the test
// reads.
std::vector<FakeConfluenceRequest> FakeConfluence::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeConfluence::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

// Next links repeat the query, so a search read in three parts appears three times. Refused
// searches are included.
std::vector<std::string> FakeConfluence::CQLQueries() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_)
    if (auto it = r.params.find("cql"); it != r.params.end()) out.push_back(it->second);
  return out;
}

int FakeConfluence::LookUps() const {
  std::lock_guard lock(mu_);
  return lookUps_;
}

int FakeConfluence::Downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

int FakeConfluence::ContentFetches(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = contentFetches_.find(id);
  return it == contentFetches_.end() ? 0 : it->second;
}

// Resets only what was observed. The pages, the scripted failures and the listing counter stay, so
// numbers already set still point to the same requests.
void FakeConfluence::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  problems_.clear();
  contentFetches_.clear();
  lookUps_ = 0;
  downloads_ = 0;
}

// Notes the text for Problems() and sends it as the error answer. It takes mu_ itself, so it is
// called before a handler locks.
void FakeConfluence::problem(httplib::Response& res, int status, std::string text) {
  {
    std::lock_guard lock(mu_);
    problems_.push_back(text);
  }
  res.status = status;
  res.set_content(json{{"statusCode", status}, {"message", text}}.dump(), "application/json");
}

// On false the answer has already been written, and the caller just returns.
bool FakeConfluence::checkCommon(const httplib::Request& req, httplib::Response& res) {
  std::string expected = "Bearer " + token_;
  {
    std::lock_guard lock(mu_);
    // The helper returns the header's name and value as a pair; only the value is compared.
    if (!basicUser_.empty()) expected = httplib::make_basic_authentication_header(basicUser_, token_).second;
  }
  if (req.get_header_value("Authorization") != expected) {
    problem(res, 401, req.path + ": missing or wrong credentials");
    return false;
  }
  if (req.get_header_value("Accept") != "application/json") {
    problem(res, 400, req.path + ": Accept is not application/json");
    return false;
  }
  return true;
}

void FakeConfluence::handle(const httplib::Request& req, httplib::Response& res) {
  FakeConfluenceRequest rec;
  rec.path = req.path;
  rec.target = req.target;
  // A parameter given twice keeps its last value here; target still has the request as it was
  // sent.
  for (const auto& [k, v] : req.params) rec.params[k] = v;
  rec.authorization = req.get_header_value("Authorization");
  rec.accept = req.get_header_value("Accept");
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    delay = delay_;
  }
  // Waits in short steps and without the lock, so other requests go on and Stop() can cut the wait
  // short.
  for (auto until = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < until && !stopping_;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Like most servlet containers, treat runs of slashes as one.
  std::string path;
  // Adds a slash only if the last character kept isn't one: "/wiki//rest" becomes "/wiki/rest".
  // The recorded path keeps its double slashes.
  for (char c : req.path)
    if (c != '/' || path.empty() || path.back() != '/') path += c;
  const std::string api = contextPath_ + "/rest/api/content";
  const std::string downloads = contextPath_ + "/download/attachments/";
  // Comes before checkCommon because a download needs the credentials but not the JSON Accept
  // header; download() checks the former itself.
  if (path.starts_with(downloads)) return download(req, res, path.substr(downloads.size()));
  if (!path.starts_with(api)) return problem(res, 404, req.path + ": not an API path");
  if (!checkCommon(req, res)) return;
  std::string rest = path.substr(api.size());

  // Looks at the raw target as well as the decoded value, so a list whose commas were sent as %2C
  // is refused though it decodes to the same text.
  auto expandIs = [&](std::string_view want) {
    return req.get_param_value("expand") == want && req.target.find("expand=" + std::string(want)) != std::string::npos;
  };

  if (rest.empty() || rest == "/search") {
    bool search = rest == "/search";
    if (!expandIs(kListExpand) && !expandIs(kListWithoutBodiesExpand))
      return problem(res, 400, req.path + ": unexpected expand " + req.get_param_value("expand"));
    if (req.get_param_value("limit") != "100") return problem(res, 400, req.path + ": limit is not 100");
    std::optional<Answer> failure;
    {
      std::lock_guard lock(mu_);
      // Requests refused above don't use up a number, but scripted failures do, so a retry after a
      // failure counts as the next listing.
      ++listings_;
      // The answer is copied out so that it can be sent after the lock is released.
      if (auto it = listingFailures_.find(listings_); it != listingFailures_.end()) failure = it->second;
    }
    if (failure) {
      res.status = failure->status;
      if (!failure->retryAfter.empty()) res.set_header("Retry-After", failure->retryAfter);
      res.set_content(failure->body, "application/json");
      return;
    }
    Predicate match;
    if (search) {
      std::string cql = req.get_param_value("cql");
      if (cql.empty()) return problem(res, 400, "search without cql");
      try {
        match = Parser(cql).Parse();
      } catch (const cqlError& e) {
        return problem(res, 400, "cannot parse cql " + base::Quote(cql) + ": " + e.what());
      }
    } else {
      std::string key = req.get_param_value("spaceKey");
      if (key.empty()) return problem(res, 400, "listing without spaceKey");
      match = [key](const FakeConfluencePage& p) { return p.space == key; };
    }
    std::vector<const FakeConfluencePage*> hits;
    // Held to the end of the branch: hits points into pages_, and a page added or removed
    // meanwhile would leave those pointers dangling.
    std::lock_guard lock(mu_);
    // Pages with listed unset are left out here but can still be fetched by id.
    for (const auto& p : pages_)
      if (p.listed && match(p)) hits.push_back(&p);
    list(req, res, std::move(hits), endings_.contains(listings_));
    // Runs after the answer is built, so the page is still in it and later ones move up. With a,
    // b, c, d and a page size of 2, removing a after the first answer makes start=2 give d, and c
    // is missed.
    for (auto [it, end] = removals_.equal_range(listings_); it != end; ++it)
      std::erase_if(pages_, [&](const FakeConfluencePage& p) { return p.id == it->second; });
    return;
  }

  constexpr std::string_view kChildAttachments = "/child/attachment";
  // Cuts the id out between the leading slash and the suffix: "/42/child/attachment" has 20
  // characters, and 20 - 1 - 17 leaves the 2 of "42".
  if (rest.ends_with(kChildAttachments))
    return listAttachments(req, res, rest.substr(1, rest.size() - 1 - kChildAttachments.size()));

  // /<id>: one item, with the space it is in or with its read restrictions.
  std::string id = rest.substr(1);
  if (expandIs("space")) {
    std::lock_guard lock(mu_);
    ++lookUps_;
    for (const auto& p : pages_) {
      if (p.id == id) {
        res.set_content(json{{"id", p.id},
                             {"type", "page"},
                             {"status", "current"},
                             {"title", p.title},
                             {"space", {{"key", p.space}, {"name", p.space}}}}
                            .dump(),
                        "application/json");
        return;
      }
    }
    res.status = 404;
    res.set_content(json{{"statusCode", 404}, {"message", "No content found with id: " + id}}.dump(),
                    "application/json");
    return;
  }
  if (!expandIs(kRestrictionsExpand))
    return problem(res, 400, req.path + ": unexpected expand " + req.get_param_value("expand"));
  std::lock_guard lock(mu_);
  // Counted before the scripted failure is looked up, so failed attempts show in ContentFetches()
  // too.
  ++contentFetches_[id];
  if (auto it = contentFailures_.find(id); it != contentFailures_.end()) {
    res.status = it->second.status;
    res.set_content(it->second.body, "application/json");
    return;
  }
  for (const auto& p : pages_) {
    if (p.id == id) {
      res.set_content(
          json{{"id", p.id}, {"type", "page"}, {"title", p.title}, {"restrictions", restrictionsJSON(p)}}.dump(),
          "application/json");
      return;
    }
  }
  res.status = 404;
  res.set_content(json{{"statusCode", 404}, {"message", "No content found with id: " + id}}.dump(), "application/json");
}

// Called with mu_ held.
void FakeConfluence::list(const httplib::Request& req, httplib::Response& res,
                          std::vector<const FakeConfluencePage*> pages, bool last) {
  size_t start = 0;
  if (req.has_param("start")) start = std::stoul(req.get_param_value("start"));
  json results = json::array();
  const std::string expand = req.get_param_value("expand");
  const bool withBody = expand == kListExpand;
  // The size set by the test decides how much is sent, whatever limit the client asked for. A
  // start past the end gives an empty result.
  for (size_t i = start; i < pages.size() && i < start + pageSize_; ++i)
    results.push_back(itemJSON(*pages[i], withBody));
  json links = {{"base", server_.URL() + contextPath_}, {"context", contextPath_}};
  // With 5 hits and a page size of 2 the links lead to 2 and then 4; the third answer would lead
  // to 6, so it has none.
  size_t nextStart = start + pageSize_;
  if (nextStart < pages.size() && !last) {
    std::string next = "/rest/api/content" + std::string(req.has_param("cql") ? "/search" : "") + "?";
    if (req.has_param("cql")) next += "cql=" + base::QueryEscape(req.get_param_value("cql")) + "&";
    if (req.has_param("spaceKey")) next += "spaceKey=" + base::QueryEscape(req.get_param_value("spaceKey")) + "&";
    // The expand list is written with plain commas, so the link passes the raw check in handle()
    // when followed as it is.
    next += "expand=" + expand + "&limit=100&start=" + std::to_string(nextStart);
    // A prefix wins over the absolute setting. With neither, the link leaves out the context path,
    // and the client has to add it.
    if (!nextPrefix_.empty())
      links["next"] = nextPrefix_ + contextPath_ + next;
    else
      links["next"] = absoluteNext_ ? server_.URL() + contextPath_ + next : next;
  }
  res.set_content(
      json{{"results", results}, {"start", start}, {"limit", 100}, {"size", results.size()}, {"_links", links}}.dump(),
      "application/json");
}

// These requests aren't counted as listings, so failures and endings set by number don't touch
// them. The page size is shared with the listings.
void FakeConfluence::listAttachments(const httplib::Request& req, httplib::Response& res, const std::string& id) {
  if (req.get_param_value("expand") != "version,metadata")
    return problem(res, 400, req.path + ": unexpected expand " + req.get_param_value("expand"));
  if (req.get_param_value("limit") != "100") return problem(res, 400, req.path + ": limit is not 100");
  size_t start = req.has_param("start") ? std::stoul(req.get_param_value("start")) : 0;
  std::lock_guard lock(mu_);
  const FakeConfluencePage* page = nullptr;
  for (const auto& p : pages_)
    if (p.id == id) page = &p;
  if (!page) {
    res.status = 404;
    res.set_content(json{{"statusCode", 404}, {"message", "No content found with id: " + id}}.dump(),
                    "application/json");
    return;
  }
  json results = json::array();
  for (size_t i = start; i < page->attachments.size() && i < start + pageSize_; ++i) {
    const auto& a = page->attachments[i];
    // The download link names the current version, which download() insists on, so a link kept
    // from before an update stops working.
    results.push_back(json{
        {"id", a.id},
        {"type", "attachment"},
        {"status", "current"},
        {"title", a.title},
        {"version", {{"number", a.version}}},
        {"metadata", {{"mediaType", a.mediaType}}},
        {"extensions", {{"mediaType", a.mediaType}, {"fileSize", a.data.size()}}},
        {"_links",
         {{"download", "/download/attachments/" + page->id + "/" + base::PathEscape(a.title) +
                           "?version=" + std::to_string(a.version) + "&api=v2"}}}});
  }
  json links = {{"base", server_.URL() + contextPath_}, {"context", contextPath_}};
  // This link is relative whatever prefix or absolute setting is in force.
  if (start + pageSize_ < page->attachments.size())
    links["next"] = "/rest/api/content/" + id + "/child/attachment?expand=version,metadata&limit=100&start=" +
                    std::to_string(start + pageSize_);
  res.set_content(
      json{{"results", results}, {"start", start}, {"limit", 100}, {"size", results.size()}, {"_links", links}}.dump(),
      "application/json");
}

// Expects the id, a slash and the file name, as in "42/plan.png". The name arrives decoded from
// the server and is compared with the plain title.
void FakeConfluence::download(const httplib::Request& req, httplib::Response& res, const std::string& rest) {
  std::string expected = "Bearer " + token_;
  {
    std::lock_guard lock(mu_);
    if (!basicUser_.empty()) expected = httplib::make_basic_authentication_header(basicUser_, token_).second;
  }
  if (req.get_header_value("Authorization") != expected)
    return problem(res, 401, req.path + ": missing or wrong credentials");
  // Splits at the first slash only, so a title may itself contain slashes.
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return problem(res, 404, req.path + ": no file named");
  const std::string id = rest.substr(0, slash), name = rest.substr(slash + 1);
  std::lock_guard lock(mu_);
  // Counts each request that has the right credentials and names a file, even if it ends in a 404.
  ++downloads_;
  for (const auto& p : pages_) {
    if (p.id != id) continue;
    for (const auto& a : p.attachments) {
      if (a.title != name) continue;
      if (req.get_param_value("version") != std::to_string(a.version))
        break;  // a version the page no longer has
      res.set_content(a.data, a.mediaType.empty() ? "application/octet-stream" : a.mediaType.c_str());
      return;
    }
  }
  res.status = 404;
  res.set_content("not found", "text/plain");
}

}  // namespace lorewell::testing
