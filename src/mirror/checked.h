// The proof that a body read from a source is the object the source announced: exactly the
// announced number of bytes and, where the source listed it, the listed MD5. The body is read
// once, for every destination, through this reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"
#include "core/stream.h"
#include "mirror/etag.h"

namespace sw::mirror {

// The last byte of the body is held back until the source's end has been seen and the proof has
// passed. So a destination never receives a whole body that is not the object: a short, long or
// damaged body ends in an error before its end, and every destination gives up the object as it
// does on any failed read (no file under its name, no object in the bucket).
class Checked final : public Reader {
public:
    // size: the announced byte count, negative when unknown; md5: the listed MD5 as 32
    // hexadecimal digits, empty when there is none.
    Checked(Reader& body, std::string_view key, int64_t size, std::string_view md5);

    Result<size_t> read(std::span<char> buf) override;

    // Set once the body failed its proof ("<key>: ..."); reads fail with it from then on.
    const std::optional<Error>& mismatch() const { return mismatch_; }

private:
    Result<size_t> fail(Error e);
    // Called at the source's end: the proof, or an error.
    Status prove();
    void take(std::span<const char> bytes);

    Reader& body_;
    std::string key_;
    int64_t size_;
    std::string md5_;
    std::optional<Digest> digest_;
    int64_t count_ = 0;
    bool holding_ = false;  // held_ is a byte not handed out yet
    char held_ = 0;
    bool proven_ = false;  // the end was seen and the proof passed
    std::optional<Error> mismatch_;
};

}  // namespace sw::mirror
