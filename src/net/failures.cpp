// The fixed failure kinds every transport error wraps, and how messages name a request.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "net/http.h"

namespace sw::net {

// Gives each failure kind one fixed error, built on first use and returned by reference from then
// on. failureOf maps an error back to its enum value by asking whether it is one of these, and
// describe builds the request name for messages.
const Error& errTimeout() {
    static const Error e = Error::fixed("истекло время ожидания");
    return e;
}
const Error& errCancelled() {
    static const Error e = Error::fixed("запрос отменён");
    return e;
}
const Error& errConnect() {
    static const Error e = Error::fixed("не удалось подключиться");
    return e;
}
const Error& errResolve() {
    static const Error e = Error::fixed("не удалось найти адрес");
    return e;
}
const Error& errTLS() {
    static const Error e = Error::fixed("ошибка защищённого соединения");
    return e;
}
const Error& errBroken() {
    static const Error e = Error::fixed("соединение оборвалось");
    return e;
}
const Error& errRequest() {
    static const Error e = Error::fixed("неверный запрос");
    return e;
}

// The tests run in order, so an error matching several kinds gets the first; one matching none
// becomes other.
Failure failureOf(const Error& e) {
    if (e.is(errTimeout())) return Failure::timeout;
    if (e.is(errCancelled())) return Failure::cancelled;
    if (e.is(errConnect())) return Failure::connect;
    if (e.is(errResolve())) return Failure::resolve;
    if (e.is(errTLS())) return Failure::tls;
    if (e.is(errBroken())) return Failure::broken;
    if (e.is(errRequest())) return Failure::request;
    return Failure::other;
}

std::string describe(std::string_view method, std::string_view url) {
    std::string_view u = url;
    // Cutting the query and fragment first keeps them out of messages and keeps their '/' and '@'
    // out of the search below.
    if (auto q = u.find_first_of("?#"); q != std::string_view::npos) u = u.substr(0, q);
    // Drop user information ("user:pass@") should an address carry it.
    if (auto s = u.find("://"); s != std::string_view::npos) {
        auto hostStart = s + 3;
        auto slash = u.find('/', hostStart);
        auto at = u.rfind('@', slash == std::string_view::npos ? u.size() : slash);
        if (at != std::string_view::npos && at >= hostStart)
            return fmt::format("{} {}{}", method, u.substr(0, hostStart), u.substr(at + 1));
    }
    return fmt::format("{} {}", method, u);
}

}  // namespace sw::net
