/*
 * Builds errors as chains of shared causes and tells kinds apart by the address of an identity
 * token, so copies of a fixed error match while two fixed errors with equal text do not.
 */
#include "core/error.h"

namespace sw {

Error Error::fixed(std::string message) {
    Error e(std::move(message));
    e.id_ = std::make_shared<const int>(0);
    return e;
}

Error Error::fixed(std::string message, Error cause) {
    Error e = wrap(std::move(message), std::move(cause));
    e.id_ = std::make_shared<const int>(0);
    return e;
}

Error Error::wrap(std::string message, Error cause, const Error& kind) {
    Error e = wrap(std::move(message), std::move(cause));
    // Shares kind's token instead of making one, so is() matches kind here before it looks at the
    // cause.
    e.id_ = kind.id_;
    return e;
}

Error Error::wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

const Error& errNotHandedOut() {
    static const Error e = Error::fixed("Яндекс сейчас не отдаёт объект");
    return e;
}

const Error& errSignInRefused() {
    static const Error e = Error::fixed("Яндекс не принял вход");
    return e;
}

const Error& errServerFailed() {
    static const Error e = Error::fixed("сервер ответил временной ошибкой");
    return e;
}

const Error& errWriteRefused() {
    static const Error e = Error::fixed("место для копии не принимает запись");
    return e;
}

bool Error::is(const Error& target) const {
    // Plain errors have a null id_, so without this check any two of them would match.
    if (!target.id_) return false;
    for (const Error* e = this; e; e = e->cause()) {
        if (e->id_ == target.id_) return true;
    }
    return false;
}

}  // namespace sw
