// The peers of a whole terminal copy run (bench/cli.sh):
//   cli_bench tree DIR COUNT BYTES MANIFEST
//       writes COUNT files of BYTES on average (BYTES/2 to 3*BYTES/2, incompressible content that
//       depends only on the file's number) in folders of 100 under DIR, and MANIFEST with one
//       "path<TAB>size<TAB>md5" line per file
//   cli_bench serve MESSAGES DIR MANIFEST USER PASS
//       starts a private Dovecot with MESSAGES generated messages for USER/PASS, the scripted
//       Disk REST API listing the files of MANIFEST with a storage node that sends them from
//       DIR, and Apache mod_dav serving DIR to USER/PASS; prints
//       "imap_port dovecot_ca rest_base webdav_base" and serves until its standard input ends
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "announce.h"
#include "bench_mailbox.h"
#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "peers/dovecot.h"
#include "peers/webdav_servers.h"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fprintf(stderr, "usage: cli_bench tree DIR COUNT BYTES MANIFEST | serve MESSAGES DIR MANIFEST USER PASS\n");
    return 2;
}

// xorshift64*: fast, and the same bytes for the same seed on every machine.
struct Noise {
    uint64_t s;
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
};

int tree(const fs::path& dir, long count, long bytes, const fs::path& manifest) {
    std::ofstream list(manifest, std::ios::trunc);
    std::vector<uint64_t> buf(128 * 1024 / 8);
    for (long i = 0; i < count; ++i) {
        Noise n{0x9e3779b97f4a7c15ull * uint64_t(i + 1)};
        int64_t size = bytes / 2 + int64_t(n.next() % uint64_t(bytes + 1));
        std::string rel = fmt::format("Папка {:03}/файл {:05}.bin", i / 100, i);
        fs::create_directories(dir / fs::path(rel).parent_path());
        int fd = ::open((dir / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            std::perror(rel.c_str());
            return 1;
        }
        sw::Digest md5(sw::Digest::Kind::MD5);
        for (int64_t left = size; left > 0;) {
            for (auto& w : buf) w = n.next();
            size_t k = size_t(std::min<int64_t>(left, int64_t(buf.size() * 8)));
            std::string_view chunk(reinterpret_cast<const char*>(buf.data()), k);
            md5.update(chunk);
            if (::write(fd, chunk.data(), k) != ssize_t(k)) {
                std::perror(rel.c_str());
                ::close(fd);
                return 1;
            }
            left -= int64_t(k);
        }
        ::close(fd);
        list << rel << '\t' << size << '\t' << sw::hexLower(md5.finish()) << '\n';
    }
    // Apache started by root serves as "nobody".
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
    fs::permissions(dir, fs::perms(0755));
    return list ? 0 : 1;
}

// A plausible message of about size bytes, CR LF lines.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Sends the file of the request's number from dir, read in pieces as the client takes them.
sw::fakes::ScriptedServer::Handler storageNode(fs::path dir, std::shared_ptr<std::vector<std::string>> paths) {
    return [dir = std::move(dir), paths](const httplib::Request& req, httplib::Response& res) {
        size_t i = std::strtoul(req.path.c_str() + 3, nullptr, 10);  // "/f/<number>"
        if (!req.path.starts_with("/f/") || i >= paths->size()) {
            res.status = 404;
            return;
        }
        auto f = std::make_shared<Fd>();
        f->fd = ::open((dir / (*paths)[i]).c_str(), O_RDONLY);
        struct stat st {};
        if (f->fd < 0 || ::fstat(f->fd, &st) != 0) {
            res.status = 500;
            return;
        }
        res.set_content_provider(size_t(st.st_size), "application/octet-stream",
                                 [f](size_t offset, size_t length, httplib::DataSink& sink) {
                                     char buf[256 * 1024];
                                     ssize_t n = ::pread(f->fd, buf, std::min(length, sizeof buf), off_t(offset));
                                     if (n <= 0) return false;
                                     return sink.write(buf, size_t(n));
                                 });
    };
}

int serve(int messages, const fs::path& dir, const fs::path& manifest, const std::string& user,
          const std::string& pass) {
    sw::peers::Dovecot::Options opt;
    opt.users = {{user, pass}};
    auto d = sw::peers::Dovecot::start(opt);
    if (!d) {
        std::fprintf(stderr, "dovecot: %s\n", d.error().message().c_str());
        return 1;
    }
    sw::bench::fillMailbox(**d, user, messages);

    sw::fakes::DiskRestFake api;
    api.token = "bench-token";
    auto paths = std::make_shared<std::vector<std::string>>();
    sw::fakes::ScriptedServer node;
    {
        std::ifstream list(manifest);
        std::string rel, size, md5;
        while (std::getline(list, rel, '\t') && std::getline(list, size, '\t') && std::getline(list, md5)) {
            std::string path = "disk:/" + rel;
            api.links[path] = node.base() + "/f/" + std::to_string(paths->size());
            api.files.push_back({path, std::stoll(size), md5});
            paths->push_back(rel);
        }
    }
    node.setHandler(storageNode(dir, paths));

    auto dav = sw::peers::WebdavServer::start(sw::peers::WebdavKind::apache, dir, user, pass);
    if (!dav) {
        std::fprintf(stderr, "apache: %s\n", dav.error().message().c_str());
        return 1;
    }
    return sw::bench::announceAndServe(
        fmt::format("{} {} {} {}", (*d)->port(), (*d)->caFile().string(), api.base(), (*dav)->base()));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "tree" && argc == 6) return tree(argv[2], std::atol(argv[3]), std::atol(argv[4]), argv[5]);
    if (mode == "serve" && argc == 7) return serve(std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6]);
    return usage();
}
