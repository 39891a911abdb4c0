// In-memory sources and destinations for the engine's tests, with faults on demand.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mirror/lane.h"
#include "mirror/object.h"

namespace sw::mirror::fakes {

struct Item {
    std::string data{};
    std::optional<int64_t> listedSize{};  // what List reports; the content's size when empty
    Time mtime{};
    std::optional<int64_t> openSize{};  // what Open reports; the content's size when empty
    std::optional<Error> openErr{};
    std::optional<size_t> breakAt{};  // the stream fails with breakErr after this many bytes
    Error breakErr{"обрыв"};
    std::string etag{};      // what List reports as the ETag
    bool etagIsMD5 = false;  // what Open says of the listed ETag
};

class MemSource : public Source {
public:
    std::map<std::string, Item> items;  // filled before the run
    std::optional<Error> listErr;
    // Open waits until this many streams are open at once (or 10 s pass); 0: no waiting.
    int holdUntilConcurrent = 0;

    std::atomic<int> opens{0}, closes{0}, doubleCloses{0}, maxOpenAtOnce{0};
    std::atomic<int> listCalls{0};
    std::atomic<int64_t> bytesRead{0};

    sw::Result<Listing> List(std::string_view prefix) override {
        listCalls++;
        if (listErr) return fail(*listErr);
        std::vector<Object> out;
        for (const auto& [k, it] : items) {
            if (!k.starts_with(prefix)) continue;
            out.push_back(Object{k, it.listedSize.value_or(static_cast<int64_t>(it.data.size())), it.etag, it.mtime});
        }
        std::reverse(out.begin(), out.end());  // order is free; make sure nobody relies on it
        return out;
    }

    sw::Result<Opened> Open(std::string_view key) override {
        auto found = items.find(std::string(key));
        if (found == items.end()) return fail(Error(std::string(key) + ": нет такого объекта"));
        const Item& it = found->second;
        {
            std::lock_guard lock(mu_);
            openCount_[std::string(key)]++;
        }
        opens++;
        if (it.openErr) return fail(*it.openErr);
        int now = ++openNow_;
        int seen = maxOpenAtOnce.load();
        while (now > seen && !maxOpenAtOnce.compare_exchange_weak(seen, now)) {
        }
        if (holdUntilConcurrent > 0) {
            std::unique_lock lock(mu_);
            if (now >= holdUntilConcurrent) released_ = true;
            cv_.notify_all();
            if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; })) released_ = true;
        }
        Opened o;
        o.Body = std::make_unique<Stream>(*this, it);
        o.Size = it.openSize.value_or(static_cast<int64_t>(it.data.size()));
        o.ContentType = "message/rfc822";
        o.ETagIsMD5 = it.etagIsMD5;
        return o;
    }

    int opensOf(const std::string& key) {
        std::lock_guard lock(mu_);
        auto f = openCount_.find(key);
        return f == openCount_.end() ? 0 : f->second;
    }

private:
    class Stream : public ReadCloser {
    public:
        Stream(MemSource& s, const Item& it) : s_(s), it_(it) {}
        sw::Result<size_t> read(std::span<char> buf) override {
            size_t end = it_.breakAt ? std::min(*it_.breakAt, it_.data.size()) : it_.data.size();
            if (pos_ >= end) {
                if (it_.breakAt) return fail(it_.breakErr);
                return size_t{0};
            }
            size_t n = std::min(buf.size(), end - pos_);
            std::copy_n(it_.data.data() + pos_, n, buf.data());
            pos_ += n;
            s_.bytesRead += static_cast<int64_t>(n);
            return n;
        }
        Status close() override {
            if (closed_) {
                s_.doubleCloses++;
            } else {
                closed_ = true;
                s_.closes++;
                s_.openNow_--;
            }
            return {};
        }

    private:
        MemSource& s_;
        const Item& it_;
        size_t pos_ = 0;
        bool closed_ = false;
    };

    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::string, int> openCount_;
    std::atomic<int> openNow_{0};
};

// How a destination's PutStream behaves.
enum class Put {
    Normal,
    FailAtFirstByte,       // reads one byte, then gives up with an error
    ReturnWithoutReading,  // claims success without reading a byte
    Slow,                  // reads in small pieces, yielding between them
};

class MemDest : public Dest {
public:
    struct Stored {
        std::string data;
        std::string contentType;
    };

    explicit MemDest(std::string name = "папка") : name_(std::move(name)) {}

    // Set before the run.
    std::vector<Object> listing;  // what List reports
    std::optional<Error> listErr;
    Put how = Put::Normal;
    std::set<std::string> deleteFails;

