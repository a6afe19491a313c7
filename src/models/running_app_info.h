// A running (or picked) application as the application listing reports it, and
// the route an application takes with the reason shown beside it.
#pragma once

#include "core/json.h"
#include "models/routing_models.h"

#include <QString>

class RunningAppInfo {
public:
    QString title;        // window title or file description
    QString processName;  // executable file name with its extension
    QString path;         // full path of the executable, or empty
    QString iconBase64;   // base64 of a PNG image, or empty

    // Absent or null keys give empty text; any other non-text value throws FormatError.
    static RunningAppInfo fromJson(const Json &json);

    // The name shown to the user: a usable title, a known executable's name,
    // or the executable's name made readable.
    QString displayName() const;

    static QString _humanizeName(const QString &text);
    static bool _looksCorruptedTitle(const QString &title);
};

struct RoutingDecision {
    CustomRoutingType type = CustomRoutingType::proxy;
    QString source; // "Ваше правило", "Пресет" or "По умолчанию"
};
