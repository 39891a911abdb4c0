// A drive that fails the folder store's calls on demand (localfs/sys.h): the nth call of a
// kind, every call from the nth on, or every kth, with the errno given. Safe to ask from many
// threads at once.
//
//   FailingDrive drive({{Call::write, ENOSPC, 3, true}});  // full from the third write on
//   { Installed in(drive); ... }                          // the store's calls meet it here
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/os_error.h"
#include "localfs/sys.h"

namespace sw::localfs::testing {

using sys::Call;

inline const std::map<Call, const char*> callNames = {
    {Call::open, "open"},
    {Call::close, "close"},
    {Call::read, "read"},
    {Call::write, "write"},
    {Call::stat, "stat"},
    {Call::chmod, "chmod"},
    {Call::fileTime, "file time"},
    {Call::mkdir, "mkdir"},
    {Call::unlink, "unlink"},
    {Call::rename, "rename"},
    {Call::renameExclusive, "exclusive rename"},
    {Call::readFolder, "folder read"},
    {Call::flush, "flush"},
    {Call::flushFolder, "folder flush"},
    {Call::freeSpace, "free space"},
};

// What a full, failing, read-only, forbidding and over-quota drive answer.
inline constexpr std::array<int, 5> driveErrors = {ENOSPC, EIO, EROFS, EACCES, EDQUOT};

// The nth call of a kind fails with err; with onward, every later one of that kind too (a full
// drive stays full); with every, each every-th one.
struct Rule {
    Call call;
    int err;
    int nth;
    bool onward = false;
    int every = 0;
};

inline std::string describe(const std::vector<Rule>& rules) {
    std::string out;
    for (const Rule& r : rules) {
        out += std::string(callNames.at(r.call)) + " #" + std::to_string(r.nth) + (r.onward ? "+" : "") +
               (r.every > 0 ? " every " + std::to_string(r.every) : "") + " " + errnoText(r.err) + "; ";
    }
    return out;
}

class FailingDrive final : public sys::Faults {
public:
    explicit FailingDrive(std::vector<Rule> rules = {}) : rules_(std::move(rules)) {}

    int fault(Call call) override {
        const int n = ++seen_[size_t(call)];
        for (const Rule& r : rules_) {
            if (r.call == call && (n == r.nth || (r.onward && n > r.nth) || (r.every > 0 && n % r.every == 0))) {
                hits_++;
                return r.err;
            }
        }
        return 0;
    }

    // Calls of a kind asked about so far, and how many of all kinds were failed.
    int seen(Call call) const { return seen_[size_t(call)]; }
    int hits() const { return hits_; }

private:
    const std::vector<Rule> rules_;
    std::array<std::atomic<int>, sys::callKinds> seen_{};
    std::atomic<int> hits_{0};
};

// The layer in place for a scope; taken away before it ends, once no call can still be under way.
class Installed {
public:
    explicit Installed(sys::Faults& f) { sys::installFaults(&f); }
    ~Installed() { sys::installFaults(nullptr); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
};

}  // namespace sw::localfs::testing
