/*
 * Runs blocking HTTP requests on libcurl and turns their outcome into a response or a classified
 * error. A request borrows a pair of curl handles from the transport's pool, drives them in a loop
 * that also watches the context, and gives them back before the result is built. The curl
 * callbacks collect status, headers and body in a Transfer on the caller's stack and can abort the
 * transfer themselves. The escaping helpers at the end stand apart, except that URL redaction also
 * feeds the error texts.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/duration.h"
#include "base/strings.h"

namespace lorewell::base {

namespace {

// Only the address matters: it is a context key that no other code can produce by accident.
const char kResponseObserverKey = 0;

void globalInit() {
  // curl_global_init has to run before other curl calls, and call_once keeps transports built on
  // several threads from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How often a running transfer looks at its context.
constexpr int kPollMillis = 20;
// Idle connection slots kept per transport.
constexpr size_t kMaxIdleSlots = 16;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, so the result does not depend on the process locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Loopback addresses are never proxied, whatever the environment says.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  // The lower-case variable wins; the upper-case one is read only when the first is unset or
  // empty.
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? std::string(TrimSpace(env)) : std::string();
  // curl treats a star as "proxy nothing" only when it is the whole list, so nothing may be
  // appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// "scheme://host:port" of an absolute URL, or of `ref` resolved against `base`; empty when
// it cannot be read.
std::string originOf(const std::string& base, const std::string& ref = "") {
  // Setting a second URL on the same handle makes curl resolve it against the first, so a relative
  // reference takes over the scheme, host and port of the base.
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      (ref.empty() || curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK)) {
    // These start as null so that the curl_free calls below are harmless when a part could not be
    // read. The port is filled in from the scheme when the URL has none, so an http URL without a
    // port and one with port 80 compare equal.
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = ToLowerASCII(scheme) + "://" + ToLowerASCII(host) + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// State of one request, shared by Do and the two callbacks through a raw pointer. It lives in Do's
// frame, so it has to outlast the transfer.
struct Transfer {
  std::string body;
  HttpHeaders headers;
  std::optional<size_t> cap;
  bool too_large = false;
  int status = 0;             // of the last status line
  bool headers_done = false;  // the final (non-1xx) response's header block has ended
  // While redirects are followed: the URL that is answering and the origin every hop must
  // keep. A Location elsewhere ends the transfer before it is followed.
  bool following = false;
  std::string current, origin;
  bool cross_origin = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the cap: with a cap of 10 and 8 bytes
  // held, a chunk of 3 is refused and the 8 stay.
  if (t->cap && t->body.size() + len > *t->cap) {
    t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

size_t writeHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after a redirect or an interim 1xx)
    t->headers_done = false;
    t->status = 0;
    // Reads the digits after the first space, so "HTTP/1.1 302 Found" gives 302; a line without a
    // space leaves the status at 0.
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t->status = t->status * 10 + (line[i] - '0');
  } else if (line.empty()) {
    // An interim 1xx block also ends in an empty line but is not the answer, so it does not count.
    if (t->status >= 200) t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(TrimSpace(line.substr(0, colon))), value(TrimSpace(line.substr(colon + 1)));
    // curl delivers this header before it acts on it, which is what makes stopping here early
    // enough.
    if (t->following && t->status >= 300 && t->status < 400 && iequals(name, "Location")) {
      // Headers, tokens and bodies go to the origin the caller chose and nowhere else.
      if (originOf(t->current, value) != t->origin) {
        t->cross_origin = true;
        return 0;  // aborts the transfer
      }
      // Moves current on to the next hop, because a later relative Location has to be resolved
      // against the page that sent it: "c" sent from path /a/b means /a/c.
      CURLU* u = curl_url();
      char* next = nullptr;
      if (u && curl_url_set(u, CURLUPART_URL, t->current.c_str(), 0) == CURLUE_OK &&
          curl_url_set(u, CURLUPART_URL, value.c_str(), 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_URL, &next, 0) == CURLUE_OK)
        t->current = next;
      curl_free(next);
      curl_url_cleanup(u);
    }
    t->headers.emplace_back(std::move(name), std::move(value));
  }
  return len;
}

}  // namespace

// ---- transport ----

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Do has already detached the easy handle from the multi handle by the time a used slot gets
  // here, so both can be freed on their own.
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Pool of idle handle pairs plus a curl share. Open connections stay with the multi handle of
// their slot, while DNS results and TLS sessions are shared between all slots through the share.
struct HttpTransport::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the value curl passes in, so DNS lookups do
  // not block TLS session access.
  std::mutex share_mu[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // Locked by hand, without a guard, because curl releases it through the separate unlock
    // callback.
    static_cast<Impl*>(user)->share_mu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_mu[data].unlock(); }

  Impl() {
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      // curl keeps this pointer for the lock callbacks, so an Impl must stay at one address; the
      // transport holds it on the heap.
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Impl() {
    idle.clear();  // handles first: they refer to the share
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the slot used last, as its connections are the likeliest to be still open.
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    // If only one handle was created, the Slot destructor frees it; Do turns the null into an
    // error.
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void release(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu);
    // When the pool is full the slot is destroyed instead, which closes its connections. The limit
    // concerns idle slots only and does not restrict how many requests run at once.
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(s));
  }
};

HttpTransport::HttpTransport() {
  // Must come first, since building Impl already creates a curl share.
  globalInit();
  impl_ = std::make_unique<Impl>();
}

HttpTransport::~HttpTransport() = default;

// ---- client ----

HttpClient::HttpClient(HttpClientOptions options) : transport_(HttpTransport::New()), options_(options) {}

// Clients given the same transport share its pool, DNS results and TLS sessions; a null transport
// gets the client a new one of its own.
HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, HttpClientOptions options)
    : transport_(transport ? std::move(transport) : HttpTransport::New()), options_(options) {}

Result<HttpResponse> HttpClient::Get(const Context& ctx, std::string url, HttpHeaders headers) const {
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

Result<HttpResponse> HttpClient::Post(const Context& ctx, std::string url, std::string body,
                                      HttpHeaders headers) const {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

namespace {

// The peer was not reached at all: which way, or nullptr for any other failure.
const Error* unreachable(CURLcode rc) {
  // Returns pointers to the fixed error values so that Do can wrap them and callers can test with
  // Is. Timeouts are not among them, because Do handles those before it asks here.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return &ErrHostNotFound;
    case CURLE_COULDNT_CONNECT:
      return &ErrConnectFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return &ErrTLS;
    default:
      return nullptr;
  }
}

}  // namespace

// Blocks until the transfer ends, the context is done or the time limit passes. An HTTP status
// such as 404 is a normal response here; errors stand for transfers that failed.
Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  // Starts every error text below, so the URL is redacted once, here.
  const std::string prefix = request.method + " \"" + RedactURL(request.url) + "\": ";
  auto contextError = [&](const Error& cause) { return Fail(Error::WithCause(prefix + cause.message(), cause)); };

  // A context that is already done costs no handle and sends nothing.
  if (auto err = ctx.Err()) return contextError(*err);

  // The effective time limit: the client's own, capped by the context deadline.
  std::optional<Duration> limit;
  if (options_.timeout > Duration::zero()) limit = options_.timeout;
  bool limitedByContext = false;
  if (auto left = ctx.Remaining()) {
    // With a client timeout of 30 s and 5 s left on the context, the limit becomes 5 s and the
    // flag is set, so that a curl timeout is later reported as the context's deadline and not as
    // the client's timeout.
    if (!limit || *left < *limit) {
      limit = *left;
      limitedByContext = true;
    }
  }

  auto slot = transport_->impl_->acquire();
  if (!slot) return Fail(prefix + "cannot create an HTTP handle");
  CURL* h = slot->easy;
  // Clears the options of the slot's previous request but keeps its open connections, so every
  // option has to be set again below.
  curl_easy_reset(h);

  Transfer t;
  // A cap on the request takes precedence over the client's, whether it is larger or smaller.
  t.cap = request.maxBodyBytes ? request.maxBodyBytes : options_.maxBodyBytes;
  t.following = options_.followRedirects;
  t.current = request.url;
  t.origin = originOf(request.url);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // curl's way of sending an empty header
    // curl copies the string, so line may go out of scope; the list itself has to live until the
    // transfer is over.
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "lorewell");
  std::string noproxy = noProxyList();
  // Setting this option makes curl use the list built here in place of its own reading of the
  // environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, noproxy.c_str());
  if (transport_->impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, transport_->impl_->share);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &writeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  const std::string& m = request.method;
  // These three methods send a body even when it is empty, so the request carries a length of 0.
  bool wantsBody = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET" && !wantsBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // Setting HEAD only as a custom method name would leave curl waiting for a body that does not
    // come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // CUSTOMREQUEST changes just the method name; POST needs none because the body options below
    // already imply it.
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (wantsBody) {
      // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy, so
      // request.body has to stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (limit) {
    // Rounds up and keeps at least 1, because curl takes 0 as no timeout: 1.2 ms left becomes 2,
    // and nothing left becomes 1.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }

  CURLcode rc = CURLE_OK;
  std::optional<Error> ctxErr;
  CURLMcode mc = curl_multi_add_handle(slot->multi, h);
  if (mc != CURLM_OK) {
    curl_slist_free_all(headers);
    return Fail(prefix + curl_multi_strerror(mc));
  }
  // Performs first and looks at the context after that, so a transfer that has just completed is
  // kept even if the context ended meanwhile. The poll returns early on network activity and
  // otherwise after kPollMillis, which bounds how late a cancellation is noticed while waiting.
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) break;
    if (running == 0) break;
    if (auto err = ctx.Err()) {
      ctxErr = err;
      break;
    }
    mc = curl_multi_poll(slot->multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) break;
  }
  bool finished = false;
  int queued = 0;
  // The result of a transfer is available only from this queue, and has to be read before the
  // handle is removed from the multi handle.
  while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      rc = msg->data.result;
      finished = true;
    }
  }
  // Detach before freeing the header list, which the handle still refers to, and before the slot
  // can go back to the pool.
  curl_multi_remove_handle(slot->multi, h);
  curl_slist_free_all(headers);

  HttpResponse resp;
  if (finished && rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    resp.status = static_cast<int>(status);
    // The effective URL belongs to the handle, so it is copied before the slot is released.
    resp.url = eff ? eff : request.url;
  }
  // The handle must not keep pointers into this frame once it goes back to the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // After this line another thread may own the handle, so h must not be used any more.
  transport_->impl_->release(std::move(slot));

  // A failure once the final response's headers are in: an error, or with
  // bodyErrorInResponse the response as far as it came.
  auto bodyFailure = [&](Result<HttpResponse> failed) -> Result<HttpResponse> {
    // Without complete headers there is no usable status, so the error is returned even when the
    // caller asked for partial responses.
    if (!request.bodyErrorInResponse || !t.headers_done) return failed;
    HttpResponse partial;
    partial.status = t.status;
    partial.headers = std::move(t.headers);
    partial.body = std::move(t.body);
    partial.url = request.url;
    partial.bodyError = failed.error();
    return partial;
  };
  // Comes before the other checks: leaving the loop for the context also leaves finished false,
  // which would otherwise be reported as an incomplete transfer.
  if (ctxErr) return bodyFailure(contextError(*ctxErr));
  if (mc != CURLM_OK) return Fail(prefix + curl_multi_strerror(mc));
  if (!finished) return Fail(prefix + "transfer did not complete");
  if (rc != CURLE_OK) {
    // An abort from a callback reaches us as a general write error, so the flags in t tell the
    // real reason and are tested before the curl code is interpreted.
    if (t.cross_origin) return Fail(prefix + "redirect to another origin refused");
    if (t.too_large) {
      return bodyFailure(Fail(Error::WithCause(
          prefix + ErrBodyTooLarge.message() + " (more than " + std::to_string(*t.cap) + " bytes)", ErrBodyTooLarge)));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Asks the context first, which tells a cancellation from an expired deadline. The next line
      // covers a context that does not yet report its deadline as passed, and what remains is the
      // client's own timeout.
      if (auto err = ctx.Err()) return bodyFailure(contextError(*err));
      if (limitedByContext) return bodyFailure(contextError(ErrDeadlineExceeded));
      return bodyFailure(Fail(Error::WithCause(
          prefix + ErrHTTPTimeout.message() + " after " + FormatDuration(options_.timeout), ErrHTTPTimeout)));
    }
    // curl's detailed message is preferred when it wrote one; the generic text for the code is the
    // fallback.
    std::string text = prefix + Redact(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    if (const Error* kind = unreachable(rc)) return Fail(Error::WithCause(std::move(text), *kind));
    return bodyFailure(Fail(std::move(text)));
  }
  resp.body = std::move(t.body);
  resp.headers = std::move(t.headers);
  // The observer sees completed transfers of any status, but no errors and no partial responses.
  // It runs on the calling thread before Do returns.
  if (const auto* observe = ValueAs<ResponseObserver>(ctx, &kResponseObserverKey)) (*observe)(resp);
  return resp;
}

Context WithResponseObserver(const Context& ctx, ResponseObserver observer) {
  // Stored as exactly a ResponseObserver, the type Do asks for, since any_cast does not convert.
  // An observer set further in hides an outer one, because the lookup stops at the nearest node.
  return WithValue(ctx, &kResponseObserverKey, std::move(observer));
}

std::string HttpResponse::Header(std::string_view name) const {
  // The first match wins when a header is repeated, and a missing header looks the same as an
  // empty one.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

// ---- escaping ----

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  // Two upper-case digits, high half first: a slash, 0x2F, becomes "%2F".
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace

// Works on bytes, so each byte of a multi-byte UTF-8 character is escaped by itself. "a b&c"
// becomes "a+b%26c".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (isUnreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendPercent(out, c);
  }
  return out;
}

// Meant for a single path segment, as a slash is escaped too. A plus stays as it is and a space
// becomes %20: "a/b c" gives "a%2Fb%20c".
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool keep = isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep)
      out += static_cast<char>(c);
    else
      appendPercent(out, c);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  // Drop fragment and query first: neither belongs in an error text.
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authStart = scheme + 3;
  // Finding the end of the authority first keeps an @ in the path from being taken for the end of
  // the user part.
  size_t authEnd = url.find('/', authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  // Cuts at the last @, so a password that itself contains one is removed whole: "user:p@w@host"
  // leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(url.substr(0, authStart));
  out += authority;
  out += url.substr(authEnd);
  return out;
}

}  // namespace lorewell::base
