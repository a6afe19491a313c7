// The native core's status events as values.
#pragma once

#include "vardel_vless/vless_json.h"

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <optional>

// The tunnel's state read from the core's state text. Callers compare by
// position: 0 connected, 2 disconnected.
class VlessConnectionState {
public:
    enum Value { connected, connecting, disconnected, disconnecting, unknown };

    constexpr VlessConnectionState(Value value = unknown) : _value(value) {}
    constexpr Value value() const { return _value; }
    constexpr int index() const { return int(_value); }
    constexpr operator Value() const { return _value; }

    // Trimmed and upper-cased: CONNECTED, CONNECTING, DISCONNECTED,
    // DISCONNECTING; anything else is unknown.
    static VlessConnectionState parse(const QString &state);
    // "VlessConnectionState." and the value's name.
    QString toString() const;
    friend constexpr bool operator==(VlessConnectionState a, VlessConnectionState b) { return a._value == b._value; }

private:
    Value _value;
};

class VlessStatus {
public:
    VlessStatus() = default;
    VlessStatus(qint64 duration, qint64 uploadSpeed, qint64 downloadSpeed, qint64 upload, qint64 download,
                QString state);

    qint64 duration() const { return _duration; }
    qint64 uploadSpeed() const { return _uploadSpeed; }
    qint64 downloadSpeed() const { return _downloadSpeed; }
    qint64 upload() const { return _upload; }
    qint64 download() const { return _download; }
    // As the core sent it, untrimmed.
    const QString &state() const { return _state; }
    VlessConnectionState connectionState() const { return _connectionState; }

    // A map or a list of the event channel; FormatError "Unsupported VLESS
    // status payload: " and the event's text for anything else.
    static VlessStatus fromEvent(const Json &event);
    // The same; nothing for a format error.
    static std::optional<VlessStatus> tryParse(const Json &event);
    static VlessStatus fromMap(const Json &map);
    static VlessStatus fromList(const Json &list);

    QString toString() const;
    friend bool operator==(const VlessStatus &, const VlessStatus &) = default;

private:
    static qint64 _readInt(const Json &map, std::initializer_list<const char *> keys);
    static qint64 _parseInt(const Json &value);
    static const Json &_valueAt(const Json &list, size_t index);

    qint64 _duration = 0;
    qint64 _uploadSpeed = 0;
    qint64 _downloadSpeed = 0;
    qint64 _upload = 0;
    qint64 _download = 0;
    QString _state = QStringLiteral("DISCONNECTED");
    VlessConnectionState _connectionState = VlessConnectionState::disconnected;
};

size_t qHash(const VlessStatus &status, size_t seed = 0);

Q_DECLARE_METATYPE(VlessStatus)
