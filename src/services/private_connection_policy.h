// The engine document of a connect from the user's private source: its
// latency-tested groups test more often and tolerate more.
#pragma once

#include <QString>

// Every "urltest" outbound gets "interval" "30s", "tolerance" 150 and
// "interrupt_exist_connections" false; the rest stays as it is. Throws
// FormatError when the text is not a JSON object.
QString applyPrivateAutoPolicy(const QString &config);
