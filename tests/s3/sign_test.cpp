#include "s3/sign.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/crypto.h"
#include "s3/provider.h"

namespace sw::s3 {
namespace {

Provider bucket(std::string endpoint, std::string region, std::string name, std::string access, std::string secret,
                bool vhost) {
    Provider p;
    p.Name = "бакет";
    p.Endpoint = std::move(endpoint);
    p.Region = std::move(region);
    p.Bucket = std::move(name);
    p.Access = std::move(access);
    p.Secret = std::move(secret);
    p.VHost = vhost;
    return p;
}

// The example requests AWS publishes for S3 header signing: bucket examplebucket, virtual
// host, us-east-1, 2013-05-24 midnight. They sign extra headers, which sign accepts.
TEST(Sign, AwsPublishedExamples) {
    Provider p = bucket("s3.amazonaws.com", "us-east-1", "examplebucket", "AKIAIOSFODNN7EXAMPLE",
                        "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", true);
    const std::string date = "20130524T000000Z";
    const std::string empty = sha("");
    struct Case {
        const char* name;
        const char* method;
        const char* key;
        Params query;
        Params extra;
        std::string body;
        const char* signedHeaders;
        const char* signature;
    } cases[] = {
        {"GET object",
         "GET",
         "test.txt",
         {},
         {{"range", "bytes=0-9"}},
         "",
         "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         "PUT",
         "test$file.text",
         {},
         {{"date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         "Welcome to Amazon S3.",
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle",
         "GET",
         "",
         {{"lifecycle", ""}},
         {},
         "",
         "host;x-amz-content-sha256;x-amz-date",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"list objects",
         "GET",
         "",
         {{"max-keys", "2"}, {"prefix", "J"}},
         {},
         "",
         "host;x-amz-content-sha256;x-amz-date",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target t = target(p, c.key);
        EXPECT_EQ(t.host, "examplebucket.s3.amazonaws.com");
        Params headers = c.extra;
        headers["host"] = t.host;
        headers["x-amz-date"] = date;
        headers["x-amz-content-sha256"] = sha(c.body);
        Signed s = sign(p, date, c.method, t.path, c.query, headers, sha(c.body));
        EXPECT_EQ(s.signedHeaders, c.signedHeaders);
        EXPECT_EQ(s.signature, c.signature);
    }
    EXPECT_EQ(sha("Welcome to Amazon S3."), "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs a command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return {"", -1};
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    return {out, pclose(f)};
}

// Every case of sigv4_cases.json is signed here and by botocore (Debian's python3-botocore,
// which belongs to /usr/bin/python3); every part that reaches the wire must agree.
TEST(Sign, AgreesWithBotocore) {
    const std::string dir = std::string(STASHWELL_SOURCE_DIR) + "/tests/s3/";
    auto [out, status] = run("/usr/bin/python3 '" + dir + "sigv4_reference.py' '" + dir + "sigv4_cases.json'");
    ASSERT_EQ(status, 0) << "botocore reference failed (is python3-botocore installed?)";
    auto cases = nlohmann::json::parse(readFile(dir + "sigv4_cases.json"));
    auto want = nlohmann::json::parse(out);
    ASSERT_EQ(cases.size(), want.size());
    ASSERT_GE(cases.size(), 8u);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& w = want[i];
        SCOPED_TRACE(c["name"].get<std::string>());
        Provider p = bucket(c["endpoint"], c["region"], c["bucket"], c["access"], c["secret"], c["vhost"]);
        std::string date = c["date"];
        Params query;
        if (c.contains("query")) query = c["query"].get<Params>();
        std::string payload =
            c.contains("payloadHash") ? c["payloadHash"].get<std::string>() : sha(c.value("body", std::string()));
        Target t = target(p, c.value("key", std::string()));
        EXPECT_EQ(t.host, w["host"].get<std::string>());
        EXPECT_EQ(enc(t.path, true), w["path"].get<std::string>());
        EXPECT_EQ(canonQuery(query), w["query"].get<std::string>());
        EXPECT_EQ(payload, w["payloadHash"].get<std::string>());
        Params headers{{"host", t.host}, {"x-amz-date", date}, {"x-amz-content-sha256", payload}};
        EXPECT_EQ(canonicalRequest(c["method"].get<std::string>(), t.path, query, headers, payload),
                  w["canonicalRequest"].get<std::string>());
        Signed s = sign(p, date, c["method"].get<std::string>(), t.path, query, headers, payload);
        EXPECT_EQ(s.signature, w["signature"].get<std::string>());
        EXPECT_EQ(s.signedHeaders, w["signedHeaders"].get<std::string>());
        EXPECT_EQ(authorization(p, date, s), w["authorization"].get<std::string>());
    }
}

TEST(Sign, Encoding) {
    struct Case {
        const char* in;
        bool keepSlash;
        const char* out;
    } cases[] = {
        {"AZaz09-._~", false, "AZaz09-._~"},
        {"a b", true, "a%20b"},
        {"я", true, "%D1%8F"},
        {"a+b=c", true, "a%2Bb%3Dc"},
        {"a+b=c", false, "a%2Bb%3Dc"},
        {"/mail/u/", true, "/mail/u/"},
        {"/mail/u/", false, "%2Fmail%2Fu%2F"},
        {"%*!'()&?#@:,;", true, "%25%2A%21%27%28%29%26%3F%23%40%3A%2C%3B"},
        {"\x01\x7f\xff", true, "%01%7F%FF"},
        {"", true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(enc(c.in, c.keepSlash), c.out) << c.in;

    EXPECT_EQ(canonQuery({}), "");
    EXPECT_EQ(canonQuery({{"prefix", ""}, {"list-type", "2"}}), "list-type=2&prefix=");
    // Names sort by bytes, so upper case comes before lower case and "a-b" before "a_b".
    EXPECT_EQ(canonQuery({{"b", "1"}, {"a_b", "2"}, {"a-b", "3"}, {"B", "4"}}), "B=4&a-b=3&a_b=2&b=1");
    EXPECT_EQ(canonQuery({{"prefix", "я/+="}}), "prefix=%D1%8F%2F%2B%3D");
}

TEST(Sign, AddressingAndScope) {
    Provider p = bucket("s3.example.net:8443", "", "bk", "A", "S", false);
    EXPECT_EQ(target(p, "").host, "s3.example.net:8443");
    EXPECT_EQ(target(p, "").path, "/bk");
    EXPECT_EQ(target(p, "a/b").path, "/bk/a/b");
    p.VHost = true;
    EXPECT_EQ(target(p, "").host, "bk.s3.example.net:8443");
    EXPECT_EQ(target(p, "").path, "/");
    EXPECT_EQ(target(p, "a/b").path, "/a/b");
    // The default port never reaches the Host field, so it is not signed either.
    p.Endpoint = "s3.example.net:443";
    EXPECT_EQ(target(p, "k").host, "bk.s3.example.net");
    p.VHost = false;
    EXPECT_EQ(target(p, "k").host, "s3.example.net");
    p.Endpoint = "s3.example.net:4430";
    EXPECT_EQ(target(p, "k").host, "s3.example.net:4430");

    Signed s{.signature = std::string(64, 'f'), .signedHeaders = "host;x-amz-content-sha256;x-amz-date"};
    EXPECT_EQ(authorization(p, "20250131T235959Z", s),
              "AWS4-HMAC-SHA256 Credential=A/20250131//s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                  std::string(64, 'f'));
}

TEST(Sign, HeaderValuesAreFolded) {
    Params headers{{"host", "h"}, {"x-amz-date", " \t20250131T235959Z  "}, {"x-amz-content-sha256", "a  \t b"}};
    EXPECT_EQ(canonicalRequest("GET", "/k", {}, headers, "p"),
              "GET\n/k\n\nhost:h\nx-amz-content-sha256:a b\nx-amz-date:20250131T235959Z\n\n"
              "host;x-amz-content-sha256;x-amz-date\np");
}

TEST(Sign, RequestDate) {
    EXPECT_EQ(amzDate(Time::fromUnix(0)), "19700101T000000Z");
    EXPECT_EQ(amzDate(Time::fromUnix(1738367999, 999999999)), "20250131T235959Z");
    EXPECT_EQ(amzDate(Time::fromUnix(1709208000)), "20240229T120000Z");
    EXPECT_EQ(hexLower(hmacSHA("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace sw::s3
