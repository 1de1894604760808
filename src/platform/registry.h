#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

// A hierarchical store of keys and typed values for the settings, policies and shell entries
// that the program keeps per user and per machine. Key paths use "\" between their parts; key
// and value names compare without regard to case and keep the case they were created with.
// The empty value name is the key's default value. Every call reads the store anew, so a value
// written by one process is visible to the next call of any other.

namespace TLN::Platform {

enum class RegistryRoot {
    CurrentUser,
    LocalMachine,
};

// The numeric values match the type codes that stored data and callers use.
enum class RegistryValueType : quint32 {
    None = 0,
    String = 1,
    ExpandString = 2,
    Binary = 3,
    DWord = 4,
    MultiString = 7,
    QWord = 11,
};

struct RegistryValue
{
    RegistryValueType type = RegistryValueType::None;
    // QString for String/ExpandString, QStringList for MultiString, QByteArray for Binary,
    // quint32 for DWord and quint64 for QWord.
    QVariant data;

    static RegistryValue string(const QString &text) { return { RegistryValueType::String, text }; }
    static RegistryValue dword(quint32 number) { return { RegistryValueType::DWord, QVariant::fromValue(number) }; }
    static RegistryValue binary(const QByteArray &bytes) { return { RegistryValueType::Binary, bytes }; }
};

struct RegistryError
{
    enum Code {
        NotFound, // the key or the value does not exist
        AccessDenied, // the store may not be read or written
        Corrupt, // the store cannot be parsed; it is left untouched
        IoError, // reading, locking or writing the store failed
        InvalidArgument, // a malformed key path or a value that does not fit its type
    };
    Code code = IoError;
    QString message;
};

template<typename T> using RegistryResult = TLN::Result<T, RegistryError>;

class Registry
{
public:
    /// The file that holds the keys of `root`: "$XDG_CONFIG_HOME/Brannock/registry.json" for the
    /// current user, "registry.json" in $TLN_MACHINE_REGISTRY_DIR (default "/etc/xdg/Brannock")
    /// for the machine.
    static QString storePath(RegistryRoot root);

    static bool keyExists(RegistryRoot root, const QString &key);
    /// Creates the key and its missing parents; succeeds when the key exists already.
    static RegistryResult<void> createKey(RegistryRoot root, const QString &key);
    static RegistryResult<RegistryValue> readValue(RegistryRoot root, const QString &key, const QString &valueName);
    /// Creates the key when needed and stores the value, replacing any value of that name.
    static RegistryResult<void> writeValue(
        RegistryRoot root, const QString &key, const QString &valueName, const RegistryValue &value);
    static RegistryResult<void> deleteValue(RegistryRoot root, const QString &key, const QString &valueName);
    /// Deletes the key with everything below it. The root itself cannot be deleted.
    static RegistryResult<void> deleteKeyTree(RegistryRoot root, const QString &key);
    /// The names of the direct sub-keys, in case-insensitive alphabetical order.
    static RegistryResult<QStringList> subKeys(RegistryRoot root, const QString &key);
    /// The names of the key's values, in case-insensitive alphabetical order.
    static RegistryResult<QStringList> valueNames(RegistryRoot root, const QString &key);

    /// Splits "Software\\Vendor\\App" into its parts; empty parts (doubled or outer "\") are dropped.
    static QStringList splitKeyPath(const QString &key);
};

} // namespace TLN::Platform
