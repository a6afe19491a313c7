/*
 * Pins down what VpnServer offers: the built-in catalogue, the selection keys that identify its
 * entries, the labels shown for them, and the entries made from subscription and share links.
 * VpnServer::useSubscriptionLinks replaces a list shared through static methods, and defaults(),
 * pingCatalog() and fromSelectionKey() then answer from it, so an import has to come before the
 * lookups that depend on it. The methods ending in _data supply rows, and the method of the same
 * name without that ending runs once for each row. Results are mostly flattened to strings joined
 * with "|", so one comparison covers several fields.
 */
#include "models/vpn_server.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QTest>

namespace {
// Expected keys take the country's host from VpnServer itself, so they check how a key is built
// and not which host a country has.
QString host(const char *code) { return VpnServer::countryHost(QString::fromLatin1(code)); }

// Name and flag are fixed, so the labels compared in labels() can differ between rows only through
// the tag and the protocol text.
VpnServer serverWithTag(const QString &tag, const QString &protocol)
{
    return VpnServer(QStringLiteral("X"), QStringLiteral("🌐"), protocol, tag, false);
}

QStringList names(const QList<VpnServer> &servers)
{
    QStringList out;
    for (const auto &s : servers)
        out << s.name;
    return out;
}

// The rest begins at the host, since the scheme and the id are already in place. Rows that need a
// missing id, an empty host or another scheme write the whole link out instead.
QString link(const QString &rest) { return QStringLiteral("vless://0f3c@") + rest; }
} // namespace

