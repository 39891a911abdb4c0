#include "mirror/lane.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace sw::mirror {

namespace {

// A lane's destination takes bytes in pieces of at least this much, or what came within
// laneGather, or what is left at the end: one wake-up per piece instead of one per chunk of the
// source. The wait is short, so a slow source still trickles into its destinations. It is real
// time on purpose, not the run's clock: it paces bytes as they really arrive, and a test's
// stopped clock would hold a trickling body back for ever.
constexpr size_t laneWakeBytes = laneBufferSize / 4;
constexpr std::chrono::milliseconds laneGather{5};

}  // namespace

Result<size_t> LaneReader::read(std::span<char> buf) {
    if (served_) {
        size_t n = std::min(buf.size(), served_->size());
        std::memcpy(buf.data(), served_->data(), n);
        *served_ = served_->subspan(n);
        return n;
    }
    Lane& l = lane_;
    MutexLock lock(l.mu_);
    const size_t want = std::min(buf.size(), laneWakeBytes);
    std::optional<std::chrono::steady_clock::time_point> until;
    while (l.held_ < want && !l.ended_) {
        if (l.held_ == 0) {
            l.data_.wait(l.mu_);
            continue;
        }
        if (!until) until = std::chrono::steady_clock::now() + laneGather;
        if (!l.data_.waitUntil(l.mu_, *until)) break;
    }
    if (l.held_ == 0) {
        if (l.endErr_) return fail(*l.endErr_);
        return size_t{0};
    }
    size_t n = std::min(buf.size(), l.held_);
    size_t first = std::min(n, laneBufferSize - l.head_);
    std::memcpy(buf.data(), l.buf_.get() + l.head_, first);
    std::memcpy(buf.data() + first, l.buf_.get(), n - first);
    l.head_ = (l.head_ + n) % laneBufferSize;
    l.held_ -= n;
    l.space_.notify_one();
    return n;
}

Lane::~Lane() {
    {
        MutexLock lock(mu_);
        quit_ = true;
    }
    work_.notify_one();
    thread_.join();
}

Status Lane::start() {
    if (thread_.joinable()) return {};
    try {
        thread_ = sw::Thread([this] { run(); });
    } catch (const std::system_error& e) {
        return fail(errorf("не удалось запустить запись: {}", e.what()));
    } catch (const std::bad_alloc&) {
        return fail(Error("не удалось запустить запись: не хватает памяти"));
    }
    return {};
}

void Lane::post(LaneJob job) {
    {
        MutexLock lock(mu_);
        // Reset under the same lock that publishes the job; a stale returned_ would let wait()
        // return before the job ran.
        head_ = held_ = 0;
        ended_ = returned_ = false;
        endErr_.reset();
        result_ = {};
        job_ = std::move(job);
    }
    work_.notify_one();
}

Status Lane::begin(LaneJob job) {
    try {
        MutexLock lock(mu_);
        if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(laneBufferSize);
    } catch (const std::bad_alloc&) {
        return fail(Error("не удалось запустить запись: не хватает памяти"));
    }
    if (auto st = start(); !st) return st;
    post(std::move(job));
    return {};
}

Status Lane::beginHeld(LaneJob job) {
    if (auto st = start(); !st) return st;
    post(std::move(job));
    return {};
}

bool Lane::write(std::span<const char> data) {
    MutexLock lock(mu_);
    while (!data.empty()) {
        while (held_ >= laneBufferSize && !returned_) space_.wait(mu_);
        if (returned_) return false;
        size_t tail = (head_ + held_) % laneBufferSize;
        size_t n = std::min(data.size(), laneBufferSize - held_);
        size_t first = std::min(n, laneBufferSize - tail);
        std::memcpy(buf_.get() + tail, data.data(), first);
        std::memcpy(buf_.get(), data.data() + first, n - first);
        // The reader waits for the first byte, then for a piece of laneWakeBytes.
        const bool wake = held_ == 0 || (held_ < laneWakeBytes && held_ + n >= laneWakeBytes);
        held_ += n;
        data = data.subspan(n);
        if (wake) data_.notify_one();
    }
    return !returned_;
}

void Lane::end(std::optional<Error> err) {
    {
        MutexLock lock(mu_);
        ended_ = true;
        endErr_ = std::move(err);
    }
    data_.notify_one();
}

Status Lane::wait() {
    MutexLock lock(mu_);
    while (!returned_) done_.wait(mu_);
    return std::move(result_);
}

void Lane::run() {
    LaneReader reader(*this);
    MutexLock lock(mu_);
    for (;;) {
        while (!job_ && !quit_) work_.wait(mu_);
        // A job posted before quit_ still runs, as only an empty job_ ends the loop.
        if (!job_) return;
        auto job = std::move(job_);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly.
        job_ = nullptr;
        // The job runs unlocked because read() takes mu_ itself.
        lock.unlock();
        Status st = job(reader);
        // Captures are destroyed before returned_ is set, so none outlives wait().
        job = nullptr;
        reader.served_.reset();
        lock.lock();
        result_ = std::move(st);
        returned_ = true;
        held_ = 0;  // what the job left unread is dropped
        space_.notify_one();
        done_.notify_one();
    }
}

}  // namespace sw::mirror
