// The key-value preference store: one JSON object file in the application-support
// folder, every key stored with the prefix "vardel.". Values are strings, booleans,
// integers, reals or lists of strings. Reads come from memory; every change is
// written at once, atomically and owner-only.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"

#include <QString>
#include <QStringList>
#include <optional>

class PreferenceStore : public ServiceInstance<PreferenceStore> {
public:
    static constexpr const char *kKeyPrefix = "vardel.";
    static constexpr const char *kFileName = "shared_preferences.json";

    PreferenceStore() = default;

    // Path of the store's file (the one the start-up repair checks).
    static QString filePath();

    // Loads the file once; later calls do nothing.
    void open();

    // True when the file holds the key, whatever its value.
    bool contains(const QString &key);
    // The value when it is of one of the store's types.
    std::optional<Json> value(const QString &key);
    std::optional<QString> getString(const QString &key);
    std::optional<bool> getBool(const QString &key);
    std::optional<qint64> getInt(const QString &key);
    std::optional<double> getDouble(const QString &key);
    std::optional<QStringList> getStringList(const QString &key);
    QStringList keys();

    // Each returns false when the file could not be written (memory keeps the value).
    bool setString(const QString &key, const QString &value);
    bool setBool(const QString &key, bool value);
    bool setInt(const QString &key, qint64 value);
    bool setDouble(const QString &key, double value);
    bool setStringList(const QString &key, const QStringList &value);
    // Stores a JSON value of one of the store's types; false for any other type.
    bool setValue(const QString &key, const Json &value);
    bool remove(const QString &key);

    // True when the value is of a type the store keeps.
    static bool isStorable(const Json &value);

    // Forgets the in-memory copy; the next use reloads the file.
    void resetForTesting();

private:
    bool save();

    bool _loaded = false;
    bool _setAsideBeforeSave = false;
    Json _values = Json::object();
};
