// Device flushes shared by the writers of one folder store. A drive empties its whole cache at
// each flush, and takes its time doing it (tens of milliseconds on a USB disk, an Apple SSD
// manages some tens a second): one flush can stand for every file written before it. Writers
// that need a flush at the same moment queue, one of them makes it for all (group commit), and
// each returns only once a flush that began after its own writes has ended.
//
// Why each step of a write through the group is safe (writeDurably):
//   Linux, only on ext4 (and ext3) with a journal, barriers on and commits not asynchronous
//   (journal_linux.h): before the rename, sync_file_range writes the file's data out and waits
//   for it, so it is in the drive (perhaps only in its cache) before the rename is even made,
//   and its block allocation is in the journal's running transaction, at the latest in the
//   rename's. Whatever commits that transaction, our flush or ext4's own five-second commit,
//   empties the drive's cache before writing its commit record; so after a power cut either the
//   rename is not there at all, or the data it names is. A name never points at missing data.
//   After the rename, the group's flush is a syncfs: on ext4 that commits the journal's running
//   transaction, every rename made before it in any folder included (one journal for the whole
//   file system), and that commit flushes the drive. A folder's fsync would not do: it commits
//   only up to the transaction that last changed that very folder.
//   macOS, on APFS and HFS+: before the rename, F_BARRIERFSYNC on the file itself makes its
//   data reach the drive before any later write, its new name included; the name can then not
//   be on the drive without the data, though neither is flushed yet. After the rename, the
//   group's flush is F_FULLFSYNC, which empties the whole drive's cache and commits the
//   volume's metadata, every folder's together.
//   Both: the write returns only once a flush that began after its rename has ended, as it did
//   with a flush of its own.
// A flush never waits for a timer or for writers still to come: a lone writer flushes at once,
// and pays what a write of its own would (on ext4 less: one commit instead of two). It waits
// only for writes already under way: whose data is written and who are ordering it and
// renaming, a matter of a moment. Every other file system (exFAT, FAT, btrfs, XFS, network and
// FUSE ones, ext4 without a journal) keeps a flush of each file of its own: on those, no
// ordering of data before names was shown to hold without it. Only their folder's flush is
// shared, and only by writes into that very folder: a flush of a folder makes every name in it
// durable, whoever renamed it there before the flush began (flushFolder).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "core/mutex.h"

namespace sw::localfs {

class FlushGroup {
    struct flushQueue;

public:
    // flushCall makes one flush of fd's whole file system, folderFlushCall one of the folder fd
    // (0 or an errno); tests replace them.
    explicit FlushGroup(std::function<int(int fd)> flushCall = {}, std::function<int(int fd)> folderFlushCall = {});
    ~FlushGroup();
    FlushGroup(const FlushGroup&) = delete;
    FlushGroup& operator=(const FlushGroup&) = delete;

    // Whether a write to fd may share the group's flushes: fd's file system can be flushed as a
    // whole (canFlushWholeFileSystem), and it is the group's: the first one a write asked about
    // (a folder mounted inside the store keeps flushes of its own). Decided once.
    bool joins(int fd) EXCLUDES(mu_);

    // A write on its way to a flush: its data is all written and it is now putting it in order
    // and taking its name, which takes little time. A flush about to begin waits for such
    // writes to ask (or to fail) and covers them too, rather than leave them the next. Made
    // with arriving() or arrivingIn(); it ends when the flush is asked for, or when dropped.
    class Arrival {
    public:
        Arrival() = default;
        Arrival(Arrival&& o) noexcept : g_(std::exchange(o.g_, nullptr)), q_(std::exchange(o.q_, nullptr)) {}
        Arrival& operator=(Arrival&& o) noexcept {
            if (this != &o) {
                if (g_ != nullptr) g_->leave(*q_);
                g_ = std::exchange(o.g_, nullptr);
                q_ = std::exchange(o.q_, nullptr);
            }
            return *this;
        }
        ~Arrival() {
            if (g_ != nullptr) g_->leave(*q_);
        }

    private:
        friend class FlushGroup;
        Arrival(FlushGroup* g, flushQueue* q) : g_(g), q_(q) {}
        FlushGroup* g_ = nullptr;
        flushQueue* q_ = nullptr;
    };
    // For a write that joins the group.
    Arrival arriving();

    // Returns once everything written to fd's file system before the call is on the device:
    // 0, or the errno of the flush that covered this call (each covered writer gets it). Ends
    // the arrival given, if any.
    int flush(int fd, Arrival arrival);
    int flush(int fd);
    // The same with the write's last step before its flush (its rename). Steps are made one at
    // a time, by whichever waiting writer finds none being made, for itself and for those who
    // come meanwhile, while a flush may run, and always before the flush that covers them
    // begins. A burst of writes then renames one after another in one thread instead of all at
    // once, where the kernel makes them take turns at the folder's lock, spinning while they
    // wait. stepResult is the step's (0 or an errno); a write whose step failed is not covered
    // by any flush and is woken as soon as it failed.
    int flush(int fd, Arrival arrival, const std::function<int()>& step, int& stepResult);

    // For a write that does not join, into the folder dirFd: the same, with the flush of that
    // folder only, shared by the writes into the same folder (however reached) at the same
    // moment. A folder that cannot be told flushes on its own.
    Arrival arrivingIn(int dirFd) EXCLUDES(mu_);
    int flushFolder(int dirFd, Arrival arrival) EXCLUDES(mu_);
    int flushFolder(int dirFd, Arrival arrival, const std::function<int()>& step, int& stepResult) EXCLUDES(mu_);

    // Flushes of the whole file system made so far (for tests and benchmarks).
    int64_t flushes();
    // Flushes of single folders made so far.
    int64_t folderFlushes();
    // Calls not yet covered by a finished flush of the whole file system (for tests).
    uint64_t waiting();

private:
    struct waiter;
    using FolderID = std::pair<dev_t, ino_t>;
    struct Folder {
        int users = 0;  // arrivals and calls that hold its queue
        std::unique_ptr<flushQueue> queue;
    };

    // Whether arrival is on q; if so it ends, without leaving q: its caller asks now.
    static bool endsIn(Arrival& arrival, const flushQueue& q);
    int flushOn(flushQueue& q, int fd, const std::function<int(int)>& call, Arrival arrival,
                const std::function<int()>* step, int& stepResult);
    int folderFlushOn(int dirFd, Arrival arrival, const std::function<int()>* step, int& stepResult) EXCLUDES(mu_);
    void leave(flushQueue& q);
    // Lets go of a folder's queue, dropped once nobody holds it.
    void release(flushQueue& q) EXCLUDES(mu_);

    const std::function<int(int)> flushCall_;
    const std::function<int(int)> folderFlushCall_;
    Mutex mu_;
    bool devKnown_ GUARDED_BY(mu_) = false;
    dev_t dev_ GUARDED_BY(mu_) = 0;
    bool wholeFlush_ GUARDED_BY(mu_) = false;
    const std::unique_ptr<flushQueue> whole_;
    std::map<FolderID, Folder> folders_ GUARDED_BY(mu_);
    std::atomic<int64_t> folderFlushes_{0};
};

}  // namespace sw::localfs
