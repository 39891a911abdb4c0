// Helpers shared by the bucket client's tests: a throw-away CA trusted through SSL_CERT_FILE,
// a generated stream of known content, and an s3rver child process on loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/stream.h"

namespace sw::s3::testing {

namespace fs = std::filesystem;

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The test CA, kept in the build tree and shared by the test processes (made under a lock,
// renewed when older than a day, as its certificates last two), trusted through SSL_CERT_FILE
// from the first call on. That must come before the shared HTTP clients are first used: they
// read SSL_CERT_FILE once.
const fs::path& tlsDir();

// size bytes of a repeatable pattern, handed out in whatever pieces the reader asks for.
class PatternReader final : public ReadCloser {
public:
    explicit PatternReader(int64_t size, uint64_t seed = 1) : left_(size), state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    Result<size_t> read(std::span<char> buf) override;
    Status close() override {
        closed = true;
        return {};
    }
    bool closed = false;

private:
    int64_t left_;
    uint64_t state_;
};

// Reads r to its end: the byte count and the SHA-256 of what came.
struct Drained {
    int64_t size = 0;
    std::string sha;
};
Result<Drained> drain(Reader& r);

// s3rver over TLS on a free loopback port with the given buckets; stopped with the object.
// It ends by itself when this process ends, because its standard input closes then.
class S3rver {
public:
    // What the peer adds to s3rver (s3rver_start.js).
    struct Options {
        std::string versioning{};     // the versioning status its buckets answer; empty: s3rver's own
        std::string refuseDeletes{};  // "AccessDenied" or "ObjectLock": every DELETE is refused so
    };
    explicit S3rver(std::vector<std::string> buckets) : S3rver(std::move(buckets), Options{}) {}
    S3rver(std::vector<std::string> buckets, const Options& opts);
    ~S3rver();
    S3rver(const S3rver&) = delete;
    S3rver& operator=(const S3rver&) = delete;

    int port() const { return port_; }
    // Where s3rver keeps its files.
    fs::path dataDir() const { return data_.path() / "data"; }
    // Every request so far, as "METHOD URL MD5 COPY-SOURCE" lines (s3rver_start.js).
    std::vector<std::string> requests() const;
    // How many requests so far had this method (and, when given, a copy source).
    int count(std::string_view method, bool copies = false) const;
    // Uploads of objects into bucket that came without Content-MD5 (copies made by the service
    // need none).
    int uploadsWithoutMD5(std::string_view bucket) const;

private:
    TempDir data_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace sw::s3::testing
