/*
 * Turns an errno into a Russian sentence and then into an Error that names the path. The number is
 * looked up in a table first, and a code the table lacks is shown as the number with the standard
 * library's text. A few codes also give the error a cause that is() recognises as a refused write.
 */
#include "core/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace sw {

namespace {

// An empty view means the code has no entry, and errnoText relies on that. The views stay valid
// because they point at string literals.
std::string_view reason(int e) {
    switch (e) {
        case ENOENT:
            return "нет такого файла или папки";
        case EACCES:
            return "нет прав доступа";
        case EPERM:
            return "операция не разрешена";
        case ENOSPC:
            return "на диске нет места";
        case EDQUOT:
            return "превышена квота диска";
        case EROFS:
            return "диск доступен только для чтения";
        case EIO:
            return "ошибка ввода-вывода";
        case ENOTDIR:
            return "часть пути — это файл, а не папка";
        case EISDIR:
            return "это папка, а не файл";
        case EEXIST:
            return "файл уже существует";
        case ENOTEMPTY:
            return "папка не пуста";
        case ENAMETOOLONG:
            return "слишком длинное имя";
        case EILSEQ:
            return "имя недопустимо на этом диске";
        case ELOOP:
            return "слишком много символических ссылок";
        case EMFILE:
        case ENFILE:
            return "открыто слишком много файлов";
        case EFBIG:
            return "файл слишком велик для этого диска";
        case ENXIO:
        case ENODEV:
            return "устройство недоступно (диск отключён?)";
        case EBUSY:
            return "устройство или файл заняты";
        case EXDEV:
            return "перенос между разными дисками";
        case EINVAL:
            return "недопустимый аргумент";
        case ETIMEDOUT:
            return "время ожидания истекло";
        // EWOULDBLOCK is the same number on Linux and macOS, so a case for it would be a duplicate
        // and not compile.
        case EAGAIN:
            return "ресурс временно недоступен";
        case ECONNREFUSED:
            return "соединение отклонено";
        case ECONNRESET:
            return "соединение сброшено сервером";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "сеть или узел недоступны";
        case EPIPE:
            return "соединение разорвано";
        default:
            return {};
    }
}

}  // namespace

std::string errnoText(int errnum) {
    auto r = reason(errnum);
    // Not strerror: on macOS it writes every text into one buffer that threads share.
    if (r.empty()) return fmt::format("системная ошибка {} ({})", errnum, std::generic_category().message(errnum));
    return std::string(r);
}

Error osError(std::string_view path, int errnum) {
    std::string message = fmt::format("{}: {}", path, errnoText(errnum));
    switch (errnum) {
        // A drive that takes nothing more: the copy cannot go on there until the user acts.
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EACCES:
        case EPERM:
            // The new error has no token of its own; is(errWriteRefused()) finds it one step down,
            // in the cause.
            return Error::wrap(std::move(message), errWriteRefused());
        default:
            return Error(std::move(message));
    }
}

// errno is copied into the argument before osError formats anything, so allocations there cannot
// change it. Call this right after the failure, before another call can overwrite errno.
Error lastOSError(std::string_view path) { return osError(path, errno); }

}  // namespace sw
