// A private Dovecot for tests and benchmarks: own configuration, state and mail under a fresh
// temporary folder, implicit TLS on a free loopback port with a throw-away CA, users in a
// passwd-file, optionally XOAUTH2 checked against a token-info endpoint. Never a system
// service; stopped and removed with the object.
//
// Mail is Maildir++ ("." separates folder levels, names on disk in modified UTF-7). Running as
// root, the mail belongs to "nobody": Dovecot refuses mail access with UID 0.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sw::peers {

class Dovecot {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> users;  // name, password
        // When set, XOAUTH2 logins are checked by GET <tokeninfoURL><token>, which must answer
        // 200 with {"username": "<user>"}.
        std::string tokeninfoURL;
    };

    static Result<std::unique_ptr<Dovecot>> start(const Options& opt);
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    std::string addr() const;  // "localhost:<port>"
    int port() const { return port_; }
    std::filesystem::path dir() const { return dir_; }
    std::filesystem::path caFile() const { return ca_ / "ca.pem"; }
    std::filesystem::path maildir(const std::string& user) const;

    // Creates a folder: raw modified UTF-7 name, levels joined by "."; "" is the inbox.
    std::filesystem::path addFolder(const std::string& user, const std::string& raw);
    // Stores a message file in a folder (made when missing); gives the file's path.
    std::filesystem::path addMessage(const std::string& user, const std::string& raw, std::string_view content);
    // Every message file of the user's mailbox.
    std::vector<std::filesystem::path> messageFiles(const std::string& user) const;

    std::string log() const;
    // Successful logins the server has logged so far.
    int logins() const;

    // Stops the server as an administrator's restart does (its clients' connections end with
    // it) and starts it again on the same port, with the same configuration, state and mail.
    Status restart();

private:
    Dovecot() = default;
    // Writes the configuration for port_.
    void configure();
    // Runs the server on the configured port until it accepts connections.
    Status launch();
    // Ends the running server and waits for it.
    void stop();
    void own(const std::filesystem::path& p) const;

    Options opt_;

    std::filesystem::path dir_;
    std::filesystem::path ca_;  // ca.pem, server.pem, server.key
    int port_ = 0;
    int pid_ = -1;
    unsigned uid_ = 0, gid_ = 0;  // owner of the mail
    int seq_ = 0;
};

}  // namespace sw::peers
