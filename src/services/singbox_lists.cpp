/*
 * Supplies the fixed match lists for the engine's routing rules, plus a few values returned as
 * fresh copies. Each fixed list is a function-local static: it is built on the first call, which
 * the language guards against two threads building it at once, and is then shared by const
 * reference. Callers may keep that reference but must copy the list before changing it. The game
 * store's trigger and the direct endpoints are read from the routing presets and the current
 * deployment, so an edit there changes routing without touching this code.
 */
#include "services/singbox_lists.h"

#include "models/routing_models.h"
#include "services/vpn_deployment.h"

namespace singbox_lists {

// The four country-code entries cover any name beneath them, so the entries that widen the match
// are those under other endings, such as yandex.net, vk.com, okko.tv and avito.st. A service that
// adds a domain outside the country codes needs its own entry here. DNS queries carry the ASCII
// form of a Cyrillic name, which is why that form stands beside the readable one.
const QStringList &russianDomainSuffixes()
{
    static const QStringList list = {
        // Country-code domains: Latin, former Soviet, Cyrillic and its ASCII form.
        QStringLiteral("ru"), QStringLiteral("su"), QStringLiteral("рф"), QStringLiteral("xn--p1ai"),
        // Search, mail, social networks.
        QStringLiteral("yandex.ru"), QStringLiteral("ya.ru"), QStringLiteral("yandex.net"),
        QStringLiteral("yastatic.net"), QStringLiteral("dzen.ru"), QStringLiteral("mail.ru"),
        QStringLiteral("rambler.ru"), QStringLiteral("vk.com"), QStringLiteral("vk.ru"),
        QStringLiteral("userapi.com"), QStringLiteral("vkuser.net"), QStringLiteral("ok.ru"),
        // Video and film.
        QStringLiteral("rutube.ru"), QStringLiteral("kinopoisk.ru"), QStringLiteral("ivi.ru"),
        QStringLiteral("okko.tv"), QStringLiteral("kion.ru"), QStringLiteral("wink.ru"),
        QStringLiteral("premier.one"), QStringLiteral("more.tv"), QStringLiteral("start.ru"),
        // Maps.
        QStringLiteral("2gis.ru"), QStringLiteral("2gis.com"),
        // Marketplaces and shops.
        QStringLiteral("ozon.ru"), QStringLiteral("wildberries.ru"), QStringLiteral("wb.ru"),
        QStringLiteral("megamarket.ru"), QStringLiteral("lamoda.ru"), QStringLiteral("dns-shop.ru"),
        QStringLiteral("mvideo.ru"),
        // Classifieds.
        QStringLiteral("avito.ru"), QStringLiteral("avito.st"), QStringLiteral("youla.ru"),
        QStringLiteral("auto.ru"), QStringLiteral("drom.ru"),
        // Government portals.
        QStringLiteral("gosuslugi.ru"), QStringLiteral("nalog.gov.ru"), QStringLiteral("mos.ru"),
        QStringLiteral("pochta.ru"), QStringLiteral("rzd.ru"),
        // Real estate and jobs.
        QStringLiteral("cian.ru"), QStringLiteral("domclick.ru"), QStringLiteral("hh.ru"),
        QStringLiteral("superjob.ru"),
        // Banks.
        QStringLiteral("sberbank.ru"), QStringLiteral("sber.ru"), QStringLiteral("tbank.ru"),
        QStringLiteral("tinkoff.ru"), QStringLiteral("vtb.ru"), QStringLiteral("alfabank.ru"),
        QStringLiteral("gazprombank.ru"), QStringLiteral("raiffeisen.ru"), QStringLiteral("pochtabank.ru"),
        QStringLiteral("sovcombank.ru"), QStringLiteral("open.ru"),
        // Internet provider.
        QStringLiteral("rt.ru"), QStringLiteral("rostelecom.ru"),
    };
    return list;
}

// A keyword matches anywhere inside a name, so "yandex" also catches a regional site under a
// foreign ending that no suffix above covers. The same reach makes short or common words risky
// here: a new one should be distinctive.
const QStringList &russianDomainKeywords()
{
    static const QStringList list = {
        QStringLiteral("yandex"),    QStringLiteral("yastatic"),  QStringLiteral("kinopoisk"),
        QStringLiteral("metrika"),   QStringLiteral("vkontakte"), QStringLiteral("mail.ru"),
        QStringLiteral("sberbank"),  QStringLiteral("gosuslugi"), QStringLiteral("esia"),
        QStringLiteral("avito"),     QStringLiteral("ozon"),      QStringLiteral("wildberries"),
    };
    return list;
}

// Each entry is a network address with its host bits at zero, followed by the prefix length. A /18
// fixes the first 18 bits and spans 16384 addresses, a /16 spans 65536. Keep new entries in this
// form, and widen a prefix with care, since one bit less doubles the range.
const QStringList &russianIpv4Cidrs()
{
    static const QStringList list = {
        // Search engine and its services.
        QStringLiteral("5.45.192.0/18"), QStringLiteral("5.255.192.0/18"), QStringLiteral("37.9.64.0/18"),
        QStringLiteral("37.140.128.0/18"), QStringLiteral("77.88.0.0/18"), QStringLiteral("87.250.224.0/19"),
        QStringLiteral("93.158.128.0/18"), QStringLiteral("95.108.128.0/17"), QStringLiteral("141.8.128.0/18"),
        QStringLiteral("178.154.128.0/18"), QStringLiteral("213.180.192.0/19"),
        // Social network and mail.
        QStringLiteral("87.240.128.0/18"), QStringLiteral("93.186.224.0/20"), QStringLiteral("95.142.192.0/20"),
        QStringLiteral("95.213.0.0/18"), QStringLiteral("185.32.248.0/22"), QStringLiteral("94.100.176.0/20"),
        QStringLiteral("217.20.144.0/20"), QStringLiteral("217.69.128.0/20"), QStringLiteral("128.140.168.0/21"),
        QStringLiteral("5.61.232.0/21"), QStringLiteral("79.137.128.0/19"),
        // Banks, marketplaces, classifieds.
        QStringLiteral("84.252.128.0/19"), QStringLiteral("194.54.14.0/23"), QStringLiteral("185.71.76.0/22"),
        QStringLiteral("91.194.226.0/23"), QStringLiteral("185.73.192.0/22"), QStringLiteral("194.186.0.0/16"),
        // Large providers.
        QStringLiteral("95.167.0.0/16"), QStringLiteral("188.254.0.0/16"), QStringLiteral("212.48.192.0/19"),
        QStringLiteral("213.87.0.0/16"), QStringLiteral("217.118.64.0/19"), QStringLiteral("85.21.0.0/16"),
        QStringLiteral("31.173.0.0/16"), QStringLiteral("83.149.0.0/17"), QStringLiteral("176.59.0.0/16"),
        QStringLiteral("46.61.0.0/16"),
    };
    return list;
}

// The ranges may overlap: the /22 whose third octet runs from 172 to 175 lies inside the /20 that
// runs from 160 to 175. A match on either has the same meaning, so order and overlap do not
// matter.
const QStringList &telegramIpv4Cidrs()
{
    static const QStringList list = {
        QStringLiteral("91.105.192.0/23"), QStringLiteral("91.108.4.0/22"),    QStringLiteral("91.108.8.0/22"),
        QStringLiteral("91.108.12.0/22"),  QStringLiteral("91.108.16.0/22"),   QStringLiteral("91.108.20.0/22"),
        QStringLiteral("91.108.56.0/22"),  QStringLiteral("95.161.64.0/20"),   QStringLiteral("149.154.160.0/20"),
        QStringLiteral("149.154.172.0/22"), QStringLiteral("185.76.151.0/24"),
    };
    return list;
}

// Names and ranges complement each other: a client that connects straight to an address shows no
// name, so only the ranges can match it.
const QStringList &telegramDomainSuffixes()
{
    static const QStringList list = {QStringLiteral("telegram.org"), QStringLiteral("t.me"),
                                     QStringLiteral("telegram.me")};
    return list;
}

// Content domains are listed beside the main sites because a suffix reaches only its own
// subdomains: "spotify.com" does not match scdn.co, nor does "hulu.com" match hulustream.com.
const QStringList &usStreamingDomainSuffixes()
{
    static const QStringList list = {
        QStringLiteral("netflix.com"),   QStringLiteral("nflxvideo.net"), QStringLiteral("nflximg.net"),
        QStringLiteral("nflxext.com"),   QStringLiteral("nflxso.net"),    QStringLiteral("hulu.com"),
        QStringLiteral("hulustream.com"), QStringLiteral("max.com"),      QStringLiteral("hbomax.com"),
        QStringLiteral("disneyplus.com"), QStringLiteral("dssott.com"),   QStringLiteral("peacocktv.com"),
        QStringLiteral("spotify.com"),   QStringLiteral("scdn.co"),       QStringLiteral("pandora.com"),
    };
    return list;
}

// These are full host names, as a shorter suffix such as akamaized.net would also take in content
// of unrelated sites.
const QStringList &steamCdnHosts()
{
    static const QStringList list = {QStringLiteral("steamcdn-a.akamaihd.net"),
                                     QStringLiteral("cdn.cloudflare.steamstatic.com"),
                                     QStringLiteral("steampipe.akamaized.net")};
    return list;
}

// The order of the preset's list matters: its first entry is the trigger, and the list must not be
// empty, because first() requires an element.
QString steamTriggerDomain() { return RoutingPreset::steamDomains().first(); }

// The leading (?i) makes the whole pattern ignore case. A separator is required on both sides of
// each folder name, so "D:\Games\SteamApps\common\Foo\foo.exe" matches, while a folder named
// "common2" or a path ending in "common" does not.
QString steamLibraryPathPattern() { return QStringLiteral(R"((?i).*[/\\]steamapps[/\\]common[/\\].*)"); }

// Built anew on each call, so it follows the deployment current at that time.
QStringList endpointDirectCidrs()
{
    const VpnDeployment &deployment = VpnDeployment::current();
    QStringList list;
    // The addresses must be bare IPv4 without a prefix, because "/32" is appended unchecked. It
    // limits each entry to that single host, leaving its neighbours to the other rules.
    for (const QString &address : deployment.stableAddresses)
        list << address + QStringLiteral("/32");
    list << deployment.excludedAutoAddress + QStringLiteral("/32");
    list << QStringLiteral("127.0.0.1/32");
    return list;
}

} // namespace singbox_lists
