// The bucket client: one bucket at one S3-compatible service, used as a copy destination.
#pragma once

#include <string>

namespace sw::s3 {

// One bucket at one service. Holds only its settings; copies may be used by several tasks at
// once, and no method changes it.
struct Provider {
    std::string Name;      // label at the head of every error message ("бакет")
    std::string Endpoint;  // host[:port], no scheme, no trailing slash
    std::string Region;    // region of the signature scope, used as written
    std::string Bucket;
    std::string Access;  // access key identifier
    std::string Secret;  // secret access key; only derives the signing key, never sent
    bool VHost = false;  // virtual-host addressing instead of path style
};

}  // namespace sw::s3