    // Filled by the run; read after it.
    std::map<std::string, Stored> stored;
    std::vector<std::string> puts, deletes;
    std::vector<std::string> readErrors;  // read errors PutStream saw, by message
    std::vector<bool> piped;              // per PutStream call: fed through a lane
    int mostPutsOnOneThread = 0;          // PutStream calls on the busiest thread, of any destination
    // Set before the run: called after every read with the bytes this PutStream took so far.
    std::function<void(int64_t taken)> afterRead;

    sw::Result<Listing> List(std::string_view prefix) override {
        if (listErr) return fail(*listErr);
        std::vector<Object> out;
        for (const Object& o : listing)
            if (o.Key.starts_with(prefix)) out.push_back(o);
        return out;
    }

    Status Delete(std::string_view key) override {
        std::lock_guard lock(mu_);
        deletes.emplace_back(key);
        if (deleteFails.contains(std::string(key))) return fail(Error(name_ + ": не удаляется " + std::string(key)));
        return {};
    }

    Status PutStream(std::string_view key, Reader& body, int64_t size, std::string_view contentType) override {
        {
            std::lock_guard lock(mu_);
            puts.emplace_back(key);
            piped.push_back(dynamic_cast<LaneReader*>(&body) != nullptr);
            thread_local int putsOnThisThread = 0;
            mostPutsOnOneThread = std::max(mostPutsOnOneThread, ++putsOnThisThread);
        }
        std::string k(key), got;
        char buf[65536];
        switch (how) {
            case Put::ReturnWithoutReading:
                return {};
            case Put::FailAtFirstByte: {
                (void)body.read(std::span<char>(buf, 1));
                return fail(Error(name_ + ": отказ на первом байте"));
            }
            default:
                break;
        }
        const size_t piece = how == Put::Slow ? 4096 : sizeof buf;
        for (;;) {
            auto n = body.read(std::span<char>(buf, piece));
            if (!n) {
                std::lock_guard lock(mu_);
                readErrors.push_back(n.error().message());
                return fail(Error::wrap(name_ + ": " + k + ": " + n.error().message(), n.error()));
            }
            if (*n == 0) break;
            got.append(buf, *n);
            if (afterRead) afterRead(static_cast<int64_t>(got.size()));
            if (how == Put::Slow) std::this_thread::yield();
        }
        if (size >= 0 && static_cast<int64_t>(got.size()) != size)
            return fail(Error(name_ + ": " + k + ": получено " + std::to_string(got.size()) + " байт"));
        std::lock_guard lock(mu_);
        stored[k] = Stored{std::move(got), std::string(contentType)};
        return {};
    }

protected:
    std::string name_;
    std::mutex mu_;
};

class TouchDest : public MemDest, public Toucher {
public:
    using MemDest::MemDest;
    std::set<std::string> touchFails;
    std::map<std::string, Time> touched;

    Status Touch(std::string_view key, Time t) override {
        std::lock_guard lock(mu_);
        touched[std::string(key)] = t;
        if (touchFails.contains(std::string(key))) return fail(Error(name_ + ": время не ставится"));
        return {};
    }
};

// A destination that takes an object's time together with its content.
class TimedDest : public TouchDest, public TimedPut {
public:
    using TouchDest::TouchDest;
    std::map<std::string, Time> putTimes;  // the time each PutStreamAt was given

    Status PutStreamAt(std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                       Time modTime) override {
        {
            std::lock_guard lock(mu_);
            putTimes[std::string(key)] = modTime;
        }
        return PutStream(key, body, size, contentType);
    }
};

// A destination that can have the store check the body's MD5, as the bucket does.
class CheckedDest : public MemDest, public CheckedPut {
public:
    using MemDest::MemDest;
    std::map<std::string, std::string> givenMD5;  // the md5 each PutStreamMD5 was given

    Status PutStreamMD5(std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                        std::string_view md5) override {
        {
            std::lock_guard lock(mu_);
            givenMD5[std::string(key)] = md5;
        }
        return PutStream(key, body, size, contentType);
    }
};

class LimitedDest : public MemDest, public Limited {
public:
    explicit LimitedDest(int64_t limit, std::string name = "папка") : MemDest(std::move(name)), limit_(limit) {}
    int64_t MaxObjectSize() override { return limit_; }

private:
    int64_t limit_;
};

// The messages of a tally's errors, in order.
inline std::vector<std::string> messages(const std::vector<Error>& errs) {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(e.message());
    return out;
}

// Content that differs from byte to byte, so a lost or repeated chunk shows.
inline std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace sw::mirror::fakes
