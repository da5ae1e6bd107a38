#pragma once
// A loopback stand-in for the Confluence REST API as the live page source uses it:
//
//   GET <context>/rest/api/content?spaceKey=K&expand=…&limit=100[&start=N]   space listing
//   GET <context>/rest/api/content/search?cql=Q&expand=…&limit=100[&start=N] CQL search
//   GET <context>/rest/api/content/<id>?expand=…                             one page's restrictions
//   GET <context>/rest/api/content/<id>/child/attachment?expand=version,metadata&limit=100[&start=N]
//   GET <context>/download/attachments/<id>/<file name>?version=N&api=v2      an attachment's bytes
//
// Pages are served with storage bodies, version numbers and times, ancestors and read
// restrictions, a few per result page with "next" links (relative by default, absolute on
// request). The CQL search understands the conditions the indexer sends and a few common
// ones: space, type, id, ancestor, lastmodified, label, title ~, joined with and/or and
// parentheses. Every request is checked (bearer token or Basic credentials, Accept header, the literal expansion
// lists, limit=100); a request that fails a check is answered 400/401 and the reason is kept
// in Problems(), so a test can assert that nothing unexpected was sent.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace lorewell::testing {

struct FakeConfluenceAttachment {
  std::string id;  // "att…"
  std::string title;
  std::string mediaType;
  int64_t version = 1;
  std::string data;
};

struct FakeConfluencePage {
  std::string id;
  std::string space;
  std::string title;
  std::string body;  // storage-format XHTML
  int64_t version = 1;
  std::string when;                    // version time (RFC 3339); empty leaves "when" out
  std::string webui;                   // empty: "/spaces/<space>/pages/<id>"
  std::vector<std::string> ancestors;  // from the top of the tree to the direct parent
  std::vector<std::string> users;      // read restriction: user names as Confluence has them
  std::vector<std::string> groups;     // read restriction: group names
  std::vector<std::string> labels;
  bool listed = true;  // false: reachable only by id (e.g. a parent elsewhere)
  std::vector<FakeConfluenceAttachment> attachments;
};

struct FakeConfluenceRequest {
  std::string path;                           // decoded path, context path included
  std::string target;                         // path and query exactly as sent
  std::map<std::string, std::string> params;  // decoded query parameters
  std::string authorization;
  std::string accept;
};

class FakeConfluence {
 public:
  // `contextPath` such as "/wiki" is where the API lives below the host.
  explicit FakeConfluence(std::string token = "confluence-test-token", std::string contextPath = "");
  ~FakeConfluence();

  // Pages in listing order. Add them before or after Start().
  void AddPage(FakeConfluencePage page);
  // Replaces the page with the same id in place (its listing position stays); false if none.
  bool UpdatePage(FakeConfluencePage page);
  // Takes the page out of every listing and lookup; false if there was none.
  bool RemovePage(const std::string& id);
  // Expect Basic authentication of this user with the token (Confluence Cloud) instead of
  // the bearer token.
  void SetBasicUser(std::string user);
  // Results per listing response (default 2, so that listings page).
  void SetPageSize(int n);
  // Absolute "next" links (http://127.0.0.1:port/…) instead of relative ones.
  void SetAbsoluteNext(bool absolute);
  // "next" links start with this text in place of the fake's own origin (e.g. another
  // server's Origin(), to point a listing elsewhere); empty goes back to the fake's own.
  void SetNextLinkPrefix(std::string prefix);
  // The n-th listing or search request (1-based, counted from now on) gets this answer, with
  // a Retry-After header when `retryAfter` is not empty.
  void FailListingRequest(int n, int status, std::string body, std::string retryAfter = "");
  // Right after answering the n-th listing or search request (1-based, counted from now on),
  // the page leaves the wiki, as a page deleted while a listing is read.
  void RemovePageAfterListingRequest(int n, std::string id);
  // The n-th listing or search request (counted from now on) is answered without its "next"
  // link, as a listing that ends early without an error.
  void EndListingAtRequest(int n);
  // Restriction requests for this id get this answer.
  void FailContent(const std::string& id, int status, std::string body);
  // Every answer waits this long first.
  void SetDelay(std::chrono::milliseconds delay);

  void Start();
  void Stop();
  // Base URL including the context path, e.g. http://127.0.0.1:40123/wiki
  std::string URL() const;
  // Scheme, host and port only.
  std::string Origin() const;
  const std::string& token() const { return token_; }
  // The HTTP server underneath, for programs that serve the fake outside the tests and tune
  // how it answers (for example the benchmark's stand-in). Change it before Start().
  httplib::Server& server() { return server_.server(); }

  std::vector<FakeConfluenceRequest> Requests() const;
  std::vector<std::string> Problems() const;
  // The cql parameter of every search request, in order.
  std::vector<std::string> CQLQueries() const;
  // How often the restrictions of `id` were requested on their own.
  int ContentFetches(const std::string& id) const;
  // How many pages were asked for by id (GET …/content/<id>?expand=space).
  int LookUps() const;
  // How many attachment bytes were asked for (GET …/download/attachments/…).
  int Downloads() const;
  void ClearRequests();

 private:
  struct Answer {
    int status;
    std::string body;
    std::string retryAfter;
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  // The attachment listing of a page and the download of one of its files; mu_ not held.
  void listAttachments(const httplib::Request& req, httplib::Response& res, const std::string& id);
  void download(const httplib::Request& req, httplib::Response& res, const std::string& rest);
  bool checkCommon(const httplib::Request& req, httplib::Response& res);
  // One result page of `pages`; `last` leaves the "next" link out.
  void list(const httplib::Request& req, httplib::Response& res, std::vector<const FakeConfluencePage*> pages,
            bool last);
  void problem(httplib::Response& res, int status, std::string text);

  std::string token_;
  std::string basicUser_;
  std::string contextPath_;
  LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<FakeConfluencePage> pages_;
  int pageSize_ = 2;
  bool absoluteNext_ = false;
  std::string nextPrefix_;
  int listings_ = 0;
  std::map<int, Answer> listingFailures_;
  std::multimap<int, std::string> removals_;  // listing request → page removed after it
  std::set<int> endings_;                     // listing requests answered without "next"
  int lookUps_ = 0;
  int downloads_ = 0;
  std::map<std::string, Answer> contentFailures_;
  std::chrono::milliseconds delay_{0};
  std::vector<FakeConfluenceRequest> requests_;
  std::vector<std::string> problems_;
  std::map<std::string, int> contentFetches_;
  std::atomic<bool> stopping_{false};
};

}  // namespace lorewell::testing
