/*
 * Imitates an S3 bucket in memory behind a TLS server on loopback, with whole objects, multipart
 * uploads, server-side copies and listings. The request method, the key in the path and the query
 * parameters select the operation. An upload collects numbered parts until a completing POST joins
 * them into an object or a DELETE drops them. All this state sits in Impl under one mutex, shared
 * by the server's worker threads and the test, which can script failures and read back objects and
 * request counts.
 */
#include "fakes/s3_fake.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/crypto.h"

namespace sw::fakes {

namespace {

std::string xmlEscape(const std::string& s) {
    std::string out;
    // Going character by character keeps the ampersand of an inserted entity from being escaped
    // again. Quotes stay as they are, since the results are used only as element text.
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

void error(httplib::Response& res, int status, const std::string& code) {
    res.status = status;
    res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code></Error>",
                    "application/xml");
}

// The value of <name> in the first place it occurs after from; npos-safe.
std::string between(const std::string& doc, const std::string& name, size_t& from) {
    // The closing bracket is part of the search text, so looking for Part does not stop at
    // PartNumber.
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t a = doc.find(open, from);
    if (a == std::string::npos) {
        from = std::string::npos;
        return {};
    }
    a += open.size();
    size_t b = doc.find(close, a);
    if (b == std::string::npos) {
        from = std::string::npos;
        return {};
    }
    // Moving past the closing tag lets the next call find the next element. A missing element and
    // an empty one both return "", and only from, set to npos when nothing was found, tells them
    // apart.
    from = b + close.size();
    return doc.substr(a, b - a);
}

}  // namespace

// Holds the server and the bucket's state. The mutex is not recursive, so it matters who locks:
// get() and post() hold it for the helpers they call, while copy() and copyPart() lock it
// themselves and must be entered without it.
struct S3Fake::Impl {
    Impl(const std::string& dir, std::string b)
        : svr((dir + "/server.pem").c_str(), (dir + "/server.key").c_str()), bucket(std::move(b)) {}

    struct Upload {
        std::string key;
        // Keyed by part number, so a part sent again replaces the earlier one.
        std::map<int, std::string> parts;
        // Content type and metadata arrive with the request that starts the upload and wait here
        // until the finished object takes them over.
        std::string contentType;
        std::map<std::string, std::string> meta;
    };

    httplib::SSLServer svr;
    std::string bucket;
    int port = 0;
    std::thread thread;
    mutable std::mutex mu;  // guards everything below
    std::map<std::string, Stored> objects;
    std::map<std::string, Upload> uploads;  // by id
    std::map<int, int> failing;             // part number to status
    // uploadsAsObjects has an effect only while listUploads is false.
    bool listUploads = true, uploadsAsObjects = false;
    int perPage = 1000;
    // Parts being received right now, and the highest value that number has reached.
    int receiving = 0, receivingPeak = 0;
    std::map<std::string, int> counts;
    std::string createSigned;
    int nextId = 1;

    // The object key of a request, "" for the bucket itself; nullopt for another bucket.
    std::optional<std::string> keyOf(const httplib::Request& req) const {
        const std::string root = "/" + bucket;
        if (req.path == root) return std::string();
        // The slash keeps apart buckets whose names start alike: for bucket "b", "/b/x/y" gives
        // "x/y", while "/bc/x" gives nullopt.
        if (!req.path.starts_with(root + "/")) return std::nullopt;
        return req.path.substr(root.size() + 1);
    }

