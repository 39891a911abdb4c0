/*
 * Gives the bucket client's tests their fixtures: scratch folders, a test CA, generated content
 * and an s3rver child process. Constructing the server first readies the CA, then spawns node with
 * one pipe on its standard input and another on its output, and blocks until the child reports its
 * port. The input pipe stays open for the object's life, since closing it is what ends the child.
 * The request counters work from a log in the object's own temporary folder, read afresh on each
 * call.
 */
#include "s3/support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/crypto.h"
#include "support/fd.h"

extern char** environ;

namespace sw::s3::testing {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sw-s3-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

const fs::path& tlsDir() {
    static const fs::path dir = [] {
        fs::path d = fs::path(STASHWELL_BINARY_DIR) / "tests" / "s3" / "tls";
        fs::create_directories(d.parent_path());
        // The lock file sits beside the folder, so its parent must exist first. Deletion of a
        // ca.pem older than 1440 minutes and the script's run happen under one lock, so parallel
        // test processes can't interleave them. On a first run find fails quietly and the script
        // still follows.
        std::string cmd = "flock '" + d.string() + ".lock' sh -c \"find '" + d.string() +
                          "' -name ca.pem -mmin +1440 -delete 2>/dev/null; bash '" + std::string(STASHWELL_SOURCE_DIR) +
                          "/tests/peers/make_ca.sh' '" + d.string() + "'\"";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_ca.sh failed");
        setenv("SSL_CERT_FILE", (d / "ca.pem").c_str(), 1);
        return d;
    }();
    return dir;
}

// The generator state carries over between calls, so the content doesn't depend on how reads are
// sized. Once left_ is 0 it returns 0, which drain() takes as the end.
Result<size_t> PatternReader::read(std::span<char> buf) {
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

Result<Drained> drain(Reader& r) {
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

S3rver::S3rver(std::vector<std::string> buckets, const Options& opts) {
    const fs::path& tls = tlsDir();
    std::string peers = std::string(STASHWELL_SOURCE_DIR) + "/tests/peers";
    if (!fs::exists(peers + "/node_modules/s3rver"))
        throw std::runtime_error("s3rver is not installed: run scripts/deps.sh --test");
    std::vector<std::string> args{"node", "--openssl-legacy-provider", peers + "/s3rver_start.js",
                                  (data_.path() / "data").string(), tls.string()};
    args.insert(args.end(), buckets.begin(), buckets.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of args, which must not grow or change until the spawn
    // is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (sw::testing::pipeNoInherit(in) != 0 || sw::testing::pipeNoInherit(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0 and 1 lose close-on-exec, while the original pipe ends keep it. The
    // child therefore never holds the write end of its own input.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The peer's own settings reach it through its environment, and only its.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        std::string_view v(*e);
        if (!v.starts_with("STASHWELL_PEER_")) env.emplace_back(v);
    }
    if (!opts.versioning.empty()) env.push_back("STASHWELL_PEER_VERSIONING=" + opts.versioning);
    if (!opts.refuseDeletes.empty()) env.push_back("STASHWELL_PEER_REFUSE_DELETE=" + opts.refuseDeletes);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With this copy left open, the read below would never see end of file if the child died
    // before printing a line.
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start node");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // An empty line, as after an early exit, converts to 0 and is rejected next.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("s3rver did not start");
}

S3rver::~S3rver() {
    // Must come before waitpid, which would otherwise wait on a child still running.
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace sw::s3::testing

namespace sw::s3::testing {

std::vector<std::string> S3rver::requests() const {
    std::vector<std::string> out;
    std::ifstream in(data_.path() / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int S3rver::count(std::string_view method, bool copies) const {
    int n = 0;
    for (const std::string& line : requests()) {
        if (!line.starts_with(std::string(method) + " ")) continue;
        // A line ending in " -" names no copy source.
        if (copies && line.ends_with(" -")) continue;
        n++;
    }
    return n;
}

int S3rver::uploadsWithoutMD5(std::string_view bucket) const {
    int n = 0;
    // The closing slash keeps bucket "b" from matching "/b2/k" or a bare "PUT /b". So "PUT /b/k -
    // -" counts, but "PUT /b/k - /b/src" is a copy and doesn't.
    const std::string start = "PUT /" + std::string(bucket) + "/";
    for (const std::string& line : requests())
        if (line.starts_with(start) && line.ends_with(" - -")) n++;
    return n;
}

}  // namespace sw::s3::testing
