// The bucket client against a scripted TLS server, for answers a real S3 server does not give:
// the older listing format, empty truncated pages, a HEAD that disagrees, refusals with long
// bodies. Every request the fake receives is also checked for a signature that matches what
// actually went over the wire.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/text.h"
#include "net/http.h"
#include "s3/provider.h"
#include "support.h"

namespace sw::s3 {
namespace {

using namespace std::chrono_literals;

// A copy of one request, kept so that a test can examine it after the server has finished with it.
struct Seen {
    std::string method;
    std::string target;  // path and query exactly as sent
    httplib::Params params;
    httplib::Headers headers;
    std::string body;
    bool signatureOK = false;

    // The marker text tells a missing parameter from one sent with an empty value, which matters
    // for "prefix".
    std::string param(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? "<absent>" : it->second;
    }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : it->second;
    }
};

// Recomputes the signature from the request as received: raw path and query, the Host field
// and the two x-amz fields. Only a request whose wire form equals its signed form passes.
bool signatureMatches(const httplib::Request& r, const std::string& secret, const std::string& region) {
    // Without a "?" q is npos, so the path takes the whole target and the query stays empty.
    // Neither is decoded or sorted again, as that would hide a difference between what was signed
    // and what was sent.
    auto q = r.target.find('?');
    std::string path = r.target.substr(0, q);
    std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
    std::string date = r.get_header_value("x-amz-date");
    // The payload hash is taken from the header and not computed from the body. That lets
    // "UNSIGNED-PAYLOAD" pass as well; tests that care about the hash compare the header
    // themselves.
    std::string payload = r.get_header_value("x-amz-content-sha256");
    // The AWS Signature Version 4 canonical request: method, path, query, the signed headers in
    // alphabetical order, a blank line, their names, and the payload hash. One differing byte
    // changes the whole signature.
    std::string canonical = r.method + "\n" + path + "\n" + query + "\nhost:" + r.get_header_value("Host") +
                            "\nx-amz-content-sha256:" + payload + "\nx-amz-date:" + date +
                            "\n\nhost;x-amz-content-sha256;x-amz-date\n" + payload;
    std::string scope = date.substr(0, 8) + "/" + region + "/s3/aws4_request";
    std::string toSign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + hexLower(sha256(canonical));
    // The signing key is a chain of HMACs over day, region, service and a fixed ending, each
    // result being the key of the next step. The day is the first 8 characters of the date, such
    // as "20231114".
    std::string key = hmacSHA256("AWS4" + secret, date.substr(0, 8));
    key = hmacSHA256(hmacSHA256(hmacSHA256(key, region), "s3"), "aws4_request");
    std::string want =
        "AWS4-HMAC-SHA256 Credential=AK/" + scope +
        ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + hexLower(hmacSHA256(key, toSign));
    // A request without an Authorization header yields an empty string here and so fails.
    return r.get_header_value("Authorization") == want;
}

// Runs a TLS server on a free loopback port for each test and points the provider p at it.
// Requests are recorded first and then handed to the handler set with answer, so seen also covers
// requests that were refused.
class BucketFake : public ::testing::Test {
protected:
    using Handler = std::function<void(const Seen&, httplib::Response&)>;

