// A FUSE file system holding one image file, disk.img, that behaves as a drive with a write
// cache: every write lands in the cache, and only a completed fsync of the image (one cache
// flush) makes what was written before it durable. Each flush takes a set time and flushes run
// one at a time, as a drive's do. A loop device over disk.img then turns every cache flush of
// the file system on it into one counted, slow fsync here.
//
//   slowflush_fs_linux --backing FILE --size BYTES [--flush-ms N] MOUNTPOINT [FUSE options]
//
// The durable image is the sparse file FILE. A second file, control, steers the drive: write
// one command per line, read it for the counts.
//   reset            counts to zero, no cut or failure armed
//   flush-ms N       each flush now takes N milliseconds
//   fail N           the next N flushes fail with EIO; what they would have made durable is lost
//   cut              power cut now: what was written since the last completed flush is lost and
//                    the drive is dead (writes vanish, flushes do nothing) until revive; a cut
//                    or failure armed and not yet happened is dropped
//   cut-at K [SEED]  the power cut happens when flush K (counted since reset) arrives; with a
//                    SEED other than 0 a pseudo-random part of the lost writes survives, as on a
//                    drive that writes its cache out in an order of its own
//   revive           power back: the drive works again, holding its durable image, with nothing
//                    armed
// Reading control gives "flushes N", "failed N", "dead 0|1", "pending N" (cached blocks) lines.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t blockSize = 4096;
constexpr const char* imageName = "/disk.img";
constexpr const char* controlName = "/control";

using Blocks = std::map<uint64_t, std::string>;  // block index -> blockSize bytes

struct Drive {
    int backing = -1;
    uint64_t size = 0;

    // Taken by a flush for its whole duration: the drive flushes once at a time.
    std::mutex flushMu;

    // Guards everything below.
    std::mutex mu;
    int flushMs = 0;
    Blocks cached;    // written since the last flush began
    Blocks flushing;  // taken by the flush under way, durable once it completes
    int64_t flushes = 0;
    int64_t failed = 0;
    int64_t failLeft = 0;
    int64_t cutAt = 0;  // 0: no cut armed
    uint64_t cutSeed = 0;
    bool dead = false;

    // The durable bytes of one block.
    std::string durableBlock(uint64_t b) const {
        std::string out(blockSize, '\0');
        ssize_t n = ::pread(backing, out.data(), blockSize, off_t(b * blockSize));
        if (n < 0) n = 0;
        return out;
    }
    // What a read of block b sees now: the cache over the flush under way over the image.
    std::string currentBlock(uint64_t b) const {
        if (auto it = cached.find(b); it != cached.end()) return it->second;
        if (auto it = flushing.find(b); it != flushing.end()) return it->second;
        return durableBlock(b);
    }
    void makeDurable(const Blocks& blocks) const {
        for (auto& [b, bytes] : blocks) {
            if (::pwrite(backing, bytes.data(), blockSize, off_t(b * blockSize)) != ssize_t(blockSize))
                std::perror("slowflush_fs: backing image");
        }
    }
    // The power goes: the cache is lost, but for the part a seed lets survive.
    void cut(uint64_t seed) {
        if (seed != 0) {
            std::mt19937_64 rng(seed);
            Blocks kept;
            for (auto* m : {&flushing, &cached})
                for (auto& [b, bytes] : *m)
                    if (rng() % 2 == 0) kept[b] = bytes;
            makeDurable(kept);
        }
        cached.clear();
        flushing.clear();
        dead = true;
    }
    std::string report() const {
        std::ostringstream o;
        o << "flushes " << flushes << "\nfailed " << failed << "\ndead " << (dead ? 1 : 0) << "\npending "
          << cached.size() + flushing.size() << "\n";
        return o.str();
    }
    // One command line; false when it is not understood.
    bool command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "reset") {
            flushes = failed = failLeft = cutAt = 0;
            cutSeed = 0;
        } else if (verb == "flush-ms") {
            in >> flushMs;
        } else if (verb == "fail") {
            in >> failLeft;
        } else if (verb == "cut") {
            if (!dead) cut(0);
            cutAt = failLeft = 0;
        } else if (verb == "cut-at") {
            in >> cutAt;
            if (!(in >> cutSeed)) cutSeed = 0;
        } else if (verb == "revive") {
            dead = false;
            cutAt = failLeft = 0;
        } else {
            return verb.empty();
        }
        return !in.bad();
    }
};

Drive drive;

