// Device flushes shared by the writers of one folder store. A drive empties its whole cache at
// each flush, and takes its time doing it (tens of milliseconds on a USB disk, an Apple SSD
// manages some tens a second): one flush can stand for every file written before it. Writers
// that need a flush at the same moment queue, one of them makes it for all (group commit), and
// each returns only once a flush that began after its own writes has ended.
//
// Why each step of a write through the group is safe (writeDurably):
//   Linux, before the rename: the group's syncfs writes back and flushes everything written to
//     the file system before it began, this file's data among it. So the data is on the device
//     before the rename is even made, and a name never points at data a power cut can take.
//   macOS, before the rename: F_BARRIERFSYNC on the file itself makes its data reach the drive
//     before any later write, its new name included; the name can then not be on the drive
//     without the data, though neither is flushed yet.
//   After the rename, both: the group's flush (syncfs; F_FULLFSYNC, which empties the whole
//     drive's cache) makes the new name and everything before it durable. Only then does the
//     write return, as it did with a flush of its own.
// A flush never waits for a timer or for writers still to come: a lone writer flushes at once,
// and pays what a write of its own would. Where the file system cannot flush as a whole (FUSE
// on Linux), or macOS has no barrier on it, each write flushes its own file as before.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/mutex.h"

namespace sw::localfs {

class FlushGroup {
public:
    // flushCall makes one flush of fd's whole file system (0 or an errno); tests replace it.
    explicit FlushGroup(std::function<int(int fd)> flushCall = {});

    // Returns once everything written to fd's file system before the call is on the device:
    // 0, or the errno of the flush that covered this call (each covered writer gets it).
    int flush(int fd) EXCLUDES(mu_);

    // Flushes made so far (for tests and benchmarks).
    int64_t flushes() EXCLUDES(mu_);
    // Calls not yet covered by a finished flush (for tests).
    uint64_t waiting() EXCLUDES(mu_);

private:
    const std::function<int(int)> flushCall_;
    Mutex mu_;
    CondVar ended_;
    uint64_t asked_ GUARDED_BY(mu_) = 0;  // calls so far, numbered from 1
    uint64_t done_ GUARDED_BY(mu_) = 0;   // every call numbered up to this one is covered
    bool running_ GUARDED_BY(mu_) = false;
    int64_t flushes_ GUARDED_BY(mu_) = 0;
    struct Failed {
        uint64_t from, to;  // the calls the failed flush covered
        int err;
    };
    std::vector<Failed> failed_ GUARDED_BY(mu_);  // the latest failed flushes
};

}  // namespace sw::localfs
