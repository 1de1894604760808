/*
 * Turns an errno value into a sentence in two stages: a fixed table supplies the familiar wording
 * first, and the C library's own text serves the numbers that the table lacks. An empty result
 * means that neither has a message, so callers can tell it from a real one.
 */
#include "errortext.h"

#include <cerrno>
#include <cstring>

namespace TLN::Platform {

QString systemErrorMessage(long code)
{
    struct Known
    {
        int code;
        const char *text;
    };
    static constexpr Known known[] = {
        { EPERM, "Access is denied." },
        { ENOENT, "The system cannot find the file specified." },
        { EIO, "The request could not be performed because of an I/O device error." },
        { EBADF, "The handle is invalid." },
        { EAGAIN, "The process cannot access the file because another process has locked a portion of the file." },
        { ENOMEM, "Not enough memory resources are available to process this command." },
        { EACCES, "Access is denied." },
        { EBUSY, "The process cannot access the file because it is being used by another process." },
        { EEXIST, "Cannot create a file when that file already exists." },
        { EXDEV, "The system cannot move the file to a different disk drive." },
        { ENOTDIR, "The system cannot find the path specified." },
        { EISDIR, "The directory name is invalid." },
        { EINVAL, "The parameter is incorrect." },
        { EMFILE, "The system cannot open the file." },
        { ETXTBSY, "The process cannot access the file because it is being used by another process." },
        { EFBIG, "The file size exceeds the limit allowed and cannot be saved." },
        { ENOSPC, "There is not enough space on the disk." },
        { EROFS, "The media is write protected." },
        { ENAMETOOLONG, "The filename or extension is too long." },
        { ENOTEMPTY, "The directory is not empty." },
        { ELOOP, "The name of the file cannot be resolved by the system." },
        { ENODATA, "The system cannot find the file specified." },
        { EOPNOTSUPP, "The request is not supported." },
        { EDQUOT, "There is not enough space on the disk." },
    };
    // The table entry is widened to long for the comparison, so an oversized `code` matches
    // nothing here instead of being cut down to a known number.
    for (const Known &k : known) {
        if (k.code == code)
            return QString::fromLatin1(k.text);
    }
    // Zero is no error and would otherwise give the library's text for success. The upper bound
    // also keeps the cast to int below from changing the value.
    if (code <= 0 || code > 4095)
        return {};
    char buffer[256];
    // The GNU variant returns the text, which may or may not live in the buffer.
    const char *text = ::strerror_r(int(code), buffer, sizeof(buffer));
    const QString message = QString::fromLocal8Bit(text);
    // glibc makes up a text for numbers it does not know: 999 passes the range check, comes back
    // as "Unknown error 999" and ends as an empty result.
    if (message.isEmpty() || message.startsWith(QLatin1String("Unknown error")))
        return {};
    // Library texts have no full stop, unlike those in the table: EPIPE gives "Broken pipe" and
    // leaves as "Broken pipe."
    return message + QLatin1Char('.');
}

} // namespace TLN::Platform
