// What an IMAP server sends, as the connection reads it: response lines with literals, the LIST
// reply with its folder names in modified UTF-7 (after the capabilities, with or without the
// special-use extension), the EXAMINE reply and the FETCH lines of a folder listing. The first
// byte chooses the command; the rest is the server's answer.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "imapsrc/conn.h"
#include "imapsrc/wire.h"

namespace {

using namespace std::chrono_literals;

// A connection whose server says the fuzzer's bytes, in pieces of a size they choose, and
// takes whatever is written.
class Replay final : public sw::net::Conn {
public:
    Replay(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
    sw::Result<size_t> read(std::span<char> buf) override {
        if (closed_) return sw::fail("соединение закрыто");
        size_t n = std::min({buf.size(), data_.size(), piece_});
        std::memcpy(buf.data(), data_.data(), n);
        data_.remove_prefix(n);
        return n;
    }
    sw::Status write(std::string_view) override {
        if (closed_) return sw::fail("соединение закрыто");
        return {};
    }
    void setTimeout(sw::Duration) override {}
    void close() override { closed_ = true; }

private:
    std::string_view data_;
    size_t piece_;
    bool closed_ = false;
};

// The folder listing's reading of one FETCH line.
void listingLine(std::string_view l) {
    using namespace sw::imapsrc;
    (void)digitsAfter(l, "UID", true);
    auto size = digitsAfter(l, "RFC822.SIZE", false);
    int64_t n = 0;
    (void)std::from_chars(size.data(), size.data() + size.size(), n);
    if (auto at = l.find("INTERNALDATE \""); at != std::string_view::npos) {
        auto rest = l.substr(at + 14);
        if (auto q = rest.find('"'); q != std::string_view::npos) (void)parseInternalDate(rest.substr(0, q));
    }
    (void)uidValidityIn(l);
    (void)breaksLine(l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t piece = (mode >> 2) % 4 == 0 ? 1 : 65536;
    if ((mode & 3) == 0) {
        // The listing first asks what the server can do: that answer comes before the fuzzer's,
        // which stays the answer to the command tagged a1 (the LIST, plain or with RETURN).
        reply.insert(0, (mode & 16) ? "* CAPABILITY IMAP4rev1 SPECIAL-USE\r\na0 OK\r\n" : "a0 OK\r\n");
    }
    sw::imapsrc::conn c(std::make_unique<Replay>(reply, piece), 120s);
    switch (mode & 3) {
        case 0:
            c.tag = -1;
            if (auto fs = c.folders()) {
                for (const auto& f : *fs) (void)sw::imapsrc::quote(f.Raw);
            }
            break;
        case 1:
            (void)c.examine("INBOX");
            break;
        case 2:
            if (auto lines = c.cmd("UID FETCH 1:* (UID RFC822.SIZE INTERNALDATE)")) {
                for (const auto& l : *lines) listingLine(l);
            }
            break;
        default:
            for (;;) {
                auto r = c.readResponse();
                if (!r) break;
                if (r->literal && !c.readSmallLiteral(*r->literal)) break;
            }
            break;
    }
    return 0;
}
