#include <gtest/gtest.h>

#include "net/http.h"
#include "net/url.h"

namespace sw::net {
namespace {

TEST(Headers, NamesCompareWithoutCaseAndKeepEveryValue) {
    Headers h{{"Set-Cookie", "a=1"}, {"content-type", "text/plain"}};
    h.add("SET-COOKIE", "b=2");
    EXPECT_EQ(h.get("Content-Type"), "text/plain");
    EXPECT_EQ(h.values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(h.get("Location"), "");
    h.set("Set-Cookie", "c=3");
    EXPECT_EQ(h.values("Set-Cookie"), std::vector<std::string>{"c=3"});
    h.del("SET-cookie");
    EXPECT_FALSE(h.has("Set-Cookie"));
    EXPECT_TRUE(h.has("CONTENT-TYPE"));
}

TEST(URLHelpers, EscapingTable) {
    struct Case {
        std::string in, path, query;
    };
    const Case cases[] = {
        {"plain-._~09AZaz", "plain-._~09AZaz", "plain-._~09AZaz"},
        {"a b", "a%20b", "a+b"},
        {"a/b?c#d%", "a%2Fb%3Fc%23d%25", "a%2Fb%3Fc%23d%25"},
        {"disk:/x+y=z&w", "disk:%2Fx+y=z&w", "disk%3A%2Fx%2By%3Dz%26w"},
        {"Фото", "%D0%A4%D0%BE%D1%82%D0%BE", "%D0%A4%D0%BE%D1%82%D0%BE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(pathEscape(c.in), c.path);
        EXPECT_EQ(queryEscape(c.in), c.query);
        EXPECT_EQ(pathUnescape(c.path), c.in);
    }
    EXPECT_EQ(pathUnescape("%zz"), std::nullopt);
    EXPECT_EQ(pathUnescape("abc%4"), std::nullopt);
    EXPECT_EQ(pathUnescape("a+b"), "a+b");
    EXPECT_EQ(encodeForm({{"offset", "0"}, {"fields", "items.path,items.size"}, {"limit", "1000"}}),
              "fields=items.path%2Citems.size&limit=1000&offset=0");
}

TEST(URLHelpers, ParseKeepsPartsAsWritten) {
    struct Case {
        std::string in;
        bool ok;
        URL want;
    };
    const Case cases[] = {
        {"https://s123.storage.yandex.net:8443/rdisk/a%20b?x=1#f",
         true,
         {"https", "s123.storage.yandex.net:8443", "/rdisk/a%20b", "x=1"}},
        {"HTTP://[::1]:99/", true, {"http", "[::1]:99", "/", ""}},
        {"https://user:pw@host/p", true, {"https", "host", "/p", ""}},
        {"/relative/path?q", true, {"", "", "/relative/path", "q"}},
        {"https://host:port/", false, {}},
        {"https:///nohost", false, {}},
        {"https://ho st/", false, {}},
        {"https:opaque", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto u = parseURL(c.in);
        ASSERT_EQ(u.has_value(), c.ok);
        if (!u) continue;
        EXPECT_EQ(u->scheme, c.want.scheme);
        EXPECT_EQ(u->host, c.want.host);
        EXPECT_EQ(u->path, c.want.path);
        EXPECT_EQ(u->query, c.want.query);
    }
}

TEST(URLHelpers, DescribeLeavesOutQueryAndCredentials) {
    EXPECT_EQ(describe("GET", "https://bucket.example:9000/k%20ey?X-Amz-Signature=abc"),
              "GET https://bucket.example:9000/k%20ey");
    EXPECT_EQ(describe("PUT", "https://user:secret@host/p#frag"), "PUT https://host/p");
}

}  // namespace
}  // namespace sw::net
