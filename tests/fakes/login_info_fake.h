// A scripted Yandex ID login-information service over TLS on loopback. Every request gets the
// status and JSON body the test chose; the fake counts requests and keeps the Authorization
// field and the target of the last one.
//
//   // The test CA of tests/s3/support.h, trusted from then on: ca.pem, server.pem, server.key.
//   sw::fakes::LoginInfoFake info(sw::s3::testing::tlsDir().string());
//   info.answer(200, R"({"login":"ivan","default_email":"ivan@yandex.ru"})");
//   setenv("STASHWELL_LOGIN_INFO", info.address().c_str(), 1);
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace sw::fakes {

class LoginInfoFake {
public:
    // certDir holds server.pem and server.key.
    explicit LoginInfoFake(const std::string& certDir);
    ~LoginInfoFake();
    LoginInfoFake(const LoginInfoFake&) = delete;
    LoginInfoFake& operator=(const LoginInfoFake&) = delete;

    // "https://127.0.0.1:<port>/info", the value for STASHWELL_LOGIN_INFO.
    std::string address() const;

    // What every later request gets (Content-Type application/json). At first: 200 and an
    // account with login "test.user" and default_email "test.user@yandex.ru".
    void answer(int status, std::string body);

    size_t requests() const;
    // Of the last request; "" before the first one or when the field was absent.
    std::string authorization() const;
    // Path and query of the last request, as sent ("/info?format=json").
    std::string target() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sw::fakes
