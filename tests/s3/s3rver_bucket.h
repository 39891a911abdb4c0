// The bucket client's settings for one bucket of the test s3rver.
#pragma once

#include <string>

#include "s3/provider.h"
#include "s3/support.h"

namespace sw::s3::testing {

inline Provider s3rverBucket(const S3rver& server, const std::string& bucket) {
    Provider p;
    p.Name = "бакет";
    p.Endpoint = "127.0.0.1:" + std::to_string(server.port());
    p.Region = "us-east-1";
    p.Bucket = bucket;
    p.Access = "S3RVER";  // s3rver's own keys
    p.Secret = "S3RVER";
    return p;
}

}  // namespace sw::s3::testing
