/*
 * Decides from kernel text files whether one journal commit can stand for the device flushes of
 * many files on a file system. The descriptor's device number picks a line of the mount table and,
 * through sysfs, a kernel device name to look for among the journals. Type, options and journal
 * presence then go through one rule, and a fact that cannot be read ends in false.
 */
#include "localfs/journal_linux.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "localfs/sys.h"

namespace sw::localfs {

namespace {

// The views point into line's text, which must outlive them. Runs of spaces give no empty fields:
// "a  b " gives "a" and "b".
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Compares whole items, so "barrier=0" is not found in "rw,barrier=01".
bool hasOption(std::string_view options, std::string_view name) {
    while (!options.empty()) {
        size_t comma = options.find(',');
        if (options.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

std::string readAll(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The kernel's name of a block device ("sda1", "loop0", "dm-0"): the last part of its
// /sys/dev/block link.
std::string blockDeviceName(unsigned major, unsigned minor) {
    const std::string link = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char buf[512];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink cuts a long target without an error, so a full buffer counts as a failure.
    if (n <= 0 || size_t(n) == sizeof buf) return {};
    std::string_view target(buf, size_t(n));
    return std::string(target.substr(target.rfind('/') + 1));
}

// Whether /proc/fs/jbd2 lists a journal inside device name: "NAME-INODE".
bool hasInsideJournal(const std::string& name) {
    // Without this, an empty name would match an entry that starts with "-".
    if (name.empty()) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc/fs/jbd2"), ::closedir);
    if (!d) return false;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view entry = e->d_name;
        if (!entry.starts_with(name) || entry.size() < name.size() + 2 || entry[name.size()] != '-') continue;
        std::string_view ino = entry.substr(name.size() + 1);
        unsigned long v = 0;
        auto [end, ec] = std::from_chars(ino.data(), ino.data() + ino.size(), v);
        // The whole rest must be a number: for name "dm", the entry "dm-0-8" leaves "0-8", where
        // parsing stops at the dash.
        if (ec == std::errc() && end == ino.data() + ino.size()) return true;
    }
    return false;
}

}  // namespace

MountFacts mountOf(std::string_view mountinfo, unsigned major, unsigned minor, bool& found) {
    found = false;
    const std::string dev = std::to_string(major) + ":" + std::to_string(minor);
    while (!mountinfo.empty()) {
        size_t nl = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, nl);
        // Moved on before the checks, so that each continue below goes to the next line.
        mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS
        auto f = fields(line);
        if (f.size() < 10 || f[2] != dev) continue;
        // The tags vary in number, so the separator is searched for, from the first place it can
        // stand.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") dash++;
        if (dash + 4 > f.size()) continue;
        found = true;
        return {std::string(f[dash + 1]), std::string(f[5]) + "," + std::string(f[dash + 3])};
    }
    return {};
}

bool journalCommitFlushesFirst(const MountFacts& mount, bool hasJournal) {
    if (mount.fsType != "ext4" && mount.fsType != "ext3") return false;
    if (!hasJournal) return false;
    // "noload" mounts without loading the journal, so a listed one would prove nothing.
    for (std::string_view off : {"nobarrier", "barrier=0", "journal_async_commit", "noload"})
        if (hasOption(mount.options, off)) return false;
    return true;
}

bool journalCommitFlushesFirst(int fd) {
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return false;
    const unsigned maj = ::major(st.st_dev), min = ::minor(st.st_dev);
    bool found = false;
    MountFacts m = mountOf(readAll("/proc/self/mountinfo"), maj, min, found);
    if (!found) return false;
    return journalCommitFlushesFirst(m, hasInsideJournal(blockDeviceName(maj, min)));
}

}  // namespace sw::localfs
