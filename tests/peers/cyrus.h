// A private Cyrus IMAP server for tests: Debian's packages unpacked by scripts/cyrus.sh (they
// conflict with Dovecot's, so they are never installed), run with its own configuration, state,
// mail and SASL user database under a fresh temporary folder, implicit TLS on a free loopback
// port (127.0.0.1 and 127.0.0.2) with the suite's throw-away CA. Never a system service; stopped
// and removed with the object, and stopped when the process that started it dies.
//
// The folder separator is "/" and folders sit beside INBOX (the alternate namespace). Cyrus
// keeps mail in a format of its own, so the mailbox is filled over IMAP. Running as root, the
// server runs as "nobody".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sw::peers {

class Cyrus {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> users;  // name, password
        // false: special-use attributes only for LIST ... RETURN (SPECIAL-USE), as the
        // standard allows.
        bool specialUseAlways = false;
    };

    // Why this machine cannot run the server (not unpacked by scripts/cyrus.sh); empty when it can.
    static std::string unavailable();

    static Result<std::unique_ptr<Cyrus>> start(const Options& opt);
    ~Cyrus();
    Cyrus(const Cyrus&) = delete;
    Cyrus& operator=(const Cyrus&) = delete;

    std::string addr() const;  // "localhost:<port>"
    int port() const { return port_; }
    std::filesystem::path dir() const { return dir_; }
    std::filesystem::path caFile() const { return ca_ / "ca.pem"; }

    // Creates a folder (raw modified UTF-7 name, levels joined by "/"), with a special-use
    // attribute such as "\\Junk" when one is given.
    Status addFolder(const std::string& user, const std::string& raw, const std::string& specialUse = "");
    // Appends a message to a folder ("" is the inbox), made when missing; binary sends it as a
    // literal8.
    Status addMessage(const std::string& user, const std::string& raw, std::string_view content, bool binary = false);

    std::string log() const;

private:
    Cyrus() = default;
    Status configure();
    Status launch();
    void stop();
    std::string password(const std::string& user) const;

    Options opt_;
    std::filesystem::path dir_;
    std::filesystem::path ca_;
    std::filesystem::path root_;  // the unpacked packages
    int port_ = 0;
    int pid_ = -1;
    int watcher_ = -1;  // ends the server should this process die without stopping it
    int watchPipe_ = -1;
    unsigned uid_ = 0, gid_ = 0;  // who the server runs as
};

}  // namespace sw::peers