    static std::map<std::string, std::string> metaOf(const httplib::Request& req) {
        std::map<std::string, std::string> out;
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            // Header names are case-insensitive, so they are lowered before the prefix is
            // compared. The prefix has 11 characters: "X-Amz-Meta-Mtime" is stored as "mtime".
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower.starts_with("x-amz-meta-")) out[lower.substr(11)] = value;
        }
        return out;
    }

    // The caller must hold mu, as nextId changes. The counter alone makes ids unique within one
    // fake. Ids sort as text, so one starting "up10" is listed before one starting "up2".
    std::string newId() { return "up" + std::to_string(nextId++) + "-" + hexLower(randomBytes(4)); }

    void get(const httplib::Request& req, httplib::Response& res) {
        auto key = keyOf(req);
        if (!key) return error(res, 404, "NoSuchBucket");
        // Held for the whole answer, because the listing helpers read the maps without locking.
        std::lock_guard lock(mu);
        // The bucket's special queries also have an empty key, so they must be tested before the
        // plain object listing.
        if (key->empty() && req.has_param("uploads")) return listUploadsPage(req, res);
        // A bucket that never had versioning answers with an empty configuration.
        if (key->empty() && req.has_param("versioning"))
            return res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><VersioningConfiguration/>",
                                   "application/xml");
        if (key->empty()) return listObjects(req, res);
        auto it = objects.find(*key);
        if (it == objects.end()) return error(res, 404, "NoSuchKey");
        // ETags are stored bare and get their quotes in each answer, which lets post() compare
        // them without unquoting the stored side.
        res.set_header("ETag", "\"" + it->second.etag + "\"");
        for (const auto& [name, value] : it->second.meta) res.set_header("x-amz-meta-" + name, value);
        res.set_content(it->second.body,
                        it->second.contentType.empty() ? "binary/octet-stream" : it->second.contentType.c_str());
    }

    void listObjects(const httplib::Request& req, httplib::Response& res) {
        const std::string prefix = req.get_param_value("prefix");
        std::string doc =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>false</IsTruncated>";
        // The map supplies the keys in sorted order. All matches go into one document, and an
        // empty prefix matches every key.
        for (const auto& [key, o] : objects) {
            if (!key.starts_with(prefix)) continue;
            doc += "<Contents><Key>" + xmlEscape(key) + "</Key><Size>" + std::to_string(o.body.size()) +
                   "</Size><ETag>&quot;" + o.etag +
                   "&quot;</ETag><LastModified>2099-01-01T00:00:00.000Z</LastModified>"
                   "</Contents>";
        }
        res.set_content(doc + "</ListBucketResult>", "application/xml");
    }

    void listUploadsPage(const httplib::Request& req, httplib::Response& res) {
        // Counted before any refusal, so tests can tell how often a client tried a listing the
        // server does not support.
        counts["list-uploads"]++;
        // Acts like a server that ignores the uploads parameter and answers with the objects
        // instead.
        if (!listUploads && uploadsAsObjects) return listObjects(req, res);
        if (!listUploads) return error(res, 501, "NotImplemented");
        const std::string prefix = req.get_param_value("prefix");
        const std::string afterKey = req.get_param_value("key-marker");
        const std::string afterId = req.get_param_value("upload-id-marker");
        // In key order, then by id, as S3 lists them.
        std::vector<std::pair<std::string, std::string>> all;
        for (const auto& [id, u] : uploads)
            if (u.key.starts_with(prefix)) all.emplace_back(u.key, id);
        std::sort(all.begin(), all.end());
        std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListMultipartUploadsResult>";
        int n = 0;
        bool more = false;
        std::pair<std::string, std::string> last;
        for (const auto& e : all) {
            // Skips everything up to and including the marker pair, so a page starts right after
            // the last entry of the one before.
            if (!afterKey.empty() && e <= std::make_pair(afterKey, afterId)) continue;
            // Tested before an entry is added, so more is set only if another entry really
            // follows. With perPage 2 and keys a, b and c, the first page lists a and b and names
            // b as its marker; the second lists c and is not truncated. Exactly two uploads fit
            // one page with no further request.
            if (n == perPage) {
                more = true;
                break;
            }
            doc += "<Upload><Key>" + xmlEscape(e.first) + "</Key><UploadId>" + e.second +
                   "</UploadId><Initiated>2099-01-01T00:00:00.000Z</Initiated></Upload>";
            last = e;
            n++;
        }
        doc += std::string("<IsTruncated>") + (more ? "true" : "false") + "</IsTruncated>";
        if (more)
            doc += "<NextKeyMarker>" + xmlEscape(last.first) + "</NextKeyMarker><NextUploadIdMarker>" + last.second +
                   "</NextUploadIdMarker>";
        res.set_content(doc + "</ListMultipartUploadsResult>", "application/xml");
    }

    void put(const httplib::Request& req, httplib::Response& res) {
        auto key = keyOf(req);
        if (!key || key->empty()) return error(res, 400, "InvalidRequest");
        // Both a whole object and a part must match the Content-MD5 they came with.
        if (req.has_header("Content-MD5") && req.get_header_value("Content-MD5") != base64Encode(md5(req.body)))
            return error(res, 400, "BadDigest");
        // The copy header is looked at first because copies use PUT as well; with an uploadId the
        // copied bytes become a part, without one a whole object. Neither branch may hold mu here,
        // as both functions lock it.
        if (req.has_header("x-amz-copy-source")) {
            if (req.has_param("uploadId")) return copyPart(*key, req, res);
            return copy(*key, req.get_header_value("x-amz-copy-source"), res);
        }
        if (!req.has_param("uploadId")) {
            std::lock_guard lock(mu);
            counts["put"]++;
            // Replaces an existing object together with its content type and metadata. The ETag of
            // an object stored whole is the MD5 of its body.
            objects[*key] =
                Stored{req.body, hexLower(md5(req.body)), req.get_header_value("Content-Type"), metaOf(req)};
            res.set_header("ETag", "\"" + hexLower(md5(req.body)) + "\"");
            return;
        }
        const int number = std::stoi(req.get_param_value("partNumber"));
        {
            // The lock covers only the checks and the counting and is dropped before the pause, or
            // parts could never overlap and the peak would stay at 1.
            std::lock_guard lock(mu);
            counts["part"]++;
            // A scripted failure comes before the upload lookup and counts as a part request, but
            // not as a part being received.
            if (auto f = failing.find(number); f != failing.end()) return error(res, f->second, "InternalError");
            auto u = uploads.find(req.get_param_value("uploadId"));
            if (u == uploads.end() || u->second.key != *key) return error(res, 404, "NoSuchUpload");
            receiving++;
            receivingPeak = std::max(receivingPeak, receiving);
        }
        // Long enough for parts sent at the same time to be seen as such.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mu);
        // Lowered before the lookup that may return early, so each raise is matched by one
        // decrease.
        receiving--;
        // Looked up again because another request may have completed or aborted the upload during
        // the pause, which would leave the earlier iterator dangling.
        auto u = uploads.find(req.get_param_value("uploadId"));
        if (u == uploads.end()) return error(res, 404, "NoSuchUpload");
        u->second.parts[number] = req.body;
        res.set_header("ETag", "\"" + hexLower(md5(req.body)) + "\"");
    }

    // CopyObject: the source "/bucket/key", URL-encoded; metadata is copied with the body.
    void copy(const std::string& to, const std::string& source, httplib::Response& res) {
        // The false argument keeps a plus sign as it is instead of turning it into a space.
        const std::string from = httplib::detail::decode_url(source, false);
        const std::string head = "/" + bucket + "/";
        std::lock_guard lock(mu);
        counts["copy"]++;
        // A source outside this bucket is treated like a missing key.
        auto it = from.starts_with(head) ? objects.find(from.substr(head.size())) : objects.end();
        if (it == objects.end()) return error(res, 404, "NoSuchKey");
        // Adding to a std::map leaves iterators valid, so the source entry can still be read for
        // the answer below, even when an object is copied onto itself.
        objects[to] = it->second;
        res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CopyObjectResult><ETag>&quot;" + it->second.etag +
                            "&quot;</ETag><LastModified>2099-01-01T00:00:00.000Z</LastModified>"
                            "</CopyObjectResult>",
                        "application/xml");
    }

    // UploadPartCopy: a range ("bytes=a-b") of the copy source becomes a part of the upload.
    void copyPart(const std::string& to, const httplib::Request& req, httplib::Response& res) {
        const std::string from = httplib::detail::decode_url(req.get_header_value("x-amz-copy-source"), false);
        const std::string head = "/" + bucket + "/";
        std::lock_guard lock(mu);
        counts["copy-part"]++;
        auto it = from.starts_with(head) ? objects.find(from.substr(head.size())) : objects.end();
        if (it == objects.end()) return error(res, 404, "NoSuchKey");
        auto u = uploads.find(req.get_param_value("uploadId"));
        // The upload must belong to the target key, as with parts sent in a request body.
        if (u == uploads.end() || u->second.key != to) return error(res, 404, "NoSuchUpload");
        std::string range = req.get_header_value("x-amz-copy-source-range");
        if (!range.starts_with("bytes=") || range.find('-') == std::string::npos)
            return error(res, 400, "InvalidArgument");
        range = range.substr(6);
        const size_t a = std::stoull(range.substr(0, range.find('-')));
        // Both ends are inclusive: "bytes=5-9" gives a as 5 and b as 9, and b - a + 1 takes 5
        // bytes.
        const size_t b = std::stoull(range.substr(range.find('-') + 1));
        // Since b is inclusive, it must stay below the size: for 10 bytes the last valid value is
        // 9. An empty source object therefore has no valid range.
        if (a > b || b >= it->second.body.size()) return error(res, 416, "InvalidRange");
        std::string bytes = it->second.body.substr(a, b - a + 1);
        // Worked out before the bytes are moved into the part map on the next line.
        const std::string etag = hexLower(md5(bytes));
        u->second.parts[std::stoi(req.get_param_value("partNumber"))] = std::move(bytes);
        res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CopyPartResult><ETag>&quot;" + etag +
                            "&quot;</ETag><LastModified>2099-01-01T00:00:00.000Z</LastModified></CopyPartResult>",
                        "application/xml");
    }

    void post(const httplib::Request& req, httplib::Response& res) {
        auto key = keyOf(req);
        if (!key || key->empty()) return error(res, 400, "InvalidRequest");
        std::lock_guard lock(mu);
        // The uploads parameter starts a multipart upload; a POST without it is taken as the
        // request to complete one.
        if (req.has_param("uploads")) {
            counts["create"]++;
            const std::string auth = req.get_header_value("Authorization");
            const size_t at = auth.find("SignedHeaders=");
            // Skips the 14 characters of "SignedHeaders=" and stops before the next comma, so
            // "SignedHeaders=host;x-amz-date, Signature=" yields "host;x-amz-date". With no comma
            // the length is huge and substr() cuts it at the end of the text.
            createSigned = at == std::string::npos ? "" : auth.substr(at + 14, auth.find(',', at) - at - 14);
            const std::string id = newId();
            uploads[id] = Upload{*key, {}, req.get_header_value("Content-Type"), metaOf(req)};
            res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult><Bucket>" +
                                bucket + "</Bucket><Key>" + xmlEscape(*key) + "</Key><UploadId>" + id +
                                "</UploadId></InitiateMultipartUploadResult>",
                            "application/xml");
            return;
        }
        counts["complete"]++;
        auto u = uploads.find(req.get_param_value("uploadId"));
        if (u == uploads.end() || u->second.key != *key) return error(res, 404, "NoSuchUpload");
        std::string body, digests;
        int count = 0;
        // Each round takes the next Part element of the request; between() sets from to npos when
        // there are no more.
        for (size_t from = 0;;) {
            std::string part = between(req.body, "Part", from);
            if (from == std::string::npos) break;
            size_t at = 0;
            const int number = std::stoi(between(part, "PartNumber", at));
            // Searching from the start of the part again allows PartNumber and ETag to come in
            // either order.
            at = 0;
            std::string etag = between(part, "ETag", at);
            // Clients may send the ETag with quotes, while the digest it is compared with has
            // none.
            etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
            auto p = u->second.parts.find(number);
            // Parts must be listed as 1, 2, 3 without gaps, each uploaded before and with a
            // matching MD5. A list of 1 and 3 fails at 3, because count + 1 is 2 there. Parts that
            // were uploaded but not listed are left out of the object.
            if (number != count + 1 || p == u->second.parts.end() || hexLower(md5(p->second)) != etag)
                return error(res, 400, "InvalidPart");
            body += p->second;
            digests += md5(p->second);
            count++;
        }
        if (count == 0) return error(res, 400, "MalformedXML");
        // The ETag of a multipart object is the MD5 of the joined raw part digests, followed by a
        // dash and the number of parts: three parts give 32 hex digits and "-3". It is thus not
        // the MD5 of the body.
        const std::string etag = hexLower(md5(digests)) + "-" + std::to_string(count);
        objects[*key] = Stored{std::move(body), etag, u->second.contentType, u->second.meta};
        // Must come after the line above, which still reads the upload through u. The error
        // returns before it leave the upload in place, so a client can complete it again or abort
        // it.
        uploads.erase(u);
        // S3 answers 200 before the document; a failure could still come inside it.
        res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUploadResult><ETag>&quot;" + etag +
                            "&quot;</ETag></CompleteMultipartUploadResult>",
                        "application/xml");
    }

    void del(const httplib::Request& req, httplib::Response& res) {
        auto key = keyOf(req);
        if (!key || key->empty()) return error(res, 400, "InvalidRequest");
        std::lock_guard lock(mu);
        // With an uploadId the DELETE aborts that upload and leaves any object under the same key
        // alone.
        if (req.has_param("uploadId")) {
            counts["abort"]++;
            auto u = uploads.find(req.get_param_value("uploadId"));
            if (u == uploads.end() || u->second.key != *key) return error(res, 404, "NoSuchUpload");
            uploads.erase(u);
            res.status = 204;
            return;
        }
        // Deleting a key that does not exist also answers 204, as S3 does.
        objects.erase(*key);
        res.status = 204;
    }
};