    BucketFake() : svr_((testing::tlsDir() / "server.pem").c_str(), (testing::tlsDir() / "server.key").c_str()) {
        auto route = [this](const httplib::Request& req, httplib::Response& res) {
            // The secret and region must equal those given to p below, and "AK" in
            // signatureMatches must equal its access key; otherwise no signature matches.
            Seen s{req.method, req.target, req.params, req.headers, req.body, signatureMatches(req, "SK", "ru-1")};
            Handler h;
            {
                // The lock covers only the recording and the copying of the handler. The handler
                // itself runs outside it, so a slow one does not block answer or seen in the
                // test's thread.
                std::lock_guard lock(mu_);
                seen_.push_back(s);
                h = handler_;
            }
            // With no handler set the library answers 200 with an empty body, which is enough for
            // tests that look only at the request.
            if (h) h(s, res);
        };
        svr_.Get(".*", route);  // HEAD comes here too
        svr_.Put(".*", route);
        svr_.Delete(".*", route);
        // The port is bound before the thread starts, so its number is known here and can go into
        // the endpoint.
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::sleep_for(1ms);

        // The name opens the error messages, as in "бакет: список: ...", which the tests compare
        // literally.
        p.Name = "бакет";
        p.Endpoint = "127.0.0.1:" + std::to_string(port_);
        p.Region = "ru-1";
        p.Bucket = "bkt";
        p.Access = "AK";
        p.Secret = "SK";
    }
    ~BucketFake() override {
        // Idle connections held by the shared clients would keep the server's workers waiting.
        smallClient().transport()->closeIdle();
        // Both clients are shared beyond this fixture, so only their idle connections are closed,
        // not the clients. The thread has to be joined before its member is destroyed, or the
        // program would be terminated.
        streamClient().transport()->closeIdle();
        svr_.stop();
        thread_.join();
    }

    // Takes effect for requests that arrive afterwards; one already being handled keeps its copy
    // of the old handler.
    void answer(Handler h) {
        std::lock_guard lock(mu_);
        handler_ = std::move(h);
    }
    // Returns a copy in order of arrival. The record grows through the whole test, so loops over
    // cases remember its size and look only at what came later.
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

