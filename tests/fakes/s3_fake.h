// A scripted S3 bucket over TLS on loopback, for what s3rver cannot do: listing and aborting
// unfinished multipart uploads, refusing a part on demand, and giving a multipart object S3's
// own ETag (the MD5 of the parts' MD5s, "-" and the number of parts), copying an object on the
// service's side with S3's URL-encoded copy source. Path-style addressing,
// one bucket, everything held in memory; signatures are not checked.
//
//   sw::fakes::S3Fake s3(sw::s3::testing::tlsDir().string(), "bkt");
//   provider.Endpoint = s3.endpoint();
//   s3.failPart(3);  // every later upload of part 3 is answered 500
//   s3.object("disk/u/film.mkv")->body ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sw::fakes {

class S3Fake {
public:
    // certDir holds server.pem and server.key.
    S3Fake(const std::string& certDir, std::string bucket);
    ~S3Fake();
    S3Fake(const S3Fake&) = delete;
    S3Fake& operator=(const S3Fake&) = delete;

    // "127.0.0.1:<port>", the provider's Endpoint.
    std::string endpoint() const;

    struct Stored {
        std::string body;
        std::string etag;  // without quotes
        std::string contentType;
        std::map<std::string, std::string> meta;  // x-amz-meta-* fields, names in lower case
    };
    std::optional<Stored> object(const std::string& key) const;
    size_t objectCount() const;
    // The keys of the uploads begun and neither completed nor aborted, one per upload.
    std::vector<std::string> unfinished() const;
    // An upload begun outside the client, as a killed run leaves it: its id.
    std::string beginUpload(const std::string& key, const std::string& firstPart);

    // Every later upload of this part number is answered with status.
    void failPart(int number, int status = 500);
    // Answers the listing of unfinished uploads with 501, as s3rver does; or, asObjects, with a
    // listing of the objects, as a service that does not know the request may.
    void refuseUploadListing(bool asObjects = false);
    // Unfinished uploads listed per page (so that paging is used); at first 1000.
    void uploadsPerPage(int n);

    // The most part uploads that were being received at the same time.
    int partsAtOncePeak() const;
    // Counts of requests by kind: "create", "part", "complete", "abort", "list-uploads", "put",
    // "copy" (CopyObject, which keeps the object's metadata), "copy-part" (UploadPartCopy).
    int requests(const std::string& kind) const;
    // The SignedHeaders list of the last upload begun ("" before the first).
    std::string createSignedHeaders() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sw::fakes
