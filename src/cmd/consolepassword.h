#pragma once

#include <QString>

namespace TLN {

/// Asks for the password of `user` on the terminal with echo off and reads one line.
/// When standard input is no terminal the line is read all the same.
QString promptPassword(const QString &user);

/// Writes `text` to standard output and reads one line from standard input (UTF-8, without its
/// line end, also without a CR before it).
QString promptLine(const QString &text);

} // namespace TLN
