#include "mirror/lane.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace sw::mirror {

Result<size_t> LaneReader::read(std::span<char> buf) {
    Lane& l = lane_;
    std::unique_lock lock(l.mu_);
    l.data_.wait(lock, [&] { return l.held_ > 0 || l.ended_; });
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
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

Status Lane::begin(std::function<Status(Reader&)> job) {
    if (!thread_.joinable()) {
        try {
            if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(laneBufferSize);
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return fail(errorf("не удалось запустить запись: {}", e.what()));
        } catch (const std::bad_alloc&) {
            return fail(Error("не удалось запустить запись: не хватает памяти"));
        }
    }
    {
        std::lock_guard lock(mu_);
        head_ = held_ = 0;
        ended_ = returned_ = false;
        endErr_.reset();
        result_ = {};
        job_ = std::move(job);
    }
    work_.notify_one();
    return {};
}

bool Lane::write(std::span<const char> data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
        space_.wait(lock, [&] { return held_ < laneBufferSize || returned_; });
        if (returned_) return false;
        size_t tail = (head_ + held_) % laneBufferSize;
        size_t n = std::min(data.size(), laneBufferSize - held_);
        size_t first = std::min(n, laneBufferSize - tail);
        std::memcpy(buf_.get() + tail, data.data(), first);
        std::memcpy(buf_.get(), data.data() + first, n - first);
        held_ += n;
        data = data.subspan(n);
        data_.notify_one();
    }
    return !returned_;
}

void Lane::end(std::optional<Error> err) {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        endErr_ = std::move(err);
    }
    data_.notify_one();
}

Status Lane::wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return returned_; });
    return std::move(result_);
}

void Lane::run() {
    LaneReader reader(*this);
    std::unique_lock lock(mu_);
    for (;;) {
        work_.wait(lock, [&] { return job_ || quit_; });
        if (!job_) return;
        auto job = std::move(job_);
        job_ = nullptr;
        lock.unlock();
        Status st = job(reader);
        job = nullptr;
        lock.lock();
        result_ = std::move(st);
        returned_ = true;
        held_ = 0;  // what the job left unread is dropped
        space_.notify_one();
        done_.notify_one();
    }
}

}  // namespace sw::mirror