    // Tests may change it, for example its clock, or copy it and alter the endpoint.
    Provider p;

private:
    httplib::SSLServer svr_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;  // guards handler_ and seen_
    Handler handler_;
    std::vector<Seen> seen_;
};

// Only whether a call failed, and with what.
template <class T>
Status status(Result<T> r) {
    if (!r) return fail(r.error());
    return {};
}

std::string page(const std::string& inner) { return R"(<?xml version="1.0" encoding="UTF-8"?>)" + inner; }

// Pages of a listing as the fake hands them out, one per request, and what the client must
// make of them.
TEST_F(BucketFake, ListingPages) {
    // The first case has no continuation token, so the last key of the page is sent on as both
    // "start-after" and "marker", unescaped from "&amp;" to "&". The second shows that "1" counts
    // as true for IsTruncated, that the root element's name does not matter and that a missing
    // Size is accepted. The third ends although the page claims to be truncated, since it lists
    // nothing.
    struct Case {
        const char* name;
        std::string prefix;
        std::vector<std::string> pages;
        std::vector<std::string> keys;                           // listed, in order
        std::vector<std::map<std::string, std::string>> params;  // paging parameters per request
    } cases[] = {
        {"older format, paged by the last key with start-after and marker",
         "a/",
         {page(R"(<s3:ListBucketResult xmlns:s3="http://s3.amazonaws.com/doc/2006-03-01/"><s3:Name>bkt</s3:Name>)"
               R"(<s3:Marker></s3:Marker><s3:IsTruncated>true</s3:IsTruncated>)"
               R"(<s3:Contents><s3:Key>a/1</s3:Key><s3:Size>3</s3:Size></s3:Contents>)"
               R"(<s3:Contents><s3:Key>a/ Б+=&amp;</s3:Key><s3:Size>4</s3:Size></s3:Contents></s3:ListBucketResult>)"),
          page("<ListBucketResult><Marker>a/ Б+=&amp;</Marker><IsTruncated>false</IsTruncated>"
               "<Contents><Key>a/3</Key><Size>5</Size></Contents></ListBucketResult>")},
         {"a/1", "a/ Б+=&", "a/3"},
         {{{"start-after", "<absent>"}, {"marker", "<absent>"}},
          {{"start-after", "a/ Б+=&"}, {"marker", "a/ Б+=&"}, {"continuation-token", "<absent>"}}}},
        {"version 2, paged by continuation token",
         "",
         {page("<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t/1+=</NextContinuationToken>"
               "<Contents><Key>x</Key><Size>1</Size></Contents></ListBucketResult>"),
          page("<ListBucketResult><IsTruncated>1</IsTruncated><NextContinuationToken>t2</NextContinuationToken>"
               "<Contents><Key>y</Key><Size>1</Size></Contents></ListBucketResult>"),
          page("<Whatever><IsTruncated>false</IsTruncated><Contents><Key>z</Key></Contents></Whatever>")},
         {"x", "y", "z"},
         {{{"continuation-token", "<absent>"}},
          {{"continuation-token", "t/1+="}, {"start-after", "<absent>"}},
          {{"continuation-token", "t2"}}}},
        {"a truncated page without contents ends the listing",
         "b/",
         {page("<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>more</NextContinuationToken>"
               "</ListBucketResult>")},
         {},
         {{{"continuation-token", "<absent>"}}}},
        {"an empty bucket takes one request", "", {page("<ListBucketResult/>")}, {}, {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests of earlier cases are still in the record; its length marks where this case
        // begins.
        std::vector<Seen> before = seen();
        size_t served = 0;
        answer([&](const Seen&, httplib::Response& res) {
            // Past the end the last page is repeated. A client that asks too often then shows up
            // as a wrong request count below instead of an exception in the server's thread.
            res.set_content(c.pages.at(std::min(served++, c.pages.size() - 1)), "application/xml");
        });
        auto listed = p.List(c.prefix);
        ASSERT_TRUE(listed) << listed.error().message();
        std::vector<std::string> keys;
        for (const auto& o : *listed) keys.emplace_back(o.key());
        EXPECT_EQ(keys, c.keys);

        auto all = seen();
        std::vector<Seen> reqs(all.begin() + before.size(), all.end());
        // The number of expected parameter sets is also the number of requests allowed, so a
        // superfluous page request fails the case.
        ASSERT_EQ(reqs.size(), c.params.size());
        for (size_t i = 0; i < reqs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reqs[i].method, "GET");
            // The bucket is the first part of the path, not part of the host name.
            EXPECT_TRUE(reqs[i].target.starts_with("/bkt?")) << reqs[i].target;
            EXPECT_EQ(reqs[i].param("list-type"), "2");
            EXPECT_EQ(reqs[i].param("prefix"), c.prefix);  // sent even when empty
            // Only the parameters named in the case are compared; "<absent>" as the value demands
            // that one was not sent.
            for (const auto& [name, value] : c.params[i]) EXPECT_EQ(reqs[i].param(name), value) << name;
            // A GET has no body, so the signed hash is that of the empty string.
            EXPECT_EQ(reqs[i].header("x-amz-content-sha256"), sha(""));
            EXPECT_TRUE(reqs[i].signatureOK) << reqs[i].header("Authorization");
        }
    }
}

TEST_F(BucketFake, ListedFields) {
    answer([](const Seen&, httplib::Response& res) {
        res.set_content(page("<ListBucketResult><Contents><Key> </Key><Size> 5368709121 </Size>"
                             "<ETag>&quot;&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag>"
                             "<LastModified>2024-02-29T23:59:58.250Z</LastModified></Contents>"
                             "<Contents><Key>b</Key></Contents>"
                             "<Contents><Key>c</Key><LastModified>9999-12-31T23:59:59Z</LastModified></Contents>"
                             "</ListBucketResult>"),
                        "application/xml");
    });
    auto listed = p.List("");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_TRUE((*listed)[2].modified().isZero()) << "a time no time here holds is none";
    const auto& o = (*listed)[0];
    EXPECT_EQ(o.key(), " ");
    EXPECT_EQ(o.size(), 5368709121);
    EXPECT_EQ(o.etag(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(formatRFC3339(o.modified()), "2024-02-29T23:59:58.25Z");
    EXPECT_EQ((*listed)[1].size(), 0);
    EXPECT_TRUE((*listed)[1].modified().isZero());
}

// Refusals carry the status and the start of the service's answer: 120 characters (not bytes)
// for listings and whole reads, 200 bytes for writes, deletes and streamed reads.
TEST_F(BucketFake, Refusals) {
    std::string cyr;
    for (int i = 0; i < 30; ++i) cyr += "Доступ запрещён; ";  // 510 characters, mostly two-byte
    const std::string long300(300, 'x');
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::function<Status(Provider&)> call;
        std::string want;
        bool exact = true;  // else want is the message's start
    } cases[] = {
        {"listing", 403, cyr, [](Provider& p) { return status(p.List("a")); },
         "бакет: список: 403 " + truncChars(cyr, 120)},
        {"whole read", 500, cyr, [](Provider& p) { return status(p.Get("k/я")); },
         "бакет: чтение k/я: 500 " + truncChars(cyr, 120)},
        {"streamed read", 403, long300, [](Provider& p) { return status(p.Open("k")); },
         "бакет: чтение k: 403 " + long300.substr(0, 200)},
        {"delete 404", 404, long300, [](Provider& p) { return p.Delete("k"); },
         "бакет: удаление k: 404 " + long300.substr(0, 200)},
        {"whole write", 400, "<Error>BadDigest</Error>", [](Provider& p) { return p.Put("k", "data"); },
         "бакет: запись k: 400 <Error>BadDigest</Error>"},
        {"streamed write", 403, long300,
         [](Provider& p) {
             StringReader r("abc");
             return p.PutStream("k", r, 3, "");
         },
         "бакет: запись k: 403 " + long300.substr(0, 200)},
        // The service's error document keeps its line breaks; the message stays one line.
        {"listing, answer on several lines", 403, "<Error>\r\n  <Code>AccessDenied</Code>\n</Error>\n",
         [](Provider& p) { return status(p.List("a")); },
         "бакет: список: 403 <Error> <Code>AccessDenied</Code> </Error>"},
        {"write, answer on several lines", 403, "<Error>\n\t<Code>AccessDenied</Code>\n</Error>",
         [](Provider& p) { return p.Put("k", "data"); },
         "бакет: запись k: 403 <Error> <Code>AccessDenied</Code> </Error>"},
        {"listing not XML", 200, "<html>oops", [](Provider& p) { return status(p.List("")); },
         "бакет: список: ответ не является документом XML (ошибка около байта ", false},
        {"listing with a bad size", 200, "<L><Contents><Key>k</Key><Size>12x</Size></Contents></L>",
         [](Provider& p) { return status(p.List("")); }, "бакет: список: неверный размер «12x» в списке"},
        {"listing with a negative size", 200, "<L><Contents><Key>k</Key><Size>-600000</Size></Contents></L>",
         [](Provider& p) { return status(p.List("")); }, "бакет: список: неверный размер «-600000» в списке"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer([&](const Seen& s, httplib::Response& res) {
            res.status = c.status;
            if (s.method != "HEAD") res.set_content(c.body, "application/xml");
        });
        auto st = c.call(p);
        ASSERT_FALSE(st);
        if (c.exact) {
            EXPECT_EQ(st.error().message(), c.want);
        } else {
            EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
        }
    }
}

TEST_F(BucketFake, DeleteAccepts200And204) {
    for (int status : {200, 204}) {
        // Only the status is set; a delete must succeed without any body in the answer.
        answer([&](const Seen&, httplib::Response& res) { res.status = status; });
        auto st = p.Delete("disk/u/x y");
        EXPECT_TRUE(st) << status;
    }
    auto reqs = seen();
    // One request per call: a delete is not followed by a confirming HEAD as Put is.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    // Slashes stay as separators and the space becomes "%20", not "+", which is the form the
    // signature requires in a path.
    EXPECT_EQ(reqs[0].target, "/bkt/disk/u/x%20y");
    EXPECT_TRUE(reqs[0].signatureOK);
}

// Put counts only when a HEAD confirms the length; the upload itself carries Content-MD5 and
// the body's SHA-256.
TEST_F(BucketFake, PutIsConfirmedByHead) {
    // 31 bytes, so the second case can confirm a length that is short by just one.
    const std::string data(31, 'q');
    struct Case {
        int headStatus;
        std::string headBody;  // its length is the declared Content-Length
        std::string want;      // empty: success
    } cases[] = {
        {200, data, ""},
        {200, std::string(30, 'q'), "бакет: запись _stashwell-check не подтвердилась: код 200, размер 30 из 31, <nil>"},
        {404, "", "бакет: запись _stashwell-check не подтвердилась: код 404, размер 0 из 31, <nil>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headStatus);
        // Each case adds two requests, so the PUT of this case is found at this index and its HEAD
        // right after it.
        size_t before = seen().size();
        answer([&](const Seen& s, httplib::Response& res) {
            // The PUT is left alone and so gets 200. The failures below therefore come from the
            // confirmation and not from the upload.
            if (s.method == "HEAD") {
                res.status = c.headStatus;
                // The server sends no body in answer to HEAD but still declares its length, and
                // that length is what Put compares.
                res.set_content(c.headBody, "application/octet-stream");
            }
        });
        auto st = p.Put("_stashwell-check", data);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.want);
        }
        auto reqs = seen();
        // Also holds for the failing cases: neither the upload nor the HEAD is repeated when the
        // confirmation does not agree.
        ASSERT_EQ(reqs.size(), before + 2);
        const Seen& put = reqs[before];
        EXPECT_EQ(put.method, "PUT");
        EXPECT_EQ(put.body, data);
        // Content-MD5 is the Base64 of the 16 raw digest bytes, not of their hex form.
        EXPECT_EQ(put.header("Content-MD5"), base64Encode(md5(data)));
        EXPECT_EQ(put.header("x-amz-content-sha256"), sha(data));
        EXPECT_TRUE(put.signatureOK);
        EXPECT_EQ(reqs[before + 1].method, "HEAD");
        EXPECT_TRUE(reqs[before + 1].signatureOK);
    }
}

// Transport failures come back unchanged, still recognisable by their kind; HEAD then reports
// status 0.
TEST_F(BucketFake, TransportErrorsUnchanged) {
    // A bucket on a port where nothing listens.
    Provider gone = p;
    // Only the copy is redirected; p itself still points at the fake.
    gone.Endpoint = "127.0.0.1:1";
    auto st = gone.Put("k", "data");
    ASSERT_FALSE(st);
    // Compared by kind and not by text, so callers can tell a failed connection from a refusal by
    // the service.
    EXPECT_TRUE(st.error().is(net::errConnect())) << st.error().message();
    // Starts at a value that Head does not report, so the 0 below proves that it was written even
    // though the call failed.
    int status = -1;
    auto length = gone.Head("k", &status);
    ASSERT_FALSE(length);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(length.error().is(net::errConnect()));
}

TEST_F(BucketFake, GetAndOpenAskForIdentity) {
    // The same answer serves both calls: Get returns the body whole, Open hands it out as a stream
    // with its size and type.
    answer([](const Seen&, httplib::Response& res) { res.set_content("содержимое", "text/plain; charset=utf-8"); });
    int status = 0;
    auto got = p.Get("k", &status);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "содержимое");
    EXPECT_EQ(status, 200);
    auto opened = p.Open("k");
    ASSERT_TRUE(opened);
    // Counted in bytes: the 10 Cyrillic letters take 20.
    EXPECT_EQ(opened->Size, int64_t(std::string("содержимое").size()));
    EXPECT_EQ(opened->ContentType, "text/plain; charset=utf-8");
    // The body is not read to its end here, and closing it must still succeed.
    EXPECT_TRUE(opened->Body->close());
    for (const auto& s : seen()) {
        // Asking for "identity" keeps the answer uncompressed, so the length received is the
        // length of the stored object.
        EXPECT_EQ(s.header("Accept-Encoding"), "identity");
        EXPECT_TRUE(s.signatureOK);
    }
}

// The limit of what any bucket takes is checked before anything is sent; exactly 5 GiB still
// goes out as one upload.
TEST_F(BucketFake, UploadLimit) {
    class Failing final : public Reader {
    public:
        Result<size_t> read(std::span<char>) override {
            ++reads;
            return std::unexpected(err);
        }
        Error err = Error::fixed("источник оборвался");
        int reads = 0;
    };
    Failing r;
    auto st = p.PutStream("disk/u/huge.iso", r, maxObject + 1, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "бакет: disk/u/huge.iso: 5497558138881 байт — больше 5 ТБ, такой объект не примет ни один бакет");
    EXPECT_EQ(r.reads, 0);
    EXPECT_TRUE(seen().empty());

    st = p.PutStream("disk/u/huge.iso", r, maxUpload, "application/x-iso9660-image");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(r.err)) << st.error().message();  // the body was being sent
    EXPECT_GT(r.reads, 0);
}

// A key's "." and ".." parts go over the wire exactly as they were signed, whatever the request.
TEST_F(BucketFake, DotSegmentsAreSentAsSigned) {
    answer([](const Seen&, httplib::Response& res) { res.set_content("x", "application/octet-stream"); });
    StringReader r("abc");
    ASSERT_TRUE(p.PutStream("a/../b", r, 3, ""));
    ASSERT_TRUE(p.Get("g/.."));
    ASSERT_TRUE(p.Delete("./c/."));
    auto reqs = seen();
    ASSERT_EQ(reqs.size(), 3u);
    const char* want[] = {"/bkt/a/../b", "/bkt/g/..", "/bkt/./c/."};
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].target, want[i]);
        EXPECT_TRUE(reqs[i].signatureOK) << want[i];
    }
}