S3Fake::S3Fake(const std::string& certDir, std::string bucket)
    : impl_(std::make_unique<Impl>(certDir, std::move(bucket))) {
    // The routes keep this reference, which stays valid because impl_ holds the Impl at a fixed
    // address until the server has stopped.
    Impl& m = *impl_;
    // Checked before anything starts, so a wrong certificate directory fails here with its name
    // rather than later as a failed connection.
    if (!m.svr.is_valid()) throw std::runtime_error("S3 fake: unusable certificate in " + certDir);
    // One request per connection: a client's idle connection never keeps a worker from stopping.
    m.svr.set_keep_alive_max_count(1);
    m.svr.Get(".*", [&m](const httplib::Request& q, httplib::Response& r) { m.get(q, r); });
    m.svr.Put(".*", [&m](const httplib::Request& q, httplib::Response& r) { m.put(q, r); });
    m.svr.Post(".*", [&m](const httplib::Request& q, httplib::Response& r) { m.post(q, r); });
    m.svr.Delete(".*", [&m](const httplib::Request& q, httplib::Response& r) { m.del(q, r); });
    m.port = m.svr.bind_to_any_port("127.0.0.1");
    if (m.port <= 0) throw std::runtime_error("S3 fake: no port");
    // The constructor returns only once the accept loop runs, so endpoint() can be used at once
    // and a stop() right afterwards is not lost.
    m.thread = std::thread([&m] { m.svr.listen_after_bind(); });
    while (!m.svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

S3Fake::~S3Fake() {
    // stop() makes listen_after_bind() return; without it the join would wait forever. Both must
    // happen before impl_ is destroyed, as the thread uses its server.
    impl_->svr.stop();
    impl_->thread.join();
}

std::string S3Fake::endpoint() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::optional<S3Fake::Stored> S3Fake::object(const std::string& key) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->objects.find(key);
    if (it == impl_->objects.end()) return std::nullopt;
    // Returns a copy, so the caller can look at it while requests go on changing the bucket.
    return it->second;
}

size_t S3Fake::objectCount() const {
    std::lock_guard lock(impl_->mu);
    return impl_->objects.size();
}

std::vector<std::string> S3Fake::unfinished() const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> out;
    for (const auto& [id, u] : impl_->uploads) out.push_back(u.key);
    // The map is ordered by upload id, so the keys need sorting. A key with two open uploads
    // appears twice.
    std::sort(out.begin(), out.end());
    return out;
}

