// A speed limit shared by every reader that takes from it: a bucket of bytes that fills at the
// limit's rate and holds at most a tenth of a second's worth, so that a pause is never made up
// for by a burst. Readers that take more than the bucket holds run into debt and wait it off,
// in the order they came, so the long-run rate is the limit whatever the number of readers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/stream.h"
#include "core/time.h"

namespace sw {

class RateLimit {
public:
    // bytesPerSecond above 0. clock: null for the real one. Measured on its steady reading:
    // the wall clock may jump.
    explicit RateLimit(double bytesPerSecond, Clock* clock = nullptr);
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    // Lets n bytes pass, waiting first as long as the limit asks. False when stop said true
    // during the wait (the bytes are still counted: they have been read).
    bool take(size_t n, const std::function<bool()>& stop = {}) EXCLUDES(mu_);

private:
    Clock& clock_;
    const double rate_;   // bytes per second
    const double burst_;  // bytes the bucket holds
    Mutex mu_;
    double level_ GUARDED_BY(mu_);  // bytes that may pass now; below 0 a debt
    Duration at_ GUARDED_BY(mu_);   // when level_ was last brought up to date
};

// A body read under a limit: each read's bytes are taken from it before they are handed on.
// The stop, when given, cuts a wait short; the read then fails with the error it makes.
class LimitedReader final : public ReadCloser {
public:
    LimitedReader(std::unique_ptr<ReadCloser> body, std::shared_ptr<RateLimit> limit, std::function<bool()> stop,
                  std::function<Error()> stopped)
        : body_(std::move(body)), limit_(std::move(limit)), stop_(std::move(stop)), stopped_(std::move(stopped)) {}
    Result<size_t> read(std::span<char> buf) override;
    Status close() override { return body_->close(); }

private:
    std::unique_ptr<ReadCloser> body_;
    std::shared_ptr<RateLimit> limit_;
    std::function<bool()> stop_;
    std::function<Error()> stopped_;
};

}  // namespace sw
