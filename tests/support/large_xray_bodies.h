// Valid Xray configurations of a few MB, made at test time: many outbounds,
// or a few outbounds with one routing rule of many short domains.
#pragma once

#include <QByteArray>

namespace large_xray_bodies {

// The address of the outbound at `index`: 10.x.y.z, one per index.
QByteArray outboundAddress(int index);
// {"outbounds":[...]} of `count` VLESS outbounds, each to its own address.
QByteArray outbounds(int count);
// `outboundCount` VLESS outbounds and a routing rule of `domainCount`
// domains of at most 8 characters ("d" and a number, then ".ru").
QByteArray outboundsWithDomainRule(int outboundCount, int domainCount);

} // namespace large_xray_bodies
