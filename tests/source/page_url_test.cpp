/*
 * Checks two URL helpers against tables of inputs: livePageURL, which joins a site's base address
 * and a page link, and sameOrigin, which tells whether two addresses share scheme, host and port.
 * Each test walks its own table row by row and shares no state with the other. An empty expected
 * text stands for a link or base that livePageURL must refuse.
 */
#include <gtest/gtest.h>

#include "source/live.h"

namespace lorewell::source {
namespace {

TEST(LivePageURL, Cases) {
  struct Case {
    const char* base;
    const char* link;
    const char* want;
  };
  // The base path counts as present in a link only as a whole segment: "/wiki" already has it,
  // while "/wikipedia/x" merely starts with the same letters and gets it put in front. This is
  // settled before dot segments are resolved, so "/wiki/a/../../b" climbs out of /wiki and ends at
  // "/b".
  const Case cases[] = {
      // The context path is added once, never twice.
      {"https://wiki.example.com/wiki", "/wiki/spaces/X/pages/1", "https://wiki.example.com/wiki/spaces/X/pages/1"},
      {"https://wiki.example.com/wiki", "/spaces/X/pages/1", "https://wiki.example.com/wiki/spaces/X/pages/1"},
      {"https://wiki.example.com/wiki/", "spaces/X/pages/1", "https://wiki.example.com/wiki/spaces/X/pages/1"},
      {"https://wiki.example.com/wiki", "/wiki", "https://wiki.example.com/wiki"},
      {"https://wiki.example.com/wiki", "/wikipedia/x", "https://wiki.example.com/wiki/wikipedia/x"},
      {"http://127.0.0.1:8090", "/display/ENG/Home", "http://127.0.0.1:8090/display/ENG/Home"},
      // The link's query and fragment stay; the base's query goes.
      {"https://wiki.example.com/wiki?os_authType=basic", "/pages/viewpage.action?pageId=123#top",
       "https://wiki.example.com/wiki/pages/viewpage.action?pageId=123#top"},
      // Escaping: kept as written when valid, added where needed; dot segments resolved.
      {"https://wiki.example.com", "/display/X/%D0%96%20a", "https://wiki.example.com/display/X/%D0%96%20a"},
      {"https://wiki.example.com", "/display/X/My Page", "https://wiki.example.com/display/X/My%20Page"},
      {"https://wiki.example.com", "  /x  ", "https://wiki.example.com/x"},
      {"https://wiki.example.com", "\u00a0/x\u2003\n", "https://wiki.example.com/x"},
      {"https://wiki.example.com/wiki", "/wiki/a/../../b", "https://wiki.example.com/b"},
      {"HTTPS://wiki.example.com", "/x", "https://wiki.example.com/x"},
      // Unusable links.
      {"https://wiki.example.com", "https://evil.example/x", ""},
      {"https://wiki.example.com", "//evil.example/x", ""},
      {"https://wiki.example.com", "javascript:alert(1)", ""},
      {"https://wiki.example.com", "", ""},
      {"https://wiki.example.com", "?q=1", ""},
      {"https://wiki.example.com", "/bad%zzescape", ""},
      {"https://wiki.example.com", "1a:b/c", ""},
      // Unusable bases.
      {"https://user:pw@wiki.example.com", "/x", ""},
      {"ftp://wiki.example.com", "/x", ""},
      {"wiki.example.com/wiki", "/x", ""},
      {"https:///wiki", "/x", ""},
      {"http://wiki.example.com:80a", "/x", ""},
      {"", "/x", ""},
  };
  // The inputs are streamed because a failed comparison otherwise shows only the results, not
  // which row gave them. EXPECT_EQ lets the loop go on, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(livePageURL(c.base, c.link), c.want) << c.base << " + " << c.link;
}

TEST(SameOrigin, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // A missing port equals the scheme's default, 443 or 80, and ports compare as numbers, so 08090
  // is 8090. User info before an @ makes the answer false even when the host is the same, and two
  // equal texts without a scheme still don't match.
  const Case cases[] = {
      {"https://wiki.example.com/wiki", "https://wiki.example.com/rest/api/content?start=2", true},
      {"https://wiki.example.com", "HTTPS://Wiki.Example.COM:443/x", true},
      {"http://wiki.example.com", "http://wiki.example.com:80/x", true},
      {"http://127.0.0.1:8090", "http://127.0.0.1:08090/x#f", true},
      {"http://[::1]:8090/wiki", "http://[::1]:8090/x", true},
      {"https://wiki.example.com", "http://wiki.example.com/x", false},
      {"https://wiki.example.com", "https://wiki.example.com:8443/x", false},
      {"https://wiki.example.com", "https://wiki.example.com.evil.example/x", false},
      {"https://wiki.example.com", "https://evil.example/x?h=wiki.example.com", false},
      {"http://wiki.example.com:80", "http://wiki.example.com:80@evil.example/x", false},
      {"https://wiki.example.com", "https://me@wiki.example.com/x", false},
      {"https://wiki.example.com", "https://wiki.example.com\\@evil.example/x", false},
      {"https://wiki.example.com", "/rest/api/content", false},
      {"https://wiki.example.com", "ftp://wiki.example.com/x", false},
      {"wiki.example.com", "wiki.example.com", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

}  // namespace
}  // namespace lorewell::source
