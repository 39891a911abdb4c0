/*
 * Moves bytes to a reader either out of an owned string or straight from another thread's write.
 * The two pipe ends share one PipeState under a mutex: write() publishes a pointer to the caller's
 * buffer and sleeps, while read() copies from it and wakes the writer once it is drained. Because
 * of this handshake the ends must run on different threads. Closing either end wakes the other.
 */
#include "core/stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/mutex.h"

namespace sw {

Result<size_t> StringReader::read(std::span<char> buf) {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<std::string> readAll(Reader& r, size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = r.read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) return out;
        // Checked before the append, so out never grows past limit; exactly limit bytes still
        // pass.
        if (out.size() + *n > limit) return fail(Error("слишком длинный ответ"));
        out.append(buf, *n);
    }
}

Status readUpTo(Reader& r, size_t limit, std::string& out) {
    char buf[16384];
    while (out.size() < limit) {
        // Asks for no more than the room left, so bytes past limit stay unread in r. What out held
        // on entry counts towards limit too.
        auto n = r.read(std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return {};
}

const Error& errClosedPipe() {
    static const Error e = Error::fixed("запись в закрытый канал");
    return e;
}

namespace detail {

// data and len describe a single write, so a second one must not start before the first returns.
// data points into the writer's memory and is valid only while that write() waits.
struct PipeState {
    Mutex mu;
    CondVar cv;
    const char* data GUARDED_BY(mu) = nullptr;  // bytes of the write in progress not yet taken
    size_t len GUARDED_BY(mu) = 0;
    bool writerClosed GUARDED_BY(mu) = false;
    std::optional<Error> writerErr GUARDED_BY(mu);
    bool readerClosed GUARDED_BY(mu) = false;
};

}  // namespace detail

Pipe makePipe() {
    auto s = std::make_shared<detail::PipeState>();
    return Pipe{std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

PipeReader::~PipeReader() { (void)close(); }

Result<size_t> PipeReader::read(std::span<char> buf) {
    MutexLock lock(s_->mu);
    while (s_->len == 0 && !s_->writerClosed && !s_->readerClosed) s_->cv.wait(s_->mu);
    if (s_->readerClosed) return fail(Error("чтение из закрытого канала"));
    if (s_->len > 0) {
        size_t n = std::min(buf.size(), s_->len);
        std::memcpy(buf.data(), s_->data, n);
        s_->data += n;
        s_->len -= n;
        // The writer is woken only when its whole buffer is taken; a partial read leaves the rest
        // for the next call.
        if (s_->len == 0) s_->cv.notify_all();
        return n;
    }
    // Reached only with nothing pending, so the error never overtakes written bytes.
    if (s_->writerErr) return fail(*s_->writerErr);
    return size_t{0};
}

Status PipeReader::close() {
    MutexLock lock(s_->mu);
    s_->readerClosed = true;
    s_->cv.notify_all();
    return {};
}

PipeWriter::~PipeWriter() { close(); }

Status PipeWriter::write(std::span<const char> data) {
    MutexLock lock(s_->mu);
    if (s_->readerClosed) return fail(errClosedPipe());
    if (s_->writerClosed) return fail(Error("запись после закрытия канала"));
    if (data.empty()) return {};
    s_->data = data.data();
    s_->len = data.size();
    s_->cv.notify_all();
    while (s_->len > 0 && !s_->readerClosed) s_->cv.wait(s_->mu);
    if (s_->len > 0) {
        // The reader left in the middle: the caller's buffer must not be touched any more.
        s_->data = nullptr;
        s_->len = 0;
        return fail(errClosedPipe());
    }
    return {};
}

void PipeWriter::close() {
    MutexLock lock(s_->mu);
    if (s_->writerClosed) return;
    s_->writerClosed = true;
    s_->cv.notify_all();
}

void PipeWriter::closeWithError(Error err) {
    MutexLock lock(s_->mu);
    // The first close decides: after closeWithError() the destructor's close() changes nothing.
    if (s_->writerClosed) return;
    s_->writerClosed = true;
    s_->writerErr = std::move(err);
    s_->cv.notify_all();
}

}  // namespace sw
