// Downloads that go on where they broke. When a Disk file's body breaks off after some bytes
// (a cut connection, a node gone silent), the rest is asked for with "Range: bytes=N-" and fed
// into the same stream, so whoever reads it never notices. The rest is taken only when it is
// provably the rest of the same file: a 206 whose Content-Range starts at N and ends at the
// file's last byte, of the same total size and, where both answers name one, the same ETag.
// The reader's own proof (size and MD5 of the whole body) still covers every byte.
//
// Shape:
//   auto first = ...200 response...;
//   fileIdentity id = identityOf(*first);
//   auto body = std::make_unique<resumingBody>(watched(first), id,
//       [&](int64_t offset, const Error& broke) -> Result<ReadCloserPtr> { ...GET with rangeHeaders... });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/stream.h"
#include "net/http.h"

namespace sw::yadisk {

// What the first answer said about the file, to recognise it in a later answer.
struct fileIdentity {
    int64_t size = -1;   // the declared length; -1 when none
    std::string etag{};  // as sent, empty when none

    // Whether a later answer can be told to be the same file at all.
    bool known() const { return size >= 0 || !etag.empty(); }
};
fileIdentity identityOf(const net::Response& resp);

// The header that asks for the file from offset to its end.
net::Headers rangeHeaders(int64_t offset);

enum class rangeAnswer {
    rest,     // 206 with exactly the rest of the same file (or, from offset 0, a 200 of it)
    ignored,  // 200: the server sends the whole file again
    other,    // 206 for another file or another stretch of it
};
// How resp answers a request for the file id from offset on. For 206 and 200 only.
rangeAnswer checkRange(const net::Response& resp, int64_t offset, const fileIdentity& id);

// "<key>: файл на Диске изменился во время чтения — возьмём при следующем запуске"
Error changedWhileRead(std::string_view key);

// A body that asks for the rest when its current piece breaks. reopen, given the count of
// bytes handed out so far and the error that broke the piece, gives the next piece or the
// error that ends the download. A piece that brings nothing, or the fifth piece in a row that
// brings less than a mebibyte, ends the download with its own error: a server that keeps
// breaking off is not asked forever.
class resumingBody final : public ReadCloser {
public:
    using Reopen = std::function<Result<ReadCloserPtr>(int64_t offset, const Error& broke)>;

    resumingBody(ReadCloserPtr first, Reopen reopen) : cur_(std::move(first)), reopen_(std::move(reopen)) {}
    ~resumingBody() override { (void)close(); }

    Result<size_t> read(std::span<char> buf) override;
    Status close() override;

    // Pieces asked for after the first (for tests and benchmarks).
    int resumes() const { return resumes_; }

    static constexpr int64_t thinPiece = int64_t(1) << 20;
    static constexpr int maxThinInARow = 4;

private:
    ReadCloserPtr cur_;
    Reopen reopen_;
    int64_t offset_ = 0;  // bytes handed out
    int64_t piece_ = 0;   // bytes of the current piece
    int thin_ = 0;        // pieces in a row that brought less than thinPiece
    int resumes_ = 0;
    std::optional<Error> failed_;  // once the download has ended in an error
    bool closed_ = false;
};

}  // namespace sw::yadisk
