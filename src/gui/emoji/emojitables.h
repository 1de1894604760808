#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QVariantList>

namespace TLN::EmojiTableRows {
struct Row;
}

namespace TLN::EmojiTables {

/// The picker's nine categories in order, each as (icon emoji, label); the label is the key
/// that EmojiModel::setCategory takes. The first, "history", is the emoji used before.
extern const QList<QPair<QString, QString>> categories;

// The eight built-in tables; each element is a QVariant holding one TLN::Emoji. They are built
// once at start-up and never change, so copies share their data.
extern const QVariantList people;
extern const QVariantList nature;
extern const QVariantList food;
extern const QVariantList activity;
extern const QVariantList travel;
extern const QVariantList objects;
extern const QVariantList symbols;
extern const QVariantList flags;

/// Builds one table from its compiled-in rows: what start-up does once per category.
QVariantList buildTable(const EmojiTableRows::Row *rows, int count);

} // namespace TLN::EmojiTables
