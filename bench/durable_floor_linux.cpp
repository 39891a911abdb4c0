// The least the kernel can be asked for to make COUNT new files of SIZE bytes in one folder as
// durable as the folder store makes them, with nothing of ours around it (bench/durable.sh):
//   durable_floor FOLDER COUNT SIZE BATCH journal|own
// Each file: a new temporary file, its data, its data flushed, its time set, closed, renamed
// to its name without replacing anything; after every BATCH files one flush makes all their
// names durable. journal: the data flush is sync_file_range (written and waited for) and the
// batch's flush a folder fsync, which on ext4 with a journal commits the whole transaction, as
// the store does there; own: each file fsync'ed and the folder fsync'ed per batch, for a file
// system whose folder flush covers only that folder. Prints seconds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: durable_floor FOLDER COUNT SIZE BATCH journal|own\n");
        return 2;
    }
    const long count = std::atol(argv[2]);
    const size_t size = size_t(std::atoll(argv[3]));
    const long batch = std::max(1L, std::atol(argv[4]));
    const bool journal = std::string(argv[5]) == "journal";
    const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("open folder");
    std::string body(size, 'x');
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) {
        const std::string tmp = "%tmp-" + std::to_string(i), name = "1700000000." + std::to_string(i) + ".eml";
        int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) die("create");
        if (::write(fd, body.data(), body.size()) != ssize_t(body.size())) die("write");
        if (journal) {
            if (::sync_file_range(
                    fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                die("sync_file_range");
        } else if (::fsync(fd) != 0) {
            die("fsync");
        }
        if (::futimens(fd, times) != 0) die("futimens");
        if (::close(fd) != 0) die("close");
        if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) die("rename");
        if ((i + 1) % batch == 0 || i + 1 == count) {
            if (::fsync(dir) != 0) die("fsync folder");
        }
    }
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
}
