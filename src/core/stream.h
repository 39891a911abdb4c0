// Pull-style byte streams: the consumer asks for bytes at its own pace, so nothing ever needs
// to hold an object whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace sw {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to buf.size() bytes into buf: the count read (more than 0 when buf is not
    // empty), 0 at the end of the stream, or an error. After the end or an error, later calls
    // keep giving the same answer.
    virtual Result<size_t> read(std::span<char> buf) = 0;
};

// A stream that holds a resource. close() is called exactly once by its owner; destructors
// still release what they hold, so an error path that forgets close() leaks nothing.
class ReadCloser : public Reader {
public:
    virtual Status close() = 0;
};

using ReadCloserPtr = std::unique_ptr<ReadCloser>;

// A stream over bytes it owns.
class StringReader final : public ReadCloser {
public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    Result<size_t> read(std::span<char> buf) override;
    Status close() override { return {}; }

private:
    std::string data_;
    size_t pos_ = 0;
};

// Reads r to its end, failing once more than limit bytes arrive (for small bodies only).
Result<std::string> readAll(Reader& r, size_t limit = SIZE_MAX);

// Reads r into out until its end or until out holds limit bytes, whichever comes first: the
// start of a body that may be long (an error answer's text, a reply that must be small).
// What was read stays in out even when a read error ends it early.
Status readUpTo(Reader& r, size_t limit, std::string& out);

// The closed-pipe error a writer gets once the reading side has gone.
const Error& errClosedPipe();

namespace detail {
struct PipeState;
}

// Reading end of an in-memory pipe.
class PipeReader final : public ReadCloser {
public:
    explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
    ~PipeReader() override;
    Result<size_t> read(std::span<char> buf) override;
    // Later writes fail at once with errClosedPipe instead of waiting.
    Status close() override;

private:
    std::shared_ptr<detail::PipeState> s_;
};

// Writing end of an in-memory pipe: a write returns only once the reading side has taken
// all of its bytes (or has gone away), so the pipe itself never buffers.
class PipeWriter {
public:
    explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
    ~PipeWriter();
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    Status write(std::span<const char> data);
    // The reader sees the end of the stream after the bytes already written.
    void close();
    // The reader sees err after the bytes already written.
    void closeWithError(Error err);

private:
    std::shared_ptr<detail::PipeState> s_;
};

struct Pipe {
    std::unique_ptr<PipeReader> reader;
    std::unique_ptr<PipeWriter> writer;
};

Pipe makePipe();

}  // namespace sw
