// A drive whose cache flushes are slow and counted, for tests and benchmarks: our FUSE file
// system (slowflush_fs_linux) holds one image file that acts as a drive with a write cache, a
// loop device over it carries ext4, and the ext4 is mounted on a fresh folder. Every cache
// flush ext4 asks of its device — whatever caused it: fsync, fdatasync, syncfs, a journal
// commit — reaches the image as one fsync, which the drive counts and makes take the set time,
// one at a time. ext4 is mounted without timed commits (commit=3600), so what is counted is what
// the writes asked for. A journal commit is two of them (the flush before the commit block and the one
// standing in for its forced unit access, which a loop device lacks).
//
// The drive can lose its cache (a power cut: what was written since the last completed flush is
// gone) and fail flushes on request. Needs root, /dev/fuse, loop devices, mkfs.ext4 and a build
// with libfuse3; unavailable() says what is missing. Everything (mounts, loop device, the FUSE
// process, the temporary folder) is undone with the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace sw::peers {

class SlowDrive {
public:
    struct Options {
        int flushMs = 10;
        int64_t sizeBytes = int64_t(256) << 20;
        // false: ext4 without a journal, whose fsync survives a failed flush with the file
        // system still writable (with a journal, a failed commit makes it read-only).
        bool journal = true;
    };

    // What the machine itself lacks for the drive (root, /dev/fuse, loop devices); empty when
    // it has it.
    static std::string machineLacks();
    // Why this machine cannot run the drive, a missing tool or library included; empty when it can.
    static std::string unavailable();

    static Result<std::unique_ptr<SlowDrive>> start(const Options& opt);
    ~SlowDrive();
    SlowDrive(const SlowDrive&) = delete;
    SlowDrive& operator=(const SlowDrive&) = delete;

    // Where the ext4 is mounted: the folder to write into.
    std::string folder() const { return (work_ / "drive").string(); }

    // Cache flushes that reached the drive since the last resetCount (or the start).
    int64_t flushes() const;
    // Of those, the ones failed on request.
    int64_t failedFlushes() const;
    // True from a power cut until remount.
    bool dead() const;
    // Counts to zero; a cut or failure armed and not yet happened is dropped.
    Status resetCount();

    Status setFlushMs(int ms);
    // The next n flushes fail with EIO, and what they would have made durable is lost.
    Status failNextFlushes(int n);
    // The power cut happens when flush number k (counted since resetCount) reaches the drive,
    // before it does anything: everything written since the last completed flush is lost. With
    // a seed other than 0, a pseudo-random half of those writes survives instead, as on a drive
    // that writes its cache out in an order of its own.
    Status cutAtFlush(int64_t k, uint64_t seed = 0);

    // A power cut now (unless an armed one happened already), then the drive is detached: ext4
    // unmounted, loop device released. Nothing written after the cut reaches the image.
    Status powerCut();
    // Power back: a new loop device over the image and ext4 mounted again on folder(), which
    // replays its journal.
    Status remount();

    // The drive's control file (see slowflush_fs_linux.cpp), for scripts.
    std::string controlFile() const { return (work_ / "fuse" / "control").string(); }

    // The FUSE program's own output, for failure messages.
    std::string log() const;

private:
    SlowDrive() = default;
    Status control(const std::string& command) const;
    std::string report() const;
    int64_t field(const std::string& name) const;
    Status attach();
    Status mountDrive();
    void detach();
    void stop();

    Options opt_;
    std::filesystem::path work_;  // backing.img, fuse/ (image and control), drive/ (ext4), log
    int fusePid_ = -1;
    bool fuseMounted_ = false;
    std::string loop_;  // the loop device while attached
    bool mounted_ = false;
};

}  // namespace sw::peers