class TstVpnServer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Entries are checked by index, so adding, removing or moving a built-in server means changing
    // the numbers here as well as the sizes 17 and 19.
    void builtInCatalogue()
    {
        TestHome home;
        const auto list = VpnServer::defaults();
        QCOMPARE(list.size(), 17);
        QCOMPARE(names(list).mid(0, 4), (QStringList{QStringLiteral("Автовыбор"), QStringLiteral("Emergency CDN"),
                                                    QStringLiteral("Австрия"), QStringLiteral("Нидерланды")}));
        // The cloud is followed by the variation selector U+FE0F. The comparison is exact, so a
        // flag without the selector fails although it may look the same.
        QCOMPARE(list[1].flag, QStringLiteral("\u2601\uFE0F"));
        QVERIFY(list[1].isEmergencyCdn());
        QVERIFY(!list[2].isEmergencyCdn());
        QCOMPARE(list[16].name, QStringLiteral("США совместимый"));
        // The US entries checked stand five places apart, at 6, 11 and 16, as do the two German
        // ones below at 9 (WebSocket) and 14 (gRPC).
        QVERIFY(list[16].isUs && list[6].isUs && list[11].isUs);
        QCOMPARE(list[9].selectionKey(), QStringLiteral("VLESS_WS|%1|2096|ws").arg(host("DE")));
        // Host, port and transport are absent for the automatic entry, yet their separators stay:
        // the tag is followed by three empty parts. The fifth part, the profile selector, is left
        // out along with its separator.
        QCOMPARE(list[0].selectionKey(), QStringLiteral("MOBILE_RESCUE|||"));
        // The emergency entry has a profile selector, which adds the fifth part to its key.
        QCOMPARE(list[1].selectionKey(),
                 QStringLiteral("VLESS_WS|%1|443|ws|Emergency CDN Lab").arg(VpnServer::emergencyCdnHost()));
        QCOMPARE(list[14].selectionKey(), QStringLiteral("VLESS_GRPC_REALITY|%1|2083|grpc").arg(host("DE")));

        const auto catalogue = VpnServer::pingCatalog();
        // The ping catalogue is the 17 default entries followed by two whitelist entries, which
        // therefore sit at 17 and 18.
        QCOMPARE(catalogue.size(), 19);
        // Both whitelist entries have the same tag and transport and neither has a host or port,
        // so the selector at the end is all that tells their keys apart.
        QCOMPARE(catalogue[17].selectionKey(), QStringLiteral("WHITELIST_XHTTP|||xhttp|Финляндия"));
        QCOMPARE(catalogue[18].selectionKey(), QStringLiteral("WHITELIST_XHTTP|||xhttp|Нидерланды"));
        QCOMPARE(VpnServer::whitelistXhttp().flag, QStringLiteral("🇫🇮"));
        // Every key is unique: it is the server's stored identity.
        QSet<QString> keys;
        // The set drops repeated keys, so two servers sharing one would leave it smaller than the
        // catalogue.
        for (const auto &s : catalogue)
            keys.insert(s.selectionKey());
        QCOMPARE(keys.size(), catalogue.size());
    }

    void selectionKeyParts()
    {
        // The transport is lower-cased and the selector trimmed on the way into the key: "WS"
        // gives "ws" and "  Lab  " gives "Lab".
        VpnServer s(QStringLiteral("a"), QStringLiteral("🌐"), QStringLiteral("p"), QStringLiteral("VLESS_WS"), false,
                    QStringLiteral("h.example"), 80, QStringLiteral("WS"), QStringLiteral("  Lab  "));
        QCOMPARE(s.selectionKey(), QStringLiteral("VLESS_WS|h.example|80|ws|Lab"));
        // A selector of blanks counts as none once trimmed, so the key ends after the transport
        // with no trailing separator.
        s.profileSelector = QStringLiteral("   ");
        QCOMPARE(s.selectionKey(), QStringLiteral("VLESS_WS|h.example|80|ws"));
    }

    void fromSelectionKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected"); // selection key of the result, empty for nothing
        QTest::newRow("auto with blanks") << "  MOBILE_RESCUE|||  " << "MOBILE_RESCUE|||";
        // A whitelist key without a selector fits both whitelist entries and resolves to the
        // Finnish one, so the key of the result is longer than the key looked up.
        QTest::newRow("whitelist without selector") << "WHITELIST_XHTTP|||xhttp" << "WHITELIST_XHTTP|||xhttp|Финляндия";
        QTest::newRow("whitelist nl") << "WHITELIST_XHTTP|||xhttp|Нидерланды" << "WHITELIST_XHTTP|||xhttp|Нидерланды";
        QTest::newRow("blank") << "   " << "";
        // The key is well formed, but no entry has that host and port, so the lookup returns
        // nothing and not a default server.
        QTest::newRow("unknown") << "VLESS_WS|nowhere|1|ws" << "";
    }
    void fromSelectionKey()
    {
        TestHome home;
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const auto found = VpnServer::fromSelectionKey(key);
        // A null QString compares equal to the empty text in the rows, so "nothing found" needs no
        // branch of its own.
        QCOMPARE(found ? found->selectionKey() : QString(), expected);
        QVERIFY(!VpnServer::fromSelectionKey(std::nullopt));
    }

    void labels_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("protocol");
        // The order of these six texts must match the list built in labels(), because the two are
        // compared position by position.
        QTest::addColumn<QStringList>("expected"); // role, endpoint, choice, technical, hint, protocolLabel
        QTest::newRow("auto") << "MOBILE_RESCUE" << "Auto Reality"
                              << QStringList{"Авто", "авто", "Авто", "Авто", "подберёт рабочий сервер", "Авто"};
        QTest::newRow("tcp") << "VLESS_TCP_REALITY" << "VLESS Reality"
                             << QStringList{"Основной", "Основной", "Быстрый", "TCP Reality", "основной вход", "VLESS"};
        QTest::newRow("ws") << "VLESS_WS" << "VLESS WS"
                            << QStringList{"Запасной", "Запасной", "Запасной", "WebSocket", "запасной вариант", "VLESS"};
        QTest::newRow("grpc") << "VLESS_GRPC_REALITY" << "VLESS gRPC"
                              << QStringList{"Совместимый", "Совместимый", "Устойчивый", "gRPC Reality",
                                             "для совместимости", "VLESS"};
        // TLS and Reality over the same transport share role, choice name and hint. The technical
        // label is where these two rows differ from their Reality counterparts.
        QTest::newRow("tcp tls") << "VLESS_TCP_TLS" << "VLESS TLS"
                                 << QStringList{"Основной", "Основной", "Быстрый", "TCP TLS", "основной вход", "VLESS"};
        QTest::newRow("grpc tls") << "VLESS_GRPC_TLS" << "VLESS gRPC TLS"
                                  << QStringList{"Совместимый", "Совместимый", "Устойчивый", "gRPC TLS",
                                                 "для совместимости", "VLESS"};
        // Without transport security the missing protection replaces the role, endpoint and choice
        // names, and the technical label still tells TCP from gRPC.
        QTest::newRow("tcp without security") << "VLESS_TCP" << "VLESS без защиты"
                                              << QStringList{"Без защиты", "Без защиты", "Без защиты", "TCP без TLS",
                                                             "без шифрования", "VLESS"};
        QTest::newRow("grpc without security") << "VLESS_GRPC" << "VLESS gRPC без защиты"
                                               << QStringList{"Без защиты", "Без защиты", "Без защиты", "gRPC без TLS",
                                                              "без шифрования", "VLESS"};
        QTest::newRow("whitelist") << "WHITELIST_XHTTP" << "VLESS XHTTP"
                                   << QStringList{"БС", "БС", "БС", "XHTTP", "для мобильной сети", "VLESS"};
        // A tag with no wording of its own falls back to the protocol text. Role, choice name and
        // hint return it untouched, blanks included, while the other three give the short form
        // "Trojan".
        QTest::newRow("other tag") << "TROJAN" << "  Trojan TLS "
                                   << QStringList{"  Trojan TLS ", "Trojan", "  Trojan TLS ", "Trojan", "  Trojan TLS ",
                                                  "Trojan"};
        // The short form is "VLESS" when the protocol text contains that word in whatever case,
        // even if it is not the first word.
        QTest::newRow("other vless in lower case") << "X" << "my vless thing"
                                                   << QStringList{"my vless thing", "VLESS", "my vless thing", "VLESS",
                                                                  "my vless thing", "VLESS"};
        // A blank protocol has no word to shorten to, so even the short forms return the text as
        // it is.
        QTest::newRow("other blank protocol") << "X" << "   "
                                              << QStringList{"   ", "   ", "   ", "   ", "   ", "   "};
    }
    void labels()
    {
        QFETCH(QString, tag);
        QFETCH(QString, protocol);
        QFETCH(QStringList, expected);
        const VpnServer s = serverWithTag(tag, protocol);
        QCOMPARE((QStringList{s.roleLabel(), s.endpointLabel(), s.protocolChoiceName(), s.protocolTechnicalLabel(),
                              s.choiceHint(), s.protocolLabel()}),
                 expected);
    }

    // The name in the picker is built from the flag's country and the number in the label, which
    // is why the rows vary both.
    void pickerName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("expected");
        QTest::newRow("built-in") << "Германия" << "🇩🇪" << "Германия";
        // The country name comes from the flag, in Russian, and the number is carried over from
        // the English label.
        QTest::newRow("numbered") << "Finland #3" << "🇫🇮" << "Финляндия #3";
        // A number written with a leading zero is not carried over: "#03" leaves the bare country
        // name, where "#3" above is kept.
        QTest::newRow("leading zero") << "Finland #03" << "🇫🇮" << "Финляндия";
        // This label holds no number at all; its second word is what makes it "#2".
        QTest::newRow("hostzealot") << "NL HostZealot" << "🇳🇱" << "Нидерланды #2";
        // A word for the server's role is dropped, so this entry shows the same name as a plain
        // Austrian one.
        QTest::newRow("role word") << "Австрия запасной" << "🇦🇹" << "Австрия";
        // The globe stands for no country, so there is nothing to replace the label with and it
        // stays whole, number included.
        QTest::newRow("unknown flag") << "Tokyo #2" << "🌐" << "Tokyo #2";
    }
    void pickerName()
    {
        QFETCH(QString, name);
        QFETCH(QString, flag);
        const VpnServer s(name, flag, QStringLiteral("VLESS Reality"), QStringLiteral("VLESS_TCP_REALITY"), false);
        QTEST(s.pickerName(), "expected");
    }

    void importLinks_data()
    {
        QTest::addColumn<QStringList>("links");
        // Expected imported servers as "name|flag|key", or empty for the built-in list.
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty") << QStringList{} << QStringList{};
        // Each link fails for its own reason: empty text, no scheme, another scheme, no host, a
        // port that is not a number, and two transports the import leaves out. With nothing left
        // to import, the built-in list is expected.
        QTest::newRow("all skipped")
            << QStringList{"", "not a link", "vmess://abc", "vless://u@:443#x", link("h:99x#bad port"),
                           link("h?type=xhttp#x"), link("h?type=httpupgrade#x")}
            << QStringList{};
        // These links can be split into their parts but hold an unknown security, no id, or port
        // 0. One such entry slipping through would replace the whole built-in list.
        QTest::newRow("what the engine refuses is skipped")
            << QStringList{link("h.example?security=xtls#x"), "vless://h.example:443?security=reality#no id",
                           link("h.example:0?security=reality#port 0")}
            << QStringList{};
        // The host is lower-cased, "raw" becomes "tcp", a missing port becomes 443, and a missing
        // label becomes a general name with the globe flag.
        QTest::newRow("raw is tcp, default port, empty label")
            << QStringList{link("H.Example?type=raw&security=reality")}
            << QStringList{"Сервер|🌐|VLESS_TCP_REALITY|h.example|443|tcp"};
        // The path is not part of the key, so both links give VLESS_WS_PLAIN|a.example|8443|ws and
        // the second is dropped together with its label.
        QTest::newRow("first of equal keys wins")
            << QStringList{link("a.example:8443?type=ws#Германия"), link("a.example:8443?type=ws&path=x#Other")}
            << QStringList{"Германия|🇩🇪|VLESS_WS_PLAIN|a.example|8443|ws"};
        // "auto" counts only as a whole word, in either case: "Fast auto-pick" is skipped, while
        // "Autobahn" merely starts with those letters and stays. The Russian word for automatic
        // choice is skipped too.
        QTest::newRow("auto labels skipped, autobahn kept")
            << QStringList{link("a.example#Auto · Finland"), link("b.example#auto"), link("c.example#Fast auto-pick"),
                           link("d.example#Автовыбор NL"),
                           link("e.example?type=grpc&security=reality#Autobahn Germany")}
            << QStringList{"Autobahn Germany|🇩🇪|VLESS_GRPC_REALITY|e.example|443|grpc"};
        // The label decides the flag, and Germany wins over Finland in the first link although the
        // Finnish flag comes first in the text. The name itself keeps the original flag; only the
        // flag field changes.
        QTest::newRow("country order")
            << QStringList{link("f.example?security=reality#🇫🇮 germany"), link("g.example?security=reality#USA West"),
                           link("h.example?security=reality#Финляндия%202")}
            << QStringList{"🇫🇮 germany|🇩🇪|VLESS_TCP_REALITY|f.example|443|tcp",
                           "USA West|🇺🇸|VLESS_TCP_REALITY|g.example|443|tcp",
                           "Финляндия 2|🇫🇮|VLESS_TCP_REALITY|h.example|443|tcp"};
        // "%20" is decoded and the outer blanks are then trimmed, but "+" is not read as a blank.
        // "Fin+land" therefore names no country and gets the globe. Blanks before the scheme do no
        // harm.
        QTest::newRow("label decoding keeps plus")
            << QStringList{QStringLiteral("  ") + link("i.example?security=reality#%20Fin+land%20 ")}
            << QStringList{"Fin+land|🌐|VLESS_TCP_REALITY|i.example|443|tcp"};
    }
    void importLinks()
    {
        TestHome home;
        QFETCH(QStringList, links);
        QFETCH(QStringList, expected);
        // An earlier import is put in place first, so the next call has to replace it. The rows
        // expecting the built-in list would otherwise pass even if an empty import changed
        // nothing.
        VpnServer::useSubscriptionLinks({link("x.example#stale")});
        VpnServer::useSubscriptionLinks(links);
        const auto list = VpnServer::defaults();
        if (expected.isEmpty()) {
            QCOMPARE(list.size(), 17);
            QCOMPARE(list[1].name, QStringLiteral("Emergency CDN"));
            return;
        }
        // An imported list still starts with the automatic entry, which no link supplied. It is
        // checked on its own and skipped below by mid(1).
        QCOMPARE(list.first().serverTag, QStringLiteral("MOBILE_RESCUE"));
        QStringList got;
        for (const auto &s : list.mid(1)) {
            // The US mark has to agree with the flag in both directions, so a wrongly marked
            // server of another country fails as well.
            QCOMPARE(s.isUs, s.flag == QStringLiteral("🇺🇸"));
            got << s.name + QLatin1Char('|') + s.flag + QLatin1Char('|') + s.selectionKey();
        }
        QCOMPARE(got, expected);
        // The two whitelist entries are added to an imported list just as to the built-in one.
        QCOMPARE(VpnServer::pingCatalog().size(), list.size() + 2);
    }

    void importedProtocols()
    {
        TestHome home;
        VpnServer::useSubscriptionLinks({link("a.example?type=grpc&security=reality#A"),
                                         link("b.example?type=ws&security=tls#B")});
        const auto list = VpnServer::defaults();
        // Transport and security both go into the protocol text: grpc with reality, and ws with
        // tls in the next entry.
        QCOMPARE(list[1].protocol, QStringLiteral("VLESS gRPC Reality"));
        QCOMPARE(list[2].protocol, QStringLiteral("VLESS WS TLS"));
        // A stored key of an imported server finds it again.
        QCOMPARE(VpnServer::fromSelectionKey(list[2].selectionKey())->name, QStringLiteral("B"));
    }

    // An imported link's entry says what the link is: Reality, TLS or no
    // transport security, in its protocol text, choice name and badge; a
    // link without Reality security is never shown as Reality.
    void importLabelsFollowSecurity()
    {
        TestHome home;
        // The links cover tcp, grpc and ws with different kinds of security. Writing security=none
        // and leaving the parameter out must both come out as unprotected, as the third and fifth
        // links show.
        VpnServer::useSubscriptionLinks({link("a.example:443?type=tcp&security=reality&pbk=K&sid=ab#Austria"),
                                         link("b.example:443?type=tcp&security=tls&sni=b.example#Germany"),
                                         link("c.example:443?type=tcp&security=none#Finland"),
                                         link("d.example:2083?type=grpc&security=tls#Finland"),
                                         link("e.example:2083?type=grpc#Finland"),
                                         link("f.example:2096?type=ws&security=tls#Finland"),
                                         link("g.example:2096?type=ws#Finland"),
                                         link("h.example:2096?type=ws&security=reality&pbk=K#Finland")});
        QStringList labels;
        // mid(1) passes over the automatic entry; the rest stand in the order of the links, which
        // the expected list relies on.
        for (const VpnServer &s : VpnServer::defaults().mid(1))
            labels << QStringList{s.protocol, s.protocolChoiceName(), s.protocolTechnicalLabel()}.join(QLatin1Char('|'));
        QCOMPARE(labels, QStringList({"VLESS Reality|Быстрый|TCP Reality", "VLESS TLS|Быстрый|TCP TLS",
                                      "VLESS без защиты|Без защиты|TCP без TLS", "VLESS gRPC TLS|Устойчивый|gRPC TLS",
                                      "VLESS gRPC без защиты|Без защиты|gRPC без TLS",
                                      "VLESS WS TLS|Запасной|WebSocket", "VLESS WS без защиты|Без защиты|WebSocket без TLS",
                                      "VLESS WS Reality|Запасной|WebSocket Reality"}));
        // An empty import brings back the built-in list, so these entries do not stay behind for
        // later tests.
        VpnServer::useSubscriptionLinks({});
    }

    // A stored choice of an imported entry whose words (and so its tag)
    // followed its link's security after it was stored finds that entry on
    // its host, port and transport; nothing else is found that way.
    void oldKeyFindsItsEntry_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("found"); // the entry's key, "" for none
        // Only the tag differs between the stored key and the entry. Host, port and transport
        // agree, and the entry is still protected, so it is found.
        QTest::newRow("TLS entry stored as Reality")
            << "VLESS_TCP_REALITY|b.example|443|tcp" << "VLESS_TCP_TLS|b.example|443|tcp";
        // A choice whose words named a protection never finds an unprotected entry.
        QTest::newRow("plain entry stored as Reality") << "VLESS_TCP_REALITY|c.example|443|tcp" << "";
        // The blanks around the key are not the reason for the miss: VLESS_WS promises protection,
        // and the entry at that endpoint is VLESS_WS_PLAIN.
        QTest::newRow("plain WebSocket entry stored as WebSocket TLS") << " VLESS_WS|g.example|2096|ws " << "";
        QTest::newRow("plain entry stored as plain") << "VLESS_TCP|c.example|443|tcp" << "VLESS_TCP|c.example|443|tcp";
        // The rule works one way only: a choice stored as plain may find an entry that has since
        // gained TLS.
        QTest::newRow("TLS entry stored as plain") << "VLESS_TCP|b.example|443|tcp" << "VLESS_TCP_TLS|b.example|443|tcp";
        QTest::newRow("its own key") << "VLESS_TCP_TLS|b.example|443|tcp" << "VLESS_TCP_TLS|b.example|443|tcp";
        QTest::newRow("another port") << "VLESS_TCP_REALITY|b.example|8443|tcp" << "";
        QTest::newRow("another transport") << "VLESS_GRPC_REALITY|b.example|443|grpc" << "";
        // The endpoint matches here and in the next row, but the looser lookup applies only to
        // known VLESS tags, so neither finds the entry.
        QTest::newRow("a tag of no VLESS kind") << "SHADOWSOCKS_TCP|b.example|443|tcp" << "";
        QTest::newRow("an unknown tag") << "SOMETHING|b.example|443|tcp" << "";
        QTest::newRow("a key without a host") << "VLESS_TCP_REALITY||443|tcp" << "";
        // The automatic entry has no host to match on and is found by its exact key, also while
        // imported links are in use.
        QTest::newRow("the automatic entry") << "MOBILE_RESCUE|||" << "MOBILE_RESCUE|||";
    }
    void oldKeyFindsItsEntry()
    {
        QFETCH(QString, key);
        QFETCH(QString, found);
        TestHome home;
        // These become VLESS_TCP_TLS on b.example, VLESS_TCP on c.example and VLESS_WS_PLAIN on
        // g.example, the entries the rows aim at or must miss.
        VpnServer::useSubscriptionLinks({link("b.example:443?type=tcp&security=tls&sni=b.example#Germany"),
                                         link("c.example:443?type=tcp#Finland"), link("g.example:2096?type=ws#Austria")});
        const std::optional<VpnServer> entry = VpnServer::fromSelectionKey(key);
        QCOMPARE(entry ? entry->selectionKey() : QString(), found);
        VpnServer::useSubscriptionLinks({});
    }

    // The entry a share link that runs makes for itself: its label's name and
    // flag, the kind of link, and the endpoint it runs on; also for links the
    // import leaves out (automatic labels, other schemes and transports).
    void fromShareLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected"); // name|flag|tag|protocol|isUs|host|port|transport

        QTest::newRow("VLESS TCP TLS, German label")
            << link("de.example:443?type=tcp&security=tls#Germany%201") << "Germany 1|🇩🇪|VLESS_TCP_TLS|VLESS TLS|0|de.example|443|tcp";
        QTest::newRow("raw reads as tcp, no label")
            << link("h.example:8443?type=raw&security=reality") << "Сервер|🌐|VLESS_TCP_REALITY|VLESS Reality|0|h.example|8443|tcp";
        // %C2%B7 is the middle dot in UTF-8. The import skips such a label, but here the entry
        // keeps it as its name, and the flag still follows the country in it.
        QTest::newRow("automatic label")
            << link("h.example:443?type=grpc&security=reality#Auto%20%C2%B7%20Finland") << "Auto · Finland|🇫🇮|VLESS_GRPC_REALITY|VLESS gRPC Reality|0|h.example|443|grpc";
        // httpupgrade shares the tag and wording of WebSocket with TLS; only the transport field
        // keeps the difference.
        QTest::newRow("httpupgrade, US label")
            << link("h.example:443?type=httpupgrade&security=tls#USA%20West") << "USA West|🇺🇸|VLESS_WS|VLESS WS TLS|1|h.example|443|httpupgrade";
        QTest::newRow("WebSocket without TLS")
            << link("h.example:80?type=ws#USA%20West") << "USA West|🇺🇸|VLESS_WS_PLAIN|VLESS WS без защиты|1|h.example|80|ws";
        // A Hysteria2 entry has no transport value, which the test writes as "none".
        QTest::newRow("Hysteria2")
            << QStringLiteral("hy2://secret@hy.example:8443?sni=hy.example#Finland") << "Finland|🇫🇮|HYSTERIA2|Hysteria2|0|hy.example|8443|none";
        // The body is encoded as a whole, so the host cannot be read from the link as it stands;
        // the endpoint is handed to fromShareLink separately in every row.
        QTest::newRow("Shadowsocks, base64 body")
            << QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzc0BoLmV4YW1wbGU6ODM4OA==#%D0%9D%D0%B8%D0%B4%D0%B5%D1%80%D0%BB%D0%B0%D0%BD%D0%B4%D1%8B")
            << "Нидерланды|🇳🇱|SHADOWSOCKS_TCP|Shadowsocks|0|h.example|8388|none";
        // A method that encrypts nothing is a kind of its own, named so.
        QTest::newRow("Shadowsocks, method none")
            << QStringLiteral("ss://none:secretpass@us.example:8388#US") << "US|🌐|SHADOWSOCKS_PLAIN|Shadowsocks без защиты|0|us.example|8388|none";
        QTest::newRow("Shadowsocks, method plain in base64")
            << QStringLiteral("ss://cGxhaW46c2VjcmV0@h.example:8388#Finland") << "Finland|🇫🇮|SHADOWSOCKS_PLAIN|Shadowsocks без защиты|0|h.example|8388|none";
    }
    void fromShareLink()
    {
        // This variable hides the helper function of the same name for the rest of the method, so
        // links can be built only in the data rows.
        QFETCH(QString, link);
        QFETCH(QString, expected);
        const QStringList parts = expected.split(QLatin1Char('|'));
        // Parts 5 and 6 of the expected text, host and port, are passed in as arguments. The first
        // five fields and the transport are what is worked out from the link.
        const VpnServer server = VpnServer::fromShareLink(link, parts[5], parts[6].toInt());
        const QString made = QStringList{server.name, server.flag, server.serverTag, server.protocol,
                                         QString::number(server.isUs), server.host.value_or(QStringLiteral("none")),
                                         QString::number(server.port.value_or(0)),
                                         server.transport.value_or(QStringLiteral("none"))}
                                 .join(QLatin1Char('|'));
        QCOMPARE(made, expected);
    }

    void activeEndpoint_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port"); // -1: none
        // The split is at the last colon, so those inside the brackets stay with the host, and the
        // brackets are kept.
        QTest::newRow("ipv6") << "[2001:db8::1]:8443" << "[2001:db8::1]" << 8443;
        QTest::newRow("plain") << " 10.0.0.1:443 " << "10.0.0.1" << 443;
        QTest::newRow("no colon") << "example.com" << "example.com" << -1;
        QTest::newRow("trailing colon") << "example.com:" << "example.com" << -1;
        // With nothing before the colon, host() returns the whole text, while port() still reads
        // 8080.
        QTest::newRow("leading colon") << ":8080" << ":8080" << 8080;
        // A port that is not a number is still cut off the host but gives no port: "80a" is not
        // read as 80.
        QTest::newRow("not a number") << "h:80a" << "h" << -1;
        QTest::newRow("empty") << "" << "" << -1;
    }
    void activeEndpoint()
    {
        QFETCH(QString, endpoint);
        const VpnActiveEndpoint e{QStringLiteral("proxy"), endpoint, QDateTime::currentDateTime()};
        QTEST(e.host(), "host");
        QFETCH(int, port);
        // An absent port is mapped to -1, which no row uses as a real port, so one int column
        // serves both cases.
        QCOMPARE(e.port().value_or(-1), port);
    }

    void statusNames()
    {
        // The names are plain text equal to the enumerators' spelling, so renaming an enumerator
        // must not silently change them.
        QCOMPARE(vpnStatusName(VpnStatus::disconnected), QStringLiteral("disconnected"));
        QCOMPARE(vpnStatusName(VpnStatus::disconnecting), QStringLiteral("disconnecting"));
        QCOMPARE(vpnStatusName(VpnStatus::error), QStringLiteral("error"));
    }
};

VELINOR_TEST_GUILESS(TstVpnServer)
#include "tst_vpn_server.moc"