int getattrOp(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
    } else if (std::strcmp(path, imageName) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = off_t(drive.size);
    } else if (std::strcmp(path, controlName) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int readdirOp(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    for (const char* n : {".", "..", imageName + 1, controlName + 1}) fill(buf, n, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int openOp(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, imageName) != 0 && std::strcmp(path, controlName) != 0) return -ENOENT;
    // No page cache in the kernel: every read and write of the image reaches the drive, so
    // what a power cut drops is gone for every later read too.
    fi->direct_io = 1;
    return 0;
}

int truncateOp(const char* path, off_t size, fuse_file_info*) {
    if (std::strcmp(path, controlName) == 0) return 0;
    return uint64_t(size) == drive.size ? 0 : -EPERM;
}

int readOp(const char* path, char* buf, size_t len, off_t off, fuse_file_info*) {
    std::lock_guard lock(drive.mu);
    if (std::strcmp(path, controlName) == 0) {
        std::string r = drive.report();
        if (uint64_t(off) >= r.size()) return 0;
        size_t n = std::min(len, r.size() - size_t(off));
        std::memcpy(buf, r.data() + off, n);
        return int(n);
    }
    if (uint64_t(off) >= drive.size) return 0;
    len = size_t(std::min<uint64_t>(len, drive.size - uint64_t(off)));
    // The image, then the flush under way and the cache over it, block by block.
    ssize_t got = ::pread(drive.backing, buf, len, off);
    if (got < 0) return -errno;
    if (size_t(got) < len) std::memset(buf + got, 0, len - size_t(got));
    const uint64_t first = uint64_t(off) / blockSize, last = (uint64_t(off) + len - 1) / blockSize;
    for (const Blocks* m : {&drive.flushing, &drive.cached}) {
        for (auto it = m->lower_bound(first); it != m->end() && it->first <= last; ++it) {
            uint64_t start = std::max<uint64_t>(it->first * blockSize, uint64_t(off));
            uint64_t end = std::min<uint64_t>((it->first + 1) * blockSize, uint64_t(off) + len);
            std::memcpy(buf + (start - uint64_t(off)), it->second.data() + (start - it->first * blockSize),
                        end - start);
        }
    }
    return int(len);
}

int writeOp(const char* path, const char* buf, size_t len, off_t off, fuse_file_info*) {
    std::lock_guard lock(drive.mu);
    if (std::strcmp(path, controlName) == 0) {
        std::istringstream in(std::string(buf, len));
        for (std::string line; std::getline(in, line);)
            if (!drive.command(line)) return -EINVAL;
        return int(len);
    }
    if (uint64_t(off) + len > drive.size) return -ENOSPC;
    if (drive.dead) return int(len);  // into a drive without power
    size_t done = 0;
    while (done < len) {
        uint64_t pos = uint64_t(off) + done;
        uint64_t b = pos / blockSize, in = pos % blockSize;
        size_t n = size_t(std::min<uint64_t>(blockSize - in, len - done));
        auto it = drive.cached.find(b);
        if (it == drive.cached.end()) it = drive.cached.emplace(b, drive.currentBlock(b)).first;
        std::memcpy(it->second.data() + in, buf + done, n);
        done += n;
    }
    return int(len);
}

// One cache flush: what was written before it began is durable once it returns 0.
int fsyncOp(const char* path, int, fuse_file_info*) {
    if (std::strcmp(path, imageName) != 0) return 0;
    std::lock_guard one(drive.flushMu);
    int ms;
    bool fail = false;
    {
        std::lock_guard lock(drive.mu);
        if (drive.dead) return 0;
        ++drive.flushes;
        if (drive.cutAt != 0 && drive.flushes == drive.cutAt) {
            drive.cut(drive.cutSeed);
            return 0;
        }
        if (drive.failLeft > 0) {
            --drive.failLeft;
            ++drive.failed;
            fail = true;
        }
        drive.flushing = std::move(drive.cached);
        drive.cached.clear();
        ms = drive.flushMs;
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(drive.mu);
    if (!drive.dead && !fail) drive.makeDurable(drive.flushing);
    drive.flushing.clear();
    return fail ? -EIO : 0;
}

int flushOp(const char*, fuse_file_info*) { return 0; }

void* initOp(fuse_conn_info*, fuse_config* cfg) {
    cfg->kernel_cache = 0;
    cfg->direct_io = 1;
    return nullptr;
}

int usage() {
    std::fputs("usage: slowflush_fs_linux --backing FILE --size BYTES [--flush-ms N] MOUNTPOINT [FUSE options]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string backing;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--backing" && i + 1 < argc) {
            backing = argv[++i];
        } else if (a == "--size" && i + 1 < argc) {
            drive.size = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--flush-ms" && i + 1 < argc) {
            drive.flushMs = std::atoi(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (backing.empty() || drive.size == 0 || drive.size % blockSize != 0) return usage();
    drive.backing = ::open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (drive.backing < 0 || ::ftruncate(drive.backing, off_t(drive.size)) != 0) {
        std::perror(backing.c_str());
        return 1;
    }
    fuse_operations ops{};
    ops.getattr = getattrOp;
    ops.readdir = readdirOp;
    ops.open = openOp;
    ops.truncate = truncateOp;
    ops.read = readOp;
    ops.write = writeOp;
    ops.fsync = fsyncOp;
    ops.flush = flushOp;
    ops.init = initOp;
    rest.push_back(nullptr);
    int rc = fuse_main(int(rest.size() - 1), rest.data(), &ops, nullptr);
    ::close(drive.backing);
    return rc;
}
