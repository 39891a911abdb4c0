/*
 * Holds a conversation with an IMAP server over TLS, one command at a time. A command is written
 * under a fresh tag, then finish() collects the answer up to the line with that tag. Bytes that
 * arrive beyond the current line wait in buf_, from whose front both readLine() and finish() take,
 * so nothing may read the connection past it.
 */
#include "peers/imap_session.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace sw::peers {

std::string imapQuoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Turns a"b\c into "a\"b\\c". A quoted string cannot carry CR, LF or NUL, so callers must
        // keep them out.
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

Result<std::unique_ptr<ImapSession>> ImapSession::open(const std::string& addr, const std::string& user,
                                                       const std::string& password) {
    std::unique_ptr<ImapSession> s(new ImapSession);
    auto c = net::dialTLS(addr, std::chrono::seconds(20));
    if (!c) return fail(c.error());
    s->c_ = std::move(*c);
    s->c_->setTimeout(std::chrono::minutes(2));
    // The greeting is taken off the stream first; otherwise it would turn up among the lines
    // answering LOGIN.
    if (auto greeting = s->readLine(); !greeting) return fail(greeting.error());
    auto login = s->run(fmt::format("LOGIN {} {}", imapQuoted(user), imapQuoted(password)));
    if (!login) return fail(login.error());
    return s;
}

ImapSession::~ImapSession() {
    // c_ is null when dialling failed. The answer to LOGOUT is not awaited.
    if (c_) {
        (void)c_->write(nextTag() + " LOGOUT\r\n");
        c_->close();
    }
}

std::string ImapSession::nextTag() { return fmt::format("t{}", ++tag_); }

Result<std::string> ImapSession::readLine() {
    for (;;) {
        // The search runs over the whole buffer because CR and LF may arrive in separate reads.
        // With "* OK hi\r\nt1 O" buffered, "* OK hi" is returned and "t1 O" stays for the next
        // call.
        if (auto nl = buf_.find("\r\n"); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 2);
            return line;
        }
        char chunk[65536];
        auto n = c_->read(chunk);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(Error("the server closed the connection"));
        buf_.append(chunk, *n);
    }
}

Result<std::vector<std::string>> ImapSession::finish(const std::string& tag, std::string* status) {
    std::vector<std::string> lines;
    std::string pending;
    for (;;) {
        auto line = readLine();
        if (!line) return fail(line.error());
        pending += *line;
        // A line ending in a literal announcement goes on after the literal's bytes.
        if (!pending.empty() && pending.back() == '}') {
            auto open = pending.rfind('{');
            if (open != std::string::npos) {
                // For "* 1 FETCH (BODY[] {5}" n is 5: five bytes are taken by count, so line ends
                // inside them mean nothing, and the next line, say ")", is joined on. The result
                // is one entry, "* 1 FETCH (BODY[] {5}\r\nhello)".
                size_t n = std::strtoull(pending.c_str() + open + 1, nullptr, 10);
                while (buf_.size() < n) {
                    char chunk[65536];
                    auto got = c_->read(chunk);
                    if (!got) return fail(got.error());
                    if (*got == 0) return fail(Error("the server closed the connection"));
                    buf_.append(chunk, *got);
                }
                pending += "\r\n" + buf_.substr(0, n);
                buf_.erase(0, n);
                continue;
            }
        }
        // The space keeps t1 from matching t12. An answer other than OK, such as NO or BAD,
        // becomes the error, and the lines gathered so far are dropped.
        if (pending.starts_with(tag + " ")) {
            auto rest = pending.substr(tag.size() + 1);
            if (!rest.starts_with("OK")) return fail(Error(fmt::format("the server refused: {}", rest)));
            if (status) *status = rest;
            return lines;
        }
        lines.push_back(std::move(pending));
        // A moved-from string has unspecified content, so it is emptied before the next line is
        // added.
        pending.clear();
    }
}

// The command must be complete in one line: a "+" continuation request would merely be collected
// as a line, with nothing sent in reply.
Result<std::vector<std::string>> ImapSession::run(std::string_view command) {
    auto tag = nextTag();
    c_->setTimeout(std::chrono::minutes(2));
    if (auto st = c_->write(fmt::format("{} {}\r\n", tag, command)); !st) return fail(st.error());
    return finish(tag, nullptr);
}

Result<std::string> ImapSession::append(const std::string& folder, std::string_view content, bool binary) {
    auto tag = nextTag();
    c_->setTimeout(std::chrono::minutes(2));
    // Five binary bytes for Junk give: t2 APPEND "Junk" ~{5+}. The plus sign announces that the
    // content follows without waiting for the server's consent.
    auto head = fmt::format("{} APPEND {} {}{{{}+}}\r\n", tag, imapQuoted(folder), binary ? "~" : "", content.size());
    if (auto st = c_->write(head); !st) return fail(st.error());
    if (auto st = c_->write(content); !st) return fail(st.error());
    // Ends the command line; these two bytes are not part of the announced size.
    if (auto st = c_->write("\r\n"); !st) return fail(st.error());
    std::string status;
    auto lines = finish(tag, &status);
    if (!lines) return fail(lines.error());
    return status;
}

}  // namespace sw::peers