std::string S3Fake::beginUpload(const std::string& key, const std::string& firstPart) {
    std::lock_guard lock(impl_->mu);
    const std::string id = impl_->newId();
    // Puts in place an upload that already holds part 1, as an interrupted client would leave
    // behind, without raising any request count.
    impl_->uploads[id] = Impl::Upload{key, {{1, firstPart}}, "", {}};
    return id;
}

void S3Fake::failPart(int number, int status) {
    std::lock_guard lock(impl_->mu);
    // Stays in force for every later try of this part number, in any upload; a second call for the
    // same number replaces the status.
    impl_->failing[number] = status;
}

void S3Fake::refuseUploadListing(bool asObjects) {
    std::lock_guard lock(impl_->mu);
    impl_->listUploads = false;
    impl_->uploadsAsObjects = asObjects;
}

void S3Fake::uploadsPerPage(int n) {
    std::lock_guard lock(impl_->mu);
    // Must be above 0: with 0 a page would stop before its first entry and have no marker to
    // continue from.
    impl_->perPage = n;
}

int S3Fake::partsAtOncePeak() const {
    std::lock_guard lock(impl_->mu);
    // The highest value since the fake was built; it is not reset between uploads.
    return impl_->receivingPeak;
}

int S3Fake::requests(const std::string& kind) const {
    std::lock_guard lock(impl_->mu);
    // The kinds are the names counted above, such as "put", "part", "create" and "abort". Object
    // downloads, plain listings and object deletions are not counted, so asking for them gives 0.
    auto it = impl_->counts.find(kind);
    return it == impl_->counts.end() ? 0 : it->second;
}

std::string S3Fake::createSignedHeaders() const {
    std::lock_guard lock(impl_->mu);
    // Taken from the latest request that started an upload, and empty if its Authorization field
    // named no signed headers.
    return impl_->createSigned;
}

}  // namespace sw::fakes
