#pragma once
// The live page source: the Confluence REST API, authenticated with a bearer token or, for
// Confluence Cloud, Basic authentication of a user and API token. Requests are sequential
// GETs with a 30-second limit each, capped by the caller's context, repeated after an
// overloaded or unreachable answer by the retry policy of base/retry.h. The token never
// appears in a log line or an error text.

#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"
#include "source/source.h"

namespace lorewell::source {

class LiveSource final : public ConfluenceSource {
 public:
  LiveSource(std::string baseURL, std::string token);

  // The address readers open in a browser, when it differs from the API base URL.
  LiveSource& WithPublicURL(std::string publicURL);
  // Sends the token with this user as Basic authentication instead of as a bearer token.
  LiveSource& WithBasicAuth(const std::string& user);

  base::Result<Pages> FetchPages(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                 std::optional<base::Time> since) const override;
  base::Result<Pages> FetchSelectivePages(const base::Context& ctx, const model::Space& space,
                                          std::optional<base::Time> since) const override;
  std::string Name() const override { return "live"; }

  base::Result<Listing> ListPages(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                  std::optional<base::Time> since) const override;
  base::Result<Listing> ListSelectivePages(const base::Context& ctx, const model::Space& space,
                                           std::optional<base::Time> since) const override;
  // The listing of a full FetchSelectivePages without the page bodies.
  base::Result<Listing> ListRestrictions(const base::Context& ctx, const model::Space& space) const override;

  // Asks Confluence for the page itself (404: gone), then for the page as the space's
  // selection lists it, with its restrictions.
  base::Result<std::optional<model::RawPage>> LookUpPage(const base::Context& ctx, const model::Space& space,
                                                         const std::string& pageID) const override;

  // GET <base>/rest/api/content/<id>/child/attachment, paged like the listings (the same cap:
  // a listing cut short fails, so that no file is taken for gone).
  base::Result<Attachments> ListAttachments(const base::Context& ctx, const model::RawPage& page) const override;
  // The attachment's download link, on the Confluence origin only, with the token.
  base::Result<std::string> DownloadAttachment(const base::Context& ctx, const model::RawPage& page,
                                               const Attachment& attachment, int64_t maxBytes) const override;

  // At most this many result pages (of 100 items) per listing; the default is 1000.
  LiveSource& WithMaxListingRequests(int n);

 private:
  // The CQL query of a full listing of the space; none when it is the plain space listing.
  base::Result<std::optional<std::string>> fullQuery(const model::Space& space) const;
  base::Result<Listing> listSelective(const base::Context& ctx, const model::Space& space,
                                      const std::optional<base::Time>& since, std::string_view expand) const;
  base::Result<Listing> fetchSpacePages(const base::Context& ctx, const std::string& spaceKey,
                                        const std::optional<base::Time>& since, std::string_view expand) const;
  base::Result<Listing> fetchPagesByQueryURL(const base::Context& ctx, const std::string& spaceKey, std::string url,
                                             const std::optional<base::Time>& since) const;
  base::Result<base::HttpResponse> get(const base::Context& ctx, const std::string& url) const;
  // A link of an answer as a URL on the Confluence origin: relative ones below the base URL's
  // origin and context path, absolute ones only when they keep its origin.
  base::Result<std::string> onOrigin(std::string_view link, std::string_view what) const;
  base::Error apiError(const base::HttpResponse& resp) const;
  // The text with the token and the encoded credentials cut out.
  std::string redacted(std::string text) const;

  std::string baseURL_;
  std::string publicURL_;
  std::string token_;
  std::string encodedCredentials_;  // base64 of user:token with Basic authentication
  std::string authorization_;       // the Authorization header value
  int maxListingRequests_;
  base::HttpClient httpClient_;
};

// baseURL includes any context path (e.g. https://wiki.example/wiki).
std::unique_ptr<LiveSource> NewLiveSource(std::string baseURL, std::string token);

// The browser address of a page from a base URL and the item's "webui" link; empty when
// either cannot be used (no http(s) base with a host, user information in the base, a link
// with a scheme or starting with "//"). A context path of the base is added once, never twice.
std::string livePageURL(std::string_view base, std::string_view webLink);

// True when both are http(s) URLs with a host and without user information whose schemes,
// hosts (in any letter case) and ports (the scheme's default when none is written) agree.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace lorewell::source
