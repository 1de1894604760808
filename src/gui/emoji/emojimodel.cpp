/*
 * Chooses between the built-in emoji tables and the stored history, and keeps that history up to
 * date. setCategory() only stores a label; model() looks it up each time it is read. emojiUsed()
 * reads the history through history(), moves the used emoji to the front and writes the whole list
 * back, so entries the picker cannot show are dropped from the settings at the next recorded use.
 */
#include "emojimodel.h"

#include "emoji.h"
#include "emojitables.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcEmojiModel, "corvath.gui.emojimodel", QtInfoMsg)

namespace TLN {

namespace {

const QString HistoryKey = QStringLiteral("Editor/emojis");

/// The emoji a value holds, or an empty one when it holds none and converts to none.
Emoji emojiOf(const QVariant &value)
{
    return value.value<Emoji>();
}

/// Whether a stored entry is something the picker can show: an emoji with a text. A hand-edited
/// or damaged value may hold anything.
bool isShowable(const QVariant &value)
{
    // The type must match exactly: a string that could be converted to an emoji does not count.
    return value.metaType() == QMetaType::fromType<Emoji>() && !value.value<Emoji>().unicode.isEmpty();
}

} // namespace

EmojiModel::EmojiModel(QObject *parent)
    : QObject(parent)
{
}

QVariantList EmojiModel::history() const
{
    const QVariant stored = _settings.value(HistoryKey);
    // A key that was never written gives an invalid value, which also fails this test and yields
    // an empty history.
    if (stored.metaType() != QMetaType::fromType<QVariantList>())
        return {};
    QVariantList entries = stored.toList();
    entries.removeIf([](const QVariant &entry) { return !isShowable(entry); });
    return entries;
}

void EmojiModel::setCategory(const QString &category)
{
    // Choosing the current category again emits nothing, so views do not rebuild for it.
    if (_category == category)
        return;
    _category = category;
    Q_EMIT modelChanged();
}

void EmojiModel::emojiUsed(const QVariant &modelData)
{
    const Emoji used = emojiOf(modelData);
    if (used.unicode.isEmpty()) {
        qCWarning(lcEmojiModel) << "Not recording the use of a value that holds no emoji:" << modelData;
        return;
    }
    QVariantList entries = history();
    // Removing before prepending keeps each text once: with A, B, C stored, using C gives C, A, B.
    // Only the text is compared, so an entry with another short name is replaced too.
    entries.removeIf([&](const QVariant &entry) { return emojiOf(entry).unicode == used.unicode; });
    // A value that merely converts to an emoji is wrapped anew, because history() would filter out
    // any other stored type on the next read.
    entries.prepend(modelData.metaType() == QMetaType::fromType<Emoji>() ? modelData : QVariant::fromValue(used));
    _settings.setValue(HistoryKey, entries);
    Q_EMIT historyChanged();
}

QVariantList EmojiModel::model() const
{
    // The entries point at the tables, so building this list copies none of them.
    static const QList<QPair<QString, const QVariantList *>> tables = {
        { QStringLiteral("people"), &EmojiTables::people },
        { QStringLiteral("nature"), &EmojiTables::nature },
        { QStringLiteral("food"), &EmojiTables::food },
        { QStringLiteral("activity"), &EmojiTables::activity },
        { QStringLiteral("travel"), &EmojiTables::travel },
        { QStringLiteral("objects"), &EmojiTables::objects },
        { QStringLiteral("symbols"), &EmojiTables::symbols },
        { QStringLiteral("flags"), &EmojiTables::flags },
    };
    for (const auto &[label, table] : tables) {
        if (_category == label)
            return *table;
    }
    // "history" has no table and ends up here, as does any label that matches none of the above.
    return history();
}

QAbstractListModel *EmojiModel::emojiCategoriesModel()
{
    return &_emojiCategoriesModel;
}

QVariantList EmojiModel::people() const { return EmojiTables::people; }
QVariantList EmojiModel::nature() const { return EmojiTables::nature; }
QVariantList EmojiModel::food() const { return EmojiTables::food; }
QVariantList EmojiModel::activity() const { return EmojiTables::activity; }
QVariantList EmojiModel::travel() const { return EmojiTables::travel; }
QVariantList EmojiModel::objects() const { return EmojiTables::objects; }
QVariantList EmojiModel::symbols() const { return EmojiTables::symbols; }
QVariantList EmojiModel::flags() const { return EmojiTables::flags; }

} // namespace TLN
