// One IMAP4rev1 client connection with just what a read-only copy of a mailbox needs: log in
// (LOGIN or XOAUTH2), run tagged commands and collect their untagged lines, list and classify
// the folders, open a folder with EXAMINE. Responses are handled as text lines matched against
// a few fixed shapes (imapsrc/wire.h), not parsed as a whole grammar.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "imapsrc/wire.h"
#include "net/tls_socket.h"

namespace sw::imapsrc {

using namespace std::chrono_literals;

// Replaces the TCP + TLS step of dial (tests only).
using DialFn = std::function<Result<net::ConnPtr>()>;

// Literals the server announces outside message bodies (names, lines) are read into memory;
// anything larger than this is refused instead of allocated.
inline constexpr size_t maxLiteral = 4 << 20;
// A single response line, and a line with its literals joined in, is bounded the same way.
inline constexpr size_t maxLine = 1 << 20;
inline constexpr size_t maxJoinedLine = 8 << 20;

// All reading goes through a 64 KiB buffer over the connection.
class bufReader {
public:
    explicit bufReader(net::Conn& c);
    // Up to and including the next line feed, trailing CR and LF removed.
    Result<std::string> readLine(size_t limit = maxLine);
    // Exactly n bytes.
    Result<std::string> readFull(size_t n);
    // Up to buf.size() bytes: buffered ones first; 0 when the peer closed the connection.
    Result<size_t> read(std::span<char> buf);

private:
    Status fill();
    net::Conn& c_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, end_ = 0;
};

// One response line: its text without the line end and, when it ends in a literal
// announcement "{n}", the n bytes that follow before the next line.
struct respLine {
    std::string text;
    std::optional<uint64_t> literal;
};

struct dialParams {
    std::string addr;  // host:port
    std::string user;
    std::string secret;  // password, or the OAuth token when oauth is set
    bool oauth = false;
    DialFn dialFn;
    Duration dialTimeout = 20s;      // connect and TLS handshake together
    Duration commandTimeout = 120s;  // a command and its whole response
};

class conn {
public:
    conn(net::ConnPtr nc, Duration commandTimeout);
    ~conn();
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;

    // Connects, reads the greeting and logs in.
    static Result<std::unique_ptr<conn>> dial(const dialParams& p);

    // Sends "aN <command>" CR LF with a fresh tag and a new command deadline; gives the tag.
    template <class... Args>
    Result<std::string> send(fmt::format_string<Args...> f, Args&&... args) {
        return sendLine(fmt::format(f, std::forward<Args>(args)...));
    }
    Result<std::string> sendLine(std::string_view command);

    Result<std::string> readLine();
    // One response line and its literal announcement; digits that make no number are an error.
    Result<respLine> readResponse();
    // A literal that is no message body (a name, a line): n bytes, refused above maxLiteral.
    Result<std::string> readSmallLiteral(uint64_t n);
    // Up to buf.size() bytes of a literal that is streamed; 0 when the server closed the
    // connection.
    Result<size_t> readSome(std::span<char> buf);
    // Writes several complete command lines at once (a pipeline); the caller tagged them.
    Status writeRaw(std::string_view lines);
    // The next tag, "aN", for a command the caller writes itself.
    std::string nextTag();

    // Runs a command: its untagged lines (literals resolved into quoted strings), or the
    // server's refusal.
    template <class... Args>
    Result<std::vector<std::string>> cmd(fmt::format_string<Args...> f, Args&&... args) {
        return cmdLine(fmt::format(f, std::forward<Args>(args)...));
    }
    Result<std::vector<std::string>> cmdLine(std::string_view command);
    // Runs a command whose untagged lines go to each one by one as they arrive (a listing of a
    // folder of a hundred thousand messages is never held whole); then the server's answer.
    Status cmdEach(std::string_view command, const std::function<void(std::string_view line)>& each);
    // Reads the answer to a command sent earlier as tag, the untagged lines before it going to
    // each as in cmdEach: with several commands written at once, the answers are read in turn.
    // Afterwards refused tells a refusal the server answered (the connection goes on) from a
    // failure to read the answer.
    Status answer(std::string_view tag, const std::function<void(std::string_view line)>& each);

    Status xoauth2(std::string_view user, std::string_view token);
    // Every selectable folder. A server that announces the special-use attributes is asked for
    // them: it may leave them out of a plain listing, and junk or trash would be copied.
    Result<std::vector<Folder>> folders();
    // Whether the server announced the capability after login; asks with CAPABILITY when the
    // login answer did not say.
    Result<bool> capable(std::string_view name);

    struct examined {
        std::string uidValidity;  // as the server wrote it
        int64_t exists = 0;
    };
    Result<examined> examine(const std::string& raw);
    // The answer to EXAMINE of folder raw from its untagged lines.
    static Result<examined> examinedFrom(const std::string& raw, const std::vector<std::string>& lines);

    // Cuts the network connection; the conn must not be used afterwards.
    void close();
    // Renews the read/write deadline to now plus the command time limit.
    void renewDeadline();

    int tag = 0;
    // The server's answer to the last command (the text after its tag), and whether it was a
    // refusal rather than OK.
    std::string lastStatus;
    bool refused = false;
    std::string selected;          // raw name of the folder opened last with EXAMINE
    std::string selectedValidity;  // its UIDVALIDITY at that moment
    Duration commandTimeout;

private:
    // A name sent as a literal is joined back into its line as a quoted string, together with
    // the rest of the line that follows it, so the line patterns need not know literals.
    Status joinLiterals(respLine& line);
    // Takes note of the capabilities lines announce.
    void noteCapabilities(std::string_view line);

    net::ConnPtr c;
    bufReader r;
    std::optional<std::vector<std::string>> caps_;
};

}  // namespace sw::imapsrc
