// A lane feeds one destination of an object that goes to several: a thread of its own that
// writes objects one after another, fed by the thread that reads the source through a small
// buffer of fixed size. A copy task keeps its lanes from object to object, so an object costs
// no thread start, and the buffer lets the reading side run a little ahead instead of waiting
// for every chunk to be taken. A small object already read whole is handed over at once
// instead, several of them in one job, so they cost the lane one wake-up for them all, not one
// per chunk of each.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/error.h"
#include "core/mutex.h"
#include "core/stream.h"
#include "core/thread.h"

namespace sw::mirror {

// Bytes a lane holds at most: what one slow destination lets the source's reader run ahead.
inline constexpr size_t laneBufferSize = 262144;

class Lane;

// What a lane's job reads: the bytes handed to the lane, then the end or the source's error.
class LaneReader final : public Reader {
public:
    explicit LaneReader(Lane& lane) : lane_(lane) {}
    Result<size_t> read(std::span<char> buf) override;
    // For a job started with beginHeld: from now on reads give bytes, then the end.
    void serve(std::span<const char> bytes) { served_ = bytes; }

private:
    friend class Lane;
    Lane& lane_;
    // What is still unread of the bytes served. Only the lane's thread touches it.
    std::optional<std::span<const char>> served_;
};

// What runs on a lane's thread for one object, or for several held in memory.
using LaneJob = std::function<Status(LaneReader&)>;

class Lane {
public:
    Lane() = default;
    ~Lane();  // ends the thread; no object may be in progress
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Starts one object: job runs on the lane's thread and reads what write() hands over. Fails
    // only when the thread cannot be started; then nothing runs and the object is over.
    Status begin(LaneJob job);
    // Starts a job for bytes already in memory, which must stay as they are until wait()
    // returns: job hands them to the reader with serve(), as often as it likes, and there is no
    // write() or end() for it. Fails as begin() does.
    Status beginHeld(LaneJob job);
    // Copies data into the buffer, waiting while it is full. False once the job has returned:
    // a destination that stopped reading never holds up the writer.
    bool write(std::span<const char> data);
    // No more bytes for this object: the job reads the end, or err after the bytes handed over.
    void end(std::optional<Error> err = std::nullopt);
    // Waits for the job to return and gives its outcome; the lane is then ready for the next object.
    Status wait();

private:
    friend class LaneReader;
    void run();
    Status start();
    void post(LaneJob job) EXCLUDES(mu_);

    Mutex mu_;
    CondVar work_;   // a job arrived, or the lane is ending
    CondVar data_;   // bytes arrived, or the object's end
    CondVar space_;  // bytes were taken, or the job returned
    CondVar done_;   // the job returned
    // laneBufferSize bytes, made with the first object that is streamed.
    std::unique_ptr<char[]> buf_ GUARDED_BY(mu_);
    size_t head_ GUARDED_BY(mu_) = 0;  // where the oldest unread byte is
    size_t held_ GUARDED_BY(mu_) = 0;  // unread bytes from head_ on, wrapping round
    LaneJob job_ GUARDED_BY(mu_);
    bool ended_ GUARDED_BY(mu_) = false;  // end() was called for the object in progress
    std::optional<Error> endErr_ GUARDED_BY(mu_);
    bool returned_ GUARDED_BY(mu_) = false;  // the job of the object in progress returned
    Status result_ GUARDED_BY(mu_);
    bool quit_ GUARDED_BY(mu_) = false;
    sw::Thread thread_;  // started with the first object, by the writer's task only
};

}  // namespace sw::mirror
