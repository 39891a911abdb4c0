// Error values and results. Every fallible call returns Result<T> or Status; nothing is
// thrown across a module boundary. An Error carries a finished Russian sentence for the
// user, optionally the error it wraps (still reachable for the caller) and, for the few
// fixed errors, an identity that survives wrapping.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sw {

class Error {
public:
    // An error with a finished message and no cause.
    explicit Error(std::string message) : msg_(std::move(message)) {}

    // A fixed error: each call makes a new identity; keep the result in one place and compare
    // against it with is().
    static Error fixed(std::string message);
    // A fixed error that is also of cause's kind: is() holds for it and for everything cause is.
    static Error fixed(std::string message, Error cause);

    // An error whose message is built around a cause, which stays reachable through cause() and
    // is(). The message is complete: the cause's text is not added again.
    static Error wrap(std::string message, Error cause);
    // As wrap, and the new error is also of kind's own identity (kind is a fixed error): for a
    // failure that has a cause worth keeping and belongs to a fixed kind as well.
    static Error wrap(std::string message, Error cause, const Error& kind);

    const std::string& message() const { return msg_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or any error it wraps has the identity of target (a fixed error).
    bool is(const Error& target) const;

private:
    std::string msg_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const int> id_;  // identity token of fixed errors; null otherwise
};

// Yandex did not hand an object out for now: a storage node that stalls, is set aside or keeps
// failing, a mail server refusing for the moment. Such objects are left for the next run, and
// the errors for them are of this kind (they wrap it) whatever their words. Its own message is
// never shown: every error of the kind has a finished message of its own.
const Error& errNotHandedOut();

// An error of errNotHandedOut's kind with a finished message and no other cause.
inline Error notHandedOut(std::string message) { return Error::wrap(std::move(message), errNotHandedOut()); }

// Yandex refused the sign-in itself: a token or an application password it no longer accepts
// (HTTP 401, IMAP AUTHENTICATIONFAILED, IMAP switched off for the account). Trying again does
// not help; the user has to sign in again.
const Error& errSignInRefused();

// A server answered with an error of its own that may pass (HTTP 5xx, 429) after the retries.
const Error& errServerFailed();

// The destination refuses to take objects: no room, no right to write, a read-only drive.
const Error& errWriteRefused();

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Formats a message with fmt syntax; an Error argument prints as its message.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps cause under a message formatted from f; by convention the cause appears in the
// arguments wherever its text belongs ("%s: %w" becomes "{}: {}", key, cause).
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Error::wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace sw

template <>
struct fmt::formatter<sw::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const sw::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
