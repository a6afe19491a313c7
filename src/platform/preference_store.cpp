/*
 * Keeps one JSON object in memory, loaded on first use, and rewrites the whole file on each
 * change. Readers and writers call open() first, the typed getters go through value(), and the
 * typed setters through setValue() to save(). A load that finds something unusable leaves the
 * object empty and raises _setAsideBeforeSave; the next save then moves the old file out of the
 * way before writing.
 */
#include "platform/preference_store.h"

#include "core/app_paths.h"
#include "core/clock.h"

#include <QFile>
#include <QFileInfo>
#include <QStringConverter>

namespace {
std::string prefixed(const QString &key) { return std::string(PreferenceStore::kKeyPrefix) + key.toStdString(); }
} // namespace

QString PreferenceStore::filePath()
{
    return AppPaths::join(AppPaths::applicationSupportDir(), QLatin1String(kFileName));
}

void PreferenceStore::open()
{
    if (_loaded)
        return;
    // Set before the file is read, so a failed load is not tried again: the store then serves an
    // empty object until something is saved into it.
    _loaded = true;
    _values = Json::object();
    _setAsideBeforeSave = false;
    QFile file(filePath());
    if (!AppPaths::isRegularFileOrAbsent(file.fileName())) {
        // A FIFO, folder or link where the file should be: never opened (that
        // could block or lead elsewhere), set aside at the next save.
        _setAsideBeforeSave = true;
        return;
    }
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        // Unreadable now: keep it untouched and never overwrite it blindly.
        _setAsideBeforeSave = true;
        return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(file.readAll());
    // Decoding replaces bad bytes, and saving such text would make the loss permanent, so invalid
    // UTF-8 counts as damage.
    if (decoder.hasError()) {
        _setAsideBeforeSave = true;
        return;
    }
    text = json::trimDocumentText(text);
    // A blank file is an empty store, not a damaged one, so the next save overwrites it without
    // keeping a copy.
    if (text.isEmpty())
        return;
    auto parsed = json::parse(text.toUtf8());
    // The rest of the class looks up and assigns by key, so valid JSON with another root, such as
    // a list, is treated as damage too.
    if (!parsed || !parsed->is_object()) {
        _setAsideBeforeSave = true;
        return;
    }
    // Entries this store does not serve (other prefixes, other types) are kept
    // as they are and written back with the rest.
    _values = std::move(*parsed);
}

bool PreferenceStore::isStorable(const Json &value)
{
    if (value.is_string() || value.is_boolean() || value.is_number())
        return true;
    // Null and objects end here. An empty array passes the loop below and counts as an empty list
    // of strings.
    if (!value.is_array())
        return false;
    for (const auto &item : value)
        if (!item.is_string())
            return false;
    return true;
}

bool PreferenceStore::contains(const QString &key)
{
    open();
    return _values.contains(prefixed(key));
}

std::optional<Json> PreferenceStore::value(const QString &key)
{
    open();
    const auto it = _values.find(prefixed(key));
    // An entry with a null or an object is hidden here although contains() reports it.
    if (it == _values.end() || !isStorable(*it))
        return std::nullopt;
    return *it;
}

std::optional<QString> PreferenceStore::getString(const QString &key)
{
    auto v = value(key);
    if (!v || !v->is_string())
        return std::nullopt;
    return json::toQ(v->get<std::string>());
}

std::optional<bool> PreferenceStore::getBool(const QString &key)
{
    auto v = value(key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

std::optional<qint64> PreferenceStore::getInt(const QString &key)
{
    auto v = value(key);
    // Only numbers stored as integers qualify: 3.0 gives nothing here, while getDouble() accepts
    // both 3 and 3.0.
    if (!v || !v->is_number_integer())
        return std::nullopt;
    return v->get<qint64>();
}

std::optional<double> PreferenceStore::getDouble(const QString &key)
{
    auto v = value(key);
    if (!v || !v->is_number())
        return std::nullopt;
    return v->get<double>();
}

std::optional<QStringList> PreferenceStore::getStringList(const QString &key)
{
    auto v = value(key);
    if (!v || !v->is_array())
        return std::nullopt;
    return json::stringList(*v);
}

QStringList PreferenceStore::keys()
{
    open();
    QStringList out;
    const size_t prefixLength = std::char_traits<char>::length(kKeyPrefix);
    for (auto it = _values.begin(); it != _values.end(); ++it) {
        // Searching backwards from position 0 is a starts-with test. For "vardel.theme" the seven
        // prefix characters are cut and "theme" is listed.
        if (it.key().rfind(kKeyPrefix, 0) == 0 && isStorable(it.value()))
            out << json::toQ(it.key().substr(prefixLength));
    }
    return out;
}

bool PreferenceStore::setString(const QString &key, const QString &value) { return setValue(key, json::toStd(value)); }
bool PreferenceStore::setBool(const QString &key, bool value) { return setValue(key, value); }
bool PreferenceStore::setInt(const QString &key, qint64 value) { return setValue(key, value); }
bool PreferenceStore::setDouble(const QString &key, double value) { return setValue(key, value); }
bool PreferenceStore::setStringList(const QString &key, const QStringList &value)
{
    return setValue(key, json::fromStringList(value));
}

bool PreferenceStore::setValue(const QString &key, const Json &value)
{
    if (!isStorable(value))
        return false;
    // Must come before the assignment: a later load would replace _values and drop the new entry.
    open();
    _values[prefixed(key)] = value;
    return save();
}

bool PreferenceStore::remove(const QString &key)
{
    open();
    // Removing an absent key succeeds without touching the disk.
    if (_values.erase(prefixed(key)) == 0)
        return true;
    return save();
}

bool PreferenceStore::save()
{
    const QString path = filePath();
    if (!AppPaths::ensureDir(QFileInfo(path).absolutePath()))
        return false;
    // exists() follows links and is false for a dangling one, so links are checked separately.
    if (_setAsideBeforeSave && (QFile::exists(path) || QFileInfo(path).isSymLink())) {
        // A file that could not be read at open is kept aside, never overwritten.
        QString stamp = Clock::isoLocal(Clock::nowMicros());
        // Windows file names cannot hold colons; a time such as 12:30:05.250 becomes 12-30-05-250.
        stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
        const QString aside = path + QStringLiteral(".corrupt-") + stamp + QStringLiteral(".bak");
        // Where renaming fails, a copy will do, but only for a regular file, since copying would
        // open a FIFO or follow a link. If both fail, the flag stays set and the next save tries
        // again.
        if (!QFile::rename(path, aside) && !(AppPaths::isRegularFileOrAbsent(path) && QFile::copy(path, aside)))
            return false;
    }
    _setAsideBeforeSave = false;
    return AppPaths::writeFileAtomically(path, json::dumpCompact(_values));
}

void PreferenceStore::resetForTesting()
{
    _loaded = false;
    _setAsideBeforeSave = false;
    _values = Json::object();
}
