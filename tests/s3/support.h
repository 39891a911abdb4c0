// Helpers shared by the bucket client's tests: a throw-away CA trusted through SSL_CERT_FILE,
// a generated stream of known content, and an s3rver child process on loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

#include "core/crypto.h"
#include "core/stream.h"

extern char** environ;

namespace sw::s3::testing {

namespace fs = std::filesystem;

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "sw-s3-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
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
inline const fs::path& tlsDir() {
    static const fs::path dir = [] {
        fs::path d = fs::path(STASHWELL_BINARY_DIR) / "tests" / "s3" / "tls";
        fs::create_directories(d.parent_path());
        std::string cmd = "flock '" + d.string() + ".lock' sh -c \"find '" + d.string() +
                          "' -name ca.pem -mmin +1440 -delete 2>/dev/null; bash '" + std::string(STASHWELL_SOURCE_DIR) +
                          "/tests/peers/make_ca.sh' '" + d.string() + "'\"";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_ca.sh failed");
        setenv("SSL_CERT_FILE", (d / "ca.pem").c_str(), 1);
        return d;
    }();
    return dir;
}

// size bytes of a repeatable pattern, handed out in whatever pieces the reader asks for.
class PatternReader final : public ReadCloser {
public:
    explicit PatternReader(int64_t size, uint64_t seed = 1) : left_(size), state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = size_t(std::min<int64_t>(left_, int64_t(buf.size())));
        for (size_t i = 0; i < n; ++i) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            buf[i] = char(state_ >> 56);
        }
        left_ -= int64_t(n);
        return n;
    }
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
inline Result<Drained> drain(Reader& r) {
    Digest d(Digest::Kind::SHA256);
    Drained out;
    std::string buf(256 * 1024, '\0');
    for (;;) {
        auto n = r.read(std::span<char>(buf.data(), buf.size()));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        d.update(std::string_view(buf.data(), *n));
        out.size += int64_t(*n);
    }
    out.sha = hexLower(d.finish());
    return out;
}

// s3rver over TLS on a free loopback port with the given buckets; stopped with the object.
// It ends by itself when this process ends, because its standard input closes then.
class S3rver {
public:
    explicit S3rver(std::initializer_list<std::string> buckets) {
        const fs::path& tls = tlsDir();
        std::string peers = std::string(STASHWELL_SOURCE_DIR) + "/tests/peers";
        if (!fs::exists(peers + "/node_modules/s3rver"))
            throw std::runtime_error("s3rver is not installed: run scripts/deps.sh --test");
        std::vector<std::string> args{"node", "--openssl-legacy-provider", peers + "/s3rver_start.js",
                                      (data_.path() / "data").string(), tls.string()};
        args.insert(args.end(), buckets.begin(), buckets.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start node");
        }
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("s3rver did not start");
    }
    ~S3rver() {
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    S3rver(const S3rver&) = delete;
    S3rver& operator=(const S3rver&) = delete;

    int port() const { return port_; }
    // Where s3rver keeps its files.
    fs::path dataDir() const { return data_.path() / "data"; }

private:
    TempDir data_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace sw::s3::testing
