// The local folder store: the mirror as ordinary files below a folder the user chose,
// typically on an external drive. A key a/b/c is the file Root/E(a)/E(b)/E(c), E being
// EncodeName. Root may be a link; below it nothing is reached but through walk.h, so a link
// planted there is never followed: the key whose path meets it fails with an error naming it.
// Files are written under a temporary name ("%tmp-" + 12 hex digits), flushed to the device and
// only then renamed to their final name, so a key never shows a partial file, not even after a
// power cut. Leftover temporary files are ignored by listings and removed once they are an hour
// old.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/stream.h"
#include "core/time.h"
#include "localfs/flush_group.h"
#include "localfs/name_encoding.h"
#include "localfs/walk.h"
#include "mirror/object.h"
#include "mirror/verify.h"

namespace sw::localfs {

class Dir final : public mirror::Dest,
                  public mirror::Limited,
                  public mirror::Toucher,
                  public mirror::TimedPut,
                  public mirror::Digester,
                  public mirror::Keeper {
public:
    Dir() = default;
    // A store at root; the folder that root names now is the one it writes into (see
    // PutStream).
    explicit Dir(std::string root);

    // The absolute path of the folder.
    std::string Root;

    // Proves that the folder is writable.
    Status Check();

    // No size limit.
    int64_t MaxObjectSize() override { return 0; }

    // Every stored file whose key begins with prefix. Keys are NFC, so a name that a file
    // system keeps decomposed still matches the source's key. Listed times are the files'
    // modification times plus 2 seconds (see Touch). Links below Root are neither followed nor
    // listed: the keys behind one count as missing, and writing them fails naming the link.
    // A pipe, socket or device under a key's name is not listed either: it is no copy.
    // Fails, as PutStream, Touch and Delete do, when Root is gone or names another folder than
    // when the store was made.
    Result<mirror::Listing> List(std::string_view prefix) override;
    Status ListPages(std::string_view prefix, const std::function<Status(const mirror::Listing&)>& page) override;

    // Writes body under key through a temporary file that is flushed to the device before it
    // takes the key's name. Safe for concurrent use with different keys. Refused, with nothing
    // written, once Root names another folder than when the store was made: a drive unmounted
    // during a copy leaves its empty mount point under the same name, on another disk.
    Status PutStream(std::string_view key, Reader& body, int64_t size, std::string_view contentType) override;

    // PutStream, the file taking modTime (or the time of the write, when zero) before its
    // name, so that even a run cut off before Touch leaves no file newer than its source.
    Status PutStreamAt(std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                       Time modTime) override;

    // Sets the access and modification time of the key's file.
    Status Touch(std::string_view key, Time t) override;

    // Removes the key's file; an absent file counts as removed. Emptied folders stay.
    Status Delete(std::string_view key) override;

    // The MD5 of the key's file as read from the drive now, in lowercase hex. Safe for
    // concurrent use; fails, as List does, when Root is gone.
    Result<std::string> MD5(std::string_view key) override;

    // Moves the key's file, with its time, into the earlier copies beside mail/ and disk/
    // (Root/Прежние версии/<run time>/<key>) by one rename on the same drive, both folders
    // reached from Root's descriptor without following a link, and flushes both
    // folders before the new copy may take the name: after a crash the file is under one of its
    // two names. An earlier copy already kept under the same name is never replaced; the new one
    // is named with " (2)", " (3)"... Nothing there to move keeps nothing.
    Result<mirror::Kept> KeepEarlier(std::string_view key, int64_t listedSize, Time runTime) override;
    // "в папке <Root>/Прежние версии/<run time>".
    std::string KeptWhere(Time runTime) override;

    // The file path of a key.
    std::string path(std::string_view key) const;

    // Flushing written files to the device; turned off only to measure what flushing costs.
    bool syncWrites = true;
    // Writes at the same moment share their device flushes where the file system allows it
    // (flush_group.h); copies of the store share the group. Off: a flush per file and folder.
    bool groupFlushes = true;
    // Tells the age of leftover temporary files (tests replace it).
    Clock* clock = &realClock();
    // Device flushes the group has made so far.
    int64_t sharedFlushes() const { return flushes_->flushes(); }

private:
    // The folder Root named when the store was made; unknown when it did not exist then.
    struct identity {
        dev_t dev = 0;
        ino_t ino = 0;
        bool known = false;
        bool same(const struct stat& st) const;
    };
    identity rootID_;
    std::shared_ptr<FlushGroup> flushes_ = std::make_shared<FlushGroup>();

    // Lists into out; with page, hands out over each time it holds a page and starts it afresh.
    Status walk(std::string_view prefix, mirror::Listing& out,
                const std::function<Status(const mirror::Listing&)>* page);
    // Fails unless Root still names the folder of rootID_.
    Status stillThere() const;
    // Root, opened, and still the folder of rootID_.
    Result<Folder> openRoot() const;
    // The folder of key's file and the file's name, reached without following links and without
    // creating anything; stop, when given, tells where a failed walk stopped.
    Result<std::pair<Folder, std::string>> reach(std::string_view key, Stop* stop) const;
};

// A store at path, made absolute; the folder must exist.
Result<Dir> New(std::string_view path);

}  // namespace sw::localfs
