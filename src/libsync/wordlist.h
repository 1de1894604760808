#pragma once

#include "tolvanesynclib.h"

#include <QList>
#include <QString>

/// The word list of the recovery phrase and the random draw of its words.
namespace TLN::WordList {

/// The 2048 words of the list, in the list's order.
TLN_SYNC_EXPORT QList<QString> words();
/// `nr` distinct random words in the order drawn; an empty list for a count outside 0 to 2048
/// or when the random generator fails (a failed draw never chooses a word).
TLN_SYNC_EXPORT QList<QString> getRandomWords(int nr);
/// The words concatenated with nothing between them, their case unchanged.
TLN_SYNC_EXPORT QString getUnifiedString(const QList<QString> &words);

} // namespace TLN::WordList