// A streamed upload declares its payload unsigned and carries the content type when given.
TEST_F(BucketFake, PutStreamRequest) {
    ManualClock clock(Time::fromUnix(1'700'000'000));
    p.clock = &clock;  // the signature's time comes from the store's clock
    for (const char* type : {"message/rfc822", ""}) {
        StringReader r("письмо");
        auto st = p.PutStream("mail/u/Входящие/1.2.eml", r, int64_t(std::string("письмо").size()), type);
        ASSERT_TRUE(st) << st.error().message();
    }
    auto reqs = seen();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/bkt/mail/u/%D0%92%D1%85%D0%BE%D0%B4%D1%8F%D1%89%D0%B8%D0%B5/1.2.eml");
    EXPECT_EQ(reqs[0].body, "письмо");
    EXPECT_EQ(reqs[0].header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(reqs[0].header("Content-Type"), "message/rfc822");
    EXPECT_EQ(reqs[1].header("Content-Type"), "<absent>");
    // A body the source listed no MD5 for still carries its own: buckets with Object Lock take
    // no upload without it.
    EXPECT_EQ(reqs[0].header("Content-MD5"), base64Encode(md5("письмо")));
    EXPECT_EQ(reqs[0].header("x-amz-date"), "20231114T221320Z");
    EXPECT_TRUE(reqs[0].signatureOK);
    EXPECT_TRUE(reqs[1].signatureOK);
}

// With the content's MD5 known, the upload carries it as Content-MD5 (Base64 of the 16 bytes),
// so the service itself refuses a body that differs; an MD5 that is not one is left out.
TEST_F(BucketFake, PutStreamCarriesContentMD5) {
    const std::string body = "фото";
    const std::string hex = hexLower(md5(body));
    // A valid digest, a text that is no digest, and none at all: all three uploads must succeed,
    // and only the first may carry the header.
    for (const std::string& given : {hex, std::string("not-an-md5"), std::string()}) {
        StringReader r(body);
        auto st = p.PutStreamMD5("disk/u/a.jpg", r, int64_t(body.size()), "image/jpeg", given);
        ASSERT_TRUE(st) << st.error().message();
    }
    auto reqs = seen();
    ASSERT_EQ(reqs.size(), 3u);
    // The caller passes 32 hex digits, which are turned back into 16 bytes before the Base64
    // encoding.
    EXPECT_EQ(reqs[0].header("Content-MD5"), base64Encode(md5(body)));
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_TRUE(reqs[0].signatureOK);
    // A malformed digest is dropped without failing the upload; sent as it is, the service could
    // refuse a good body because of it.
    EXPECT_EQ(reqs[1].header("Content-MD5"), "<absent>");
    EXPECT_EQ(reqs[2].header("Content-MD5"), "<absent>");
}

// An answer far longer than any real one (a listing that never ends, a page of 17 MiB, an
// oversize object for a whole read) fails its request with a clear message once the limit is
// passed; the client stops reading there instead of holding it all.
TEST_F(BucketFake, OversizeAnswersEndTheRequest) {
    const std::string head = page("<ListBucketResult><IsTruncated>false</IsTruncated>");
    const std::string entry = "<Contents><Key>k</Key><Size>1</Size></Contents>";
    constexpr size_t endless = size_t(256) << 20;  // never reached by a client that stops in time
    struct Case {
        const char* name;
        size_t length;  // bytes the fake would send
        bool chunked;   // no length declared
        std::function<Status(Provider&)> call;
        std::string want;
    } cases[] = {
        {"listing that never ends", endless, true, [](Provider& p) { return status(p.List("")); },
         "бакет: список: ответ службы больше 16 МБ"},
        {"listing page of 17 MiB", size_t(17) << 20, false, [](Provider& p) { return status(p.List("")); },
         "бакет: список: ответ службы больше 16 МБ"},
        {"whole read of 17 MiB", size_t(17) << 20, false, [](Provider& p) { return status(p.Get("k")); },
         "бакет: чтение k: ответ службы больше 16 МБ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = std::make_shared<std::atomic<size_t>>(0);
        answer([&, sent](const Seen&, httplib::Response& res) {
            auto provide = [&, sent](size_t offset, httplib::DataSink& sink) {
                std::string chunk = offset == 0 ? head : "";
                while (chunk.size() < 65536) chunk += entry;
                chunk.resize(std::min(chunk.size(), c.length - offset));
                if (!sink.write(chunk.data(), chunk.size())) return false;
                *sent += chunk.size();
                if (c.chunked && offset + chunk.size() == c.length) sink.done();
                return true;
            };
            if (c.chunked) {
                res.set_chunked_content_provider("application/xml", [provide](size_t offset, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
            } else {
                res.set_content_provider(
                    c.length, "application/xml",
                    [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
            }
        });
        Status st = c.call(p);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.want);
        if (c.chunked) {
            EXPECT_LT(sent->load(), size_t(64) << 20);
        }
    }
}

// A service that hands out the same page again and again would make the listing endless.
TEST_F(BucketFake, RepeatedPageStops) {
    // The page is marked as truncated but has no token, so the next request continues after "a",
    // and the answer is the same page again.
    answer([](const Seen&, httplib::Response& res) {
        res.set_content(page("<R><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents></R>"),
                        "application/xml");
    });
    auto listed = p.List("");
    // The listing fails as a whole instead of returning the keys gathered so far, so an incomplete
    // list cannot be taken for a full one.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "бакет: список: служба снова отдала ту же страницу");
    // The first page is accepted and the second is recognised as its repeat, so there is no third
    // request.
    EXPECT_EQ(seen().size(), 2u);
}

}  // namespace
}  // namespace sw::s3
