/*
 * Turns the core's status events, which arrive as JSON maps or lists, into VlessStatus values.
 * fromEvent picks the reader by the event's shape, and both readers end in the one constructor,
 * which derives the connection state from the state text so that the two agree. Numbers pass
 * through _parseInt, which reads anything unusable as 0, so a damaged field does not cost the
 * whole event.
 */
#include "vardel_vless_platform_interface/src/vless_status.h"

#include "vardel_vless/format_error.h"

#include <cmath>
#include <limits>

VlessConnectionState VlessConnectionState::parse(const QString &state)
{
    const QString normal = state.trimmed().toUpper();
    if (normal == QLatin1String("CONNECTED"))
        return connected;
    if (normal == QLatin1String("CONNECTING"))
        return connecting;
    if (normal == QLatin1String("DISCONNECTED"))
        return disconnected;
    if (normal == QLatin1String("DISCONNECTING"))
        return disconnecting;
    return unknown;
}

QString VlessConnectionState::toString() const
{
    // The order must follow the Value enum, because index() is the subscript.
    static const char *const names[] = {"connected", "connecting", "disconnected", "disconnecting", "unknown"};
    return QStringLiteral("VlessConnectionState.") + QLatin1String(names[index()]);
}

// The state text is moved into _state first and parsed from there. This relies on _state being
// declared before _connectionState in the class.
VlessStatus::VlessStatus(qint64 duration, qint64 uploadSpeed, qint64 downloadSpeed, qint64 upload, qint64 download,
                         QString state)
    : _duration(duration), _uploadSpeed(uploadSpeed), _downloadSpeed(downloadSpeed), _upload(upload),
      _download(download), _state(std::move(state)), _connectionState(VlessConnectionState::parse(_state))
{
}

VlessStatus VlessStatus::fromEvent(const Json &event)
{
    if (event.is_object())
        return fromMap(event);
    if (event.is_array())
        return fromList(event);
    throw FormatError(QStringLiteral("Unsupported VLESS status payload: ") + vless_json::textForm(event));
}

std::optional<VlessStatus> VlessStatus::tryParse(const Json &event)
{
    // Only a FormatError becomes an empty result; other exceptions still reach the caller.
    try {
        return fromEvent(event);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

VlessStatus VlessStatus::fromMap(const Json &map)
{
    QString state = QStringLiteral("DISCONNECTED");
    // The first key with a non-null value wins: {"state": null, "status": "CONNECTED"} gives
    // CONNECTED.
    for (const char *key : {"state", "status"}) {
        const auto it = map.find(key);
        if (it != map.end() && !it->is_null()) {
            state = vless_json::textForm(*it);
            break;
        }
    }
    return VlessStatus(_readInt(map, {"duration"}), _readInt(map, {"uploadSpeed", "upload_speed"}),
                       _readInt(map, {"downloadSpeed", "download_speed"}), _readInt(map, {"upload"}),
                       _readInt(map, {"download"}), state);
}

VlessStatus VlessStatus::fromList(const Json &list)
{
    // Positions are fixed: duration, upload speed, download speed, upload, download, state. A
    // shorter list is accepted, so [12, 100] gives duration 12, upload speed 100, zeros and
    // DISCONNECTED.
    const Json &state = _valueAt(list, 5);
    return VlessStatus(_parseInt(_valueAt(list, 0)), _parseInt(_valueAt(list, 1)), _parseInt(_valueAt(list, 2)),
                       _parseInt(_valueAt(list, 3)), _parseInt(_valueAt(list, 4)),
                       state.is_null() ? QStringLiteral("DISCONNECTED") : vless_json::textForm(state));
}

QString VlessStatus::toString() const
{
    return QStringLiteral("VlessStatus(duration: %1, uploadSpeed: %2, downloadSpeed: %3, upload: %4, download: %5, "
                          "state: %6)")
        .arg(_duration)
        .arg(_uploadSpeed)
        .arg(_downloadSpeed)
        .arg(_upload)
        .arg(_download)
        .arg(_state);
}

qint64 VlessStatus::_readInt(const Json &map, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const auto it = map.find(key);
        // The first key present decides, even when its value is unreadable: {"uploadSpeed": null,
        // "upload_speed": 5} gives 0.
        if (it != map.end())
            return _parseInt(*it);
    }
    return 0;
}

qint64 VlessStatus::_parseInt(const Json &value)
{
    // Tested before the signed case, because is_number_integer also holds for unsigned numbers. A
    // value above the signed maximum is capped there instead of wrapping to a negative one.
    if (value.is_number_unsigned())
        return qint64(std::min<quint64>(value.get<quint64>(), quint64(std::numeric_limits<qint64>::max())));
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        // Fractions are cut toward zero, so -3.7 gives -3. The limit below stays under 2^63, which
        // keeps the cast defined.
        const double number = std::trunc(value.get<double>());
        // Out of range (and not a number) reads as 0, like any other unreadable value.
        if (!(std::abs(number) < 9.2e18))
            return 0;
        return qint64(number);
    }
    if (value.is_string()) {
        bool ok = false;
        // The whole trimmed text must be an integer: " 42 " gives 42, "4.2" gives 0.
        const qint64 number = vless_json::qstr(value).trimmed().toLongLong(&ok);
        return ok ? number : 0;
    }
    return 0;
}

const Json &VlessStatus::_valueAt(const Json &list, size_t index)
{
    // Static, so the reference returned for a missing position stays valid after the call.
    static const Json null;
    return index < list.size() ? list[index] : null;
}

size_t qHash(const VlessStatus &status, size_t seed)
{
    // Covers the same fields as operator==, so equal statuses hash alike.
    return qHashMulti(seed, status.duration(), status.uploadSpeed(), status.downloadSpeed(), status.upload(),
                      status.download(), status.state(), status.connectionState().index());
}
