// A plain IMAP client for the tests' own use beside the program's connections: fills a mailbox
// on a server that keeps it in its own format (Cyrus) and changes a mailbox under a running
// copy as another mail program would (expunges, new messages, renumbered folders). Deliberately
// simple: one command at a time, literals sent with LITERAL+.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/tls_socket.h"

namespace sw::peers {

class ImapSession {
public:
    // Connects over TLS to addr ("host:port") and logs in.
    static Result<std::unique_ptr<ImapSession>> open(const std::string& addr, const std::string& user,
                                                     const std::string& password);
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // Runs one command line (without tag); its untagged lines, literals kept inline as read, or
    // the server's refusal.
    Result<std::vector<std::string>> run(std::string_view command);
    // Appends a message to a folder (raw name); binary sends it as a literal8, which may hold
    // NUL bytes. Gives the tagged answer (with APPENDUID where the server has it).
    Result<std::string> append(const std::string& folder, std::string_view content, bool binary = false);

private:
    ImapSession() = default;
    Result<std::string> readLine();
    Result<std::vector<std::string>> finish(const std::string& tag, std::string* status);
    std::string nextTag();

    net::ConnPtr c_;
    std::string buf_;
    int tag_ = 0;
};

// The IMAP quoted form of s.
std::string imapQuoted(std::string_view s);

}  // namespace sw::peers
