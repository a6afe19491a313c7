// Debian's v2ray (4.34) as an independent check of Xray-shaped documents.
#pragma once

#include "vardel_vless/vless_json.h"

#include <QByteArray>
#include <QString>

namespace v2ray_check {

// The v2ray executable on PATH; empty when it is not installed.
QString executable();

// 4.34 knows no "quic" sniffer ("unknown protocol: quic"); nothing else is changed.
Json withoutQuicSniffing(Json document);

struct Result {
    bool ok = false;     // exit code 0 and "Configuration OK."
    QByteArray output;   // standard output and error together
};

// Runs `v2ray -test` on the document given on standard input.
Result test(const Json &document);

} // namespace v2ray_check
