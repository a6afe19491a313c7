/*
 * Builds Xray JSON by joining text instead of going through a JSON library. Both body builders
 * share one list of outbounds, whose addresses come from the public address function, so a test
 * can name the address at a given index.
 */
#include "support/large_xray_bodies.h"

namespace large_xray_bodies {

namespace {

QByteArray outboundList(int count)
{
    QByteArray list = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            list += ',';
        // Zero padding to 12 digits keeps each id in UUID form and distinct by index.
        list += R"({"protocol":"vless","settings":{"vnext":[{"address":")" + outboundAddress(i)
            + R"(","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-)" + QByteArray::number(i).rightJustified(12, '0')
            + R"("}]}]}})";
    }
    return list + ']';
}

} // namespace

QByteArray outboundAddress(int index)
{
    // The low 24 bits give three octets: index 70000 becomes 10.1.17.112.
    return "10." + QByteArray::number((index >> 16) & 0xff) + '.' + QByteArray::number((index >> 8) & 0xff) + '.'
        + QByteArray::number(index & 0xff);
}

QByteArray outbounds(int count) { return R"({"outbounds":)" + outboundList(count) + '}'; }

QByteArray outboundsWithDomainRule(int outboundCount, int domainCount)
{
    QByteArray domains;
    // 11 bytes hold a domain of 8 characters, its two quotes and a comma.
    domains.reserve(qsizetype(domainCount) * 11);
    for (int i = 0; i < domainCount; ++i) {
        if (i > 0)
            domains += ',';
        // Base 36 keeps names short: 35 gives "dz.ru", 36 gives "d10.ru".
        domains += "\"d" + QByteArray::number(i, 36) + ".ru\"";
    }
    return R"({"outbounds":)" + outboundList(outboundCount)
        + R"(,"routing":{"domainStrategy":"AsIs","rules":[{"type":"field","domain":[)" + domains
        + R"(],"outboundTag":"direct"}]}})";
}

} // namespace large_xray_bodies
