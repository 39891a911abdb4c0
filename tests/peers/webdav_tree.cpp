/*
 * Builds folder trees whose names, sizes, contents and times are the same on each run, and reads
 * them back from the file system for comparison. Both tree makers create their files through put,
 * which derives content and time from the relative name, and finish with openUp so that a server
 * running as another user can read the result. filesOf and contentOf then give the values a
 * listing or a download of the served folder is compared with.
 */
#include "peers/webdav_tree.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sw::yadisk::testing {
namespace fs = std::filesystem;

namespace {

constexpr auto everyoneReads = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;

// Mixes in one byte at a time by XOR and multiplication, wrapping at 64 bits. Unlike std::hash,
// whose values are left to the library, it gives the same numbers everywhere. The cast to uint8_t
// keeps the bytes of non-ASCII names from being sign-extended.
uint64_t hashOf(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (char c : s) h = (h ^ uint8_t(c)) * 1099511628211ull;
    return h;
}

// Content and modification time follow from the file's name, so reruns give the same tree.
void put(const fs::path& root, const std::string& rel, size_t size) {
    auto p = root / fs::path(rel);
    fs::create_directories(p.parent_path());
    std::string data(size, '\0');
    // The xorshift steps below would stay at zero forever if they started there; setting the
    // lowest bit rules that out.
    uint64_t x = hashOf(rel) | 1;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(x >> 56);
    }
    {
        // The inner block closes the file before its time is set, since a later flush would change
        // the modification time again.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(data.data(), std::streamsize(data.size()));
    }
    // Whole seconds between 2001 and 2033: WebDAV dates carry no fraction.
    auto secs = std::chrono::seconds(978307200 + int64_t(hashOf(rel + "t") % 1000000000));
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(secs)));
}

// Runs after the whole tree exists, because new files and folders take their mode from the umask.
// Changing the mode leaves the modification times alone.
void openUp(const fs::path& root) {
    fs::permissions(root, everyoneReads);
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory())
            fs::permissions(e.path(), everyoneReads);
        else
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    }
}

}  // namespace

TreeDir::TreeDir() {
    std::string tmpl = (fs::temp_directory_path() / "sw-webdav-tree-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::permissions(path_, everyoneReads);
}

TreeDir::~TreeDir() {
    // With an error code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void makeTestTree(const fs::path& root, int many) {
    put(root, "a b.txt", 120);
    put(root, "a+b.txt", 121);
    put(root, "100%.txt", 7);
    // Its correct escaped form is "100%2525.txt". Unescaping that twice gives "100%.txt", the file
    // above, and the sizes 8 and 7 tell the two apart.
    put(root, "100%25.txt", 8);  // looks like an escape: must not be unescaped twice
    put(root, "#hash.txt", 9);
    put(root, "вопрос?.txt", 10);
    put(root, "empty.bin", 0);
    put(root, "Документы/Отчёт за 2026 год.txt", 3000);
    put(root, "Документы/Сканы #1/скан 1 + 2.pdf", 4096);
    put(root, "Фото 😀/кот 🐱.jpg", 2500);
    put(root, "Фото 😀/big.bin", 3 * 1024 * 1024 + 17);
    put(root, "deep/1/2/3/4/5/6/7/8/9/10/11/12/leaf.txt", 33);
    put(root, "deep/1/2/3/side.txt", 44);
    put(root, "deep2/x.txt", 5);  // shares the beginning of its name with "deep"
    fs::create_directories(root / "empty folder");
    fs::create_directories(root / "deep/1/2/empty %");
    fs::create_directories(root / "Документы/пусто/и тут пусто");
    // File 123 becomes "many/папка 01/файл 0123.txt". Sizes run from 0 to 699 bytes, so some of
    // these files may be empty too.
    for (int i = 0; i < many; ++i)
        put(root, fmt::format("many/папка {:02}/файл {:04}.txt", i / 100, i), size_t(hashOf(std::to_string(i)) % 700));
    openUp(root);
}

void makeBenchTree(const fs::path& root, int files, int folders) {
    // Folder i lives below folder i/10 (folder 0 below the root): a tree with some depth.
    std::vector<std::string> paths(static_cast<size_t>(folders));
    // The parent's index i/10 is smaller than i from 1 on, so its path is already filled in.
    // Folder 123 ends up as "папка 0/папка 1/папка 12/папка 123".
    for (int i = 0; i < folders; ++i) {
        std::string name = fmt::format("папка {}", i);
        paths[size_t(i)] = i == 0 ? name : paths[size_t(i / 10)] + "/" + name;
        fs::create_directories(root / fs::path(paths[size_t(i)]));
    }
    // Files go round the folders in turn, so folder counts differ by one at most. With files to
    // place, folders must be at least 1, as it is the divisor.
    for (int i = 0; i < files; ++i)
        put(root, fmt::format("{}/файл {}.txt", paths[size_t(i % folders)], i),
            size_t(hashOf(std::to_string(i)) % 200));
    openUp(root);
}

// Folders are skipped, so empty ones leave no trace in the result. The order is that of the
// directory iterator, which is unspecified; sort before comparing.
std::vector<mirror::Object> filesOf(const fs::path& root) {
    std::vector<mirror::Object> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        mirror::Object o;
        o.Key = fs::relative(e.path(), root).generic_string();
        o.Size = int64_t(e.file_size());
        auto t = fs::file_time_type::clock::to_sys(e.last_write_time());
        o.LastModified = Time::fromUnix(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
        out.push_back(std::move(o));
    }
    return out;
}

std::string contentOf(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace sw::yadisk::testing
