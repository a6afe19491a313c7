/*
 * Checks how the JSON of a user account becomes model objects and how those are written back.
 * Table-driven tests pair a _data slot, which fills the rows, with the slot of the same stem,
 * which Qt Test runs once per row; the remaining slots are single scenarios. Two treatments of bad
 * input are pinned down field by field: some fields of a wrong type raise FormatError, while
 * others fall back to a default or are dropped. Written JSON is compared by key order as well as
 * by value. The slots share no state, since each builds its own models from literals.
 */
#include "core/format_error.h"
#include "core/iso_date_time.h"
#include "models/account_models.h"
#include "support/json_fixture.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {
// Returns the member names in iteration order, so comparing the result with a list checks order as
// well as presence. The expected lists below are not alphabetical, which means the checks rely on
// Json keeping insertion order.
QStringList keysOf(const Json &object)
{
    QStringList out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out << QString::fromStdString(it.key());
    return out;
}
} // namespace

class TstAccountModels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Only user_id is required, as the first two rows show. A wrong JSON type is not converted:
    // both the text '7' and the real 7.5 are refused as a user_id.
    void userParse_data()
    {
        // Columns must be declared before the first row, and each row then supplies its values in
        // the same order and with the same types.
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("fails");
        QTest::newRow("minimal") << "{'user_id':7}" << false;
        QTest::newRow("no user_id") << "{'balance':1}" << true;
        QTest::newRow("user_id text") << "{'user_id':'7'}" << true;
        QTest::newRow("user_id real") << "{'user_id':7.5}" << true;
        QTest::newRow("balance text") << "{'user_id':7,'balance':'5'}" << true;
        QTest::newRow("unlimited 1") << "{'user_id':7,'vpn_unlimited':1}" << true;
        QTest::newRow("expiry number") << "{'user_id':7,'vpn_expiry':5}" << true;
        QTest::newRow("vip number") << "{'user_id':7,'vip_label':5}" << true;
        QTest::newRow("subscription list") << "{'user_id':7,'subscription':[]}" << true;
        // A null counts as no subscription and passes, while the list in the row above is a
        // present value of the wrong type and fails.
        QTest::newRow("subscription null") << "{'user_id':7,'subscription':null}" << false;
        QTest::newRow("subscription username number") << "{'user_id':7,'subscription':{'username':1}}" << true;
        QTest::newRow("days_left text") << "{'user_id':7,'subscription':{'days_left':'3'}}" << true;
        // The link's type matters only while private_nl_available is true. Here the flag is
        // missing and the number 5 does no harm; the next row sets the flag and the same number
        // raises the error.
        QTest::newRow("private link number, not available")
            << "{'user_id':7,'subscription':{'private_nl_link':5}}" << false;
        QTest::newRow("private link number, available")
            << "{'user_id':7,'subscription':{'private_nl_available':true,'private_nl_link':5}}" << true;
        // Wrongly shaped nested objects, here a text for the policy and a list for the usage, must
        // not make the whole account unreadable.
        QTest::newRow("bad nested policy and usage dropped")
            << "{'user_id':7,'subscription':{'advanced_routing_policy':'x','whitelist_xhttp_usage':[1]}}" << false;
        QTest::newRow("not an object") << "[1]" << true;
    }
    void userParse()
    {
        QFETCH(QString, json);
        QFETCH(bool, fails);
        const Json value = J(json.toUtf8().constData());
        // Turning the exception into a flag lets one body serve passing and failing rows. Only
        // FormatError is caught, so another exception type is not mistaken for the expected
        // failure.
        bool threw = false;
        try {
            UserModel::fromJson(value);
        } catch (const FormatError &) {
            threw = true;
        }
        QCOMPARE(threw, fails);
    }

    void userValues()
    {
        const auto user = UserModel::fromJson(
            J("{'user_id':7,'balance':5,'vpn_expiry':'not a date','subscription':{'is_active':'true',"
              "'private_nl_link':'vless://x','hiddify_whitelist_link':'hw','days_left':4,"
              "'app_connection_links':['  ',3,' vless://a@b ',null],'lab_connection_links':'vless://c',"
              "'advanced_routing_policy':7}}"));
        QCOMPARE(user.balance, 5.0);
        // An unreadable date that is at least a text leaves the field empty, whereas the number in
        // the "expiry number" row throws.
        QVERIFY(!user.vpnExpiry);
        QVERIFY(!user.vipLabel);
        // The document above holds a subscription object, which is what makes this dereference
        // valid.
        const SubscriptionModel &s = *user.subscription;
        QVERIFY(!s.isActive);
        // The document supplies a link but no private_nl_available, so the link is discarded.
        QCOMPARE(s.privateNlLink, QString());
        // The value arrived under hiddify_whitelist_link, a second input key for this field. That
        // key is read but not written, as the contains check below confirms.
        QCOMPARE(s.hiddifyMobileLink, QStringLiteral("hw"));
        // One of four entries survives: the blank text, the number and the null are dropped, and
        // the last text loses its outer spaces.
        QCOMPARE(s.appConnectionLinks, QStringList{QStringLiteral("vless://a@b")});
        // A single text is not taken as a list of one, so the lab list stays empty and
        // effectiveLabConnectionLinks gives the app list in its place.
        QVERIFY(s.labConnectionLinks.isEmpty());
        QCOMPARE(s.effectiveLabConnectionLinks(), s.appConnectionLinks);
        QVERIFY(!s.advancedRoutingPolicy);

        const Json out = s.toJson();
        QCOMPARE(out["private_nl_available"], Json(false));
        QCOMPARE(out["private_nl_link"], Json(""));
        QVERIFY(!out.contains("hiddify_whitelist_link"));
        // Comparing the dumped text also fixes the number format: balance is read from the integer
        // 5 and written as 5.0. The default vpn_unlimited is written, while the absent optional
        // fields are left out.
        QCOMPARE(UserModel::fromJson(J("{'user_id':1,'balance':5}")).toJson().dump(), std::string("{\"user_id\":1,\"balance\":5.0,\"vpn_unlimited\":false}"));
    }

    // Numbers are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Text must be a plain whole
    // number: '2.5' and ' 2' give 0, not 2.
    void lenientInteger_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("number") << "2" << qint64(2);
        QTest::newRow("text") << "'2'" << qint64(2);
        QTest::newRow("real truncated") << "2.9" << qint64(2);
        QTest::newRow("negative real") << "-2.9" << qint64(-2);
        QTest::newRow("text x") << "'x'" << qint64(0);
        QTest::newRow("text real") << "'2.5'" << qint64(0);
        QTest::newRow("text blanks") << "' 2'" << qint64(0);
        QTest::newRow("bool") << "true" << qint64(0);
        QTest::newRow("null") << "null" << qint64(0);
        // Overflow depends on the JSON type: a text beyond 64 bits gives 0, while the real 1e300
        // in the next row is held at the largest qint64.
        QTest::newRow("huge text") << "'99999999999999999999'" << qint64(0);
        QTest::newRow("huge real") << "1e300" << std::numeric_limits<qint64>::max();
    }
    void lenientInteger()
    {
        QFETCH(QString, json);
        const Json value = J(json.toUtf8().constData());
        QTEST(SubscriptionModel::_intFromJson(&value), "expected");
        // Placing the same value in a whole subscription proves that the field follows the
        // helper's rule and does not throw.
        const Json object = J(("{'advanced_profile_schema_version':" + json + "}").toUtf8().constData());
        QTEST(SubscriptionModel::fromJson(object).advancedProfileSchemaVersion, "expected");
    }

    void lenientReal()
    {
        const Json a = J("'1.5'"), b = J("'x'"), c = J("3"), d = J("'nan'");
        QCOMPARE(WhitelistXhttpUsage::_doubleFromJson(&a), 1.5);
        QCOMPARE(WhitelistXhttpUsage::_doubleFromJson(&b), 0.0);
        QCOMPARE(WhitelistXhttpUsage::_doubleFromJson(&c), 3.0);
        // Common text-to-number conversions accept 'nan'. A NaN let through would make every
        // ordered comparison on the field false, so it has to become zero.
        QCOMPARE(WhitelistXhttpUsage::_doubleFromJson(&d), 0.0);
        QCOMPARE(WhitelistXhttpUsage::_doubleFromJson(nullptr), 0.0);
    }

    void usage()
    {
        auto u = WhitelistXhttpUsage::fromJson(J("{'used_bytes':'200','quota_bytes':100,'metering_state':5,"
                                                 "'blocked':'true','over_quota':true,'cycle_start':'2025-03-01T00:00:00Z',"
                                                 "'cycle_end':20250301}"));
        // 200 used of a quota of 100 would be 2.0, but progress is capped at 1. The check also
        // needs the text '200' to have been read as a number.
        QCOMPARE(u.progress(), 1.0);
        // A number is kept in its text form here, unlike the subscription's username, where a
        // number throws. A null gives "pending", as checked below.
        QCOMPARE(u.meteringState, QStringLiteral("5"));
        QVERIFY(!u.blocked && u.overQuota);
        QCOMPARE(u.cycleStart->toUTC(), QDateTime(QDate(2025, 3, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(u.cycleEnd->date(), QDate(2025, 3, 1)); // a number read by its text form
        QCOMPARE(WhitelistXhttpUsage::fromJson(J("{'metering_state':null}")).meteringState, QStringLiteral("pending"));
        // A zero quota must give 0.0 and not divide by zero.
        u.quotaBytes = 0;
        QCOMPARE(u.progress(), 0.0);
        u.quotaBytes = 400;
        u.usedBytes = 100;
        QCOMPARE(u.progress(), 0.25);
        // The lower bound holds too: -5 of 400 gives 0.0 and not -0.0125.
        u.usedBytes = -5;
        QCOMPARE(u.progress(), 0.0);
        // Both cycle dates were read, so both keys appear. subscriptionRoundTrip covers a usage
        // without cycle_end, where the key is left out.
        QCOMPARE(keysOf(u.toJson()),
                 (QStringList{"used_bytes", "upload_bytes", "download_bytes", "quota_bytes", "grace_bytes",
                              "remaining_bytes", "grace_remaining_bytes", "percent", "cycle_start", "cycle_end",
                              "metering_state", "metering_enabled", "enforcement_enabled", "over_quota", "blocked"}));
    }

    void policy()
    {
        const auto p = AdvancedRoutingPolicy::fromJson(
            J("{'schema_version':'1','id':' next_split_v2 ','default_outbound':'direct','dns':'x',"
              "'rules':{'block_quic':true,'direct_game_apps':1,'direct_domains':[{'match':' Suffix ','value':' Example.RU '},"
              "{'match':'regex','value':'.*'},{'match':'geosite','value':'category-ru'},{'match':'suffix','value':'  '},"
              "{'match':'suffix','value':'example.ru'},'bad',{'match':'suffix','value':3}]}}"));
        // The policy is supported although schema_version came as the text '1' and the id has
        // spaces around it.
        QVERIFY(p.isSupported());
        QVERIFY(p.blockQuic && !p.directGameApps);
        QCOMPARE(p.dnsMode, QString());
        // Four of the seven entries are kept. directDomainSuffixes then reduces them to two:
        // 'Example.RU' and 'example.ru' become one, the geosite entry is not a suffix, and the
        // number 3 is read as the text "3".
        QCOMPARE(p.directDomains.size(), 4);
        QCOMPARE(p.directDomains[0].match, QStringLiteral("suffix"));
        QCOMPARE(p.directDomainSuffixes(), (QStringList{"example.ru", "3"}));
        const Json out = p.toJson();
        QCOMPARE(keysOf(out), (QStringList{"schema_version", "id", "default_outbound", "dns", "rules"}));
        QCOMPARE(keysOf(out["rules"]), (QStringList{"block_quic", "direct_bittorrent", "force_telegram_proxy",
                                                    "exclude_banking_apps", "direct_game_apps", "direct_domains"}));
        // Once normalised, a policy must survive another read and write unchanged.
        QCOMPARE(AdvancedRoutingPolicy::fromJson(out).toJson(), out);
    }

    // Each failing row breaks one condition: the schema, the id or the outbound. The outbound is
    // case-sensitive, so 'Direct' fails, although policy() accepts ' Suffix ' as a match kind. The
    // supported 'direct' is covered there as well.
    void policySupport_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("supported");
        QTest::newRow("proxy") << "{'schema_version':1,'id':'next_split_v2','default_outbound':'proxy'}" << true;
        QTest::newRow("capital Direct") << "{'schema_version':1,'id':'next_split_v2','default_outbound':'Direct'}" << false;
        QTest::newRow("schema 2") << "{'schema_version':2,'id':'next_split_v2','default_outbound':'proxy'}" << false;
        QTest::newRow("other id") << "{'schema_version':1,'id':'next_split_v3','default_outbound':'proxy'}" << false;
        QTest::newRow("block") << "{'schema_version':1,'id':'next_split_v2','default_outbound':'block'}" << false;
    }
    void policySupport()
    {
        QFETCH(QString, json);
        QTEST(AdvancedRoutingPolicy::fromJson(J(json.toUtf8().constData())).isSupported(), "supported");
    }

    // The first /sub/ in the path becomes /sub-lab/, while port, query and fragment stay and outer
    // spaces go. An empty result means that no lab link can be derived.
    void deriveLabLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected");
        QTest::newRow("sub") << " https://sub.example.com:8443/sub/TOKEN?fmt=raw#x "
                             << "https://sub.example.com:8443/sub-lab/TOKEN?fmt=raw#x";
        QTest::newRow("first sub only") << "https://h.example/sub/a/sub/b" << "https://h.example/sub-lab/a/sub/b";
        QTest::newRow("already lab") << " https://h.example/sub-lab/t " << "https://h.example/sub-lab/t";
        QTest::newRow("neither") << "https://h.example/api/t" << "";
        QTest::newRow("blank") << "   " << "";
        // The port is not a number, so the link is no valid URL and gives nothing, although a
        // plain text replacement would have found /sub/ in it.
        QTest::newRow("unparsable") << "https://h.example:port/sub/t" << "";
    }
    void deriveLabLink()
    {
        QFETCH(QString, link);
        QTEST(SubscriptionModel::deriveLabSubscriptionLink(link), "expected");
    }

    void effectiveLabLink()
    {
        SubscriptionModel s;
        s.subLink = QStringLiteral("https://h.example/sub/t");
        s.labSubscriptionLink = QStringLiteral("   ");
        QCOMPARE(s.effectiveLabSubscriptionLink(), QStringLiteral("https://h.example/sub-lab/t"));
        s.labSubscriptionLink = QStringLiteral(" https://lab.example/x ");
        // An explicit link wins over the derived one and is returned as stored, spaces included.
        // Only a blank one, as above, counts as not set.
        QCOMPARE(s.effectiveLabSubscriptionLink(), QStringLiteral(" https://lab.example/x "));
    }

    void subscriptionRoundTrip()
    {
        // The sample is already in the form toJson writes, for example with milliseconds in its
        // dates. private_nl_available has to be true, or private_nl_link would be read as empty
        // and the comparison would fail.
        const Json full = J(
            "{'username':'u','expiry_date':'2025-05-01T10:00:00.000Z','days_left':3,'is_active':true,"
            "'sub_link':'https://h/sub/t','sub_link_source':'panel','private_nl_available':true,"
            "'private_nl_link':'vless://p','hiddify_mobile_link':'hm','happ_routing_link':'hr','obs_twitch_link':'ot',"
            "'happ_obs_routing_link':'ho','mobile_rescue_link':'mr','lab_subscription_link':'ls',"
            "'app_connection_links':['vless://a'],'lab_connection_links':['vless://b'],'advanced_profile_enabled':true,"
            "'advanced_profile_schema_version':1,'advanced_profile_policy':'stable_split_v1','advanced_profile_link':'al',"
            "'advanced_reality_profile_link':'ar','advanced_unified_profile_link':'au',"
            "'advanced_profile_direct_domains':['ru'],'advanced_routing_policy':{'schema_version':1,'id':'next_split_v2',"
            "'default_outbound':'proxy','dns':{'mode':'m','strategy':'s','default_outbound':'proxy'},"
            "'rules':{'block_quic':true,'direct_bittorrent':false,'force_telegram_proxy':true,"
            "'exclude_banking_apps':false,'direct_game_apps':true,'direct_domains':[{'match':'suffix','value':'ru'}]}},"
            "'whitelist_xhttp_profile_enabled':true,'whitelist_xhttp_profile_link':'wl',"
            "'whitelist_xhttp_usage':{'used_bytes':1,'upload_bytes':2,'download_bytes':3,'quota_bytes':4,"
            "'grace_bytes':5,'remaining_bytes':6,'grace_remaining_bytes':7,'percent':25.0,"
            "'cycle_start':'2025-05-01T00:00:00.000Z','metering_state':'active','metering_enabled':true,"
            "'enforcement_enabled':false,'over_quota':false,'blocked':false}}");
        // vpn_expiry has no zone while expiry_date ends in Z. Both must come back as the same
        // text, so the difference has to survive the trip.
        const Json user = Json{{"user_id", 42}, {"balance", 1.5}, {"vpn_unlimited", true},
                               {"vpn_expiry", "2026-01-02T03:04:05.006"}, {"subscription", full},
                               {"vip_label", "VIP"}};
        // Written in the documented order, with nothing added or lost.
        QCOMPARE(UserModel::fromJson(user).toJson(), user);

        // A schema version of -3 is not written, so reading the result again gives 0. Flags and
        // plain texts are written even at their defaults, while missing dates, lists and nested
        // objects are left out.
        const Json bare = SubscriptionModel::fromJson(J("{'advanced_profile_schema_version':-3}")).toJson();
        QCOMPARE(keysOf(bare),
                 (QStringList{"username", "days_left", "is_active", "sub_link", "sub_link_source",
                              "private_nl_available", "private_nl_link", "hiddify_mobile_link", "happ_routing_link",
                              "obs_twitch_link", "happ_obs_routing_link", "mobile_rescue_link",
                              "lab_subscription_link", "advanced_profile_enabled", "whitelist_xhttp_profile_enabled"}));
        QCOMPARE(SubscriptionModel::fromJson(bare).advancedProfileSchemaVersion, 0);
    }

    void plansAndModels()
    {
        // Plans mix both treatments: the text 'true' merely leaves best off, while a text for days
        // or price_usdt throws.
        const auto plan = PlanModel::fromJson(J("{'id':'m1','days':30,'price_rub':299,'best':'true'}"));
        QCOMPARE(plan.days, 30);
        QCOMPARE(plan.priceRub, 299.0);
        QVERIFY(!plan.best);
        QVERIFY_THROWS_EXCEPTION(FormatError, PlanModel::fromJson(J("{'days':'30'}")));
        QVERIFY_THROWS_EXCEPTION(FormatError, PlanModel::fromJson(J("{'price_usdt':'1'}")));
        const auto model = AiModel::fromJson(J("{'id':'a','default':true}"));
        QVERIFY(model.isDefault);
        // A missing tier gives "free", but a tier of the wrong type throws, as the last check
        // shows.
        QCOMPARE(model.tier, QStringLiteral("free"));
        QVERIFY_THROWS_EXCEPTION(FormatError, AiModel::fromJson(J("{'tier':1}")));
    }

    void accountDates_data()
    {
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("expected");
        QTest::newRow("date only") << "2026-03-05" << "5.03.2026";
        QTest::newRow("two-digit day") << "2026-12-31T23:59:59" << "31.12.2026";
        // At 23:30 UTC it is already the 6th in zones an hour or more to the east. Expecting the
        // 5th in every zone means that the date is shown as received, without conversion to local
        // time.
        QTest::newRow("utc late evening") << "2026-03-05T23:30:00Z" << "5.03.2026";
    }
    void accountDates()
    {
        QFETCH(QString, received);
        const std::optional<QDateTime> parsed = isodate::parse(received);
        // QVERIFY leaves the slot on failure, so the dereference below is reached only with a
        // value.
        QVERIFY(parsed);
        QTEST(accountDateText(*parsed), "expected");
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the generated .moc must be included after it;
// without that include the meta-object code is missing and linking fails.
VELINOR_TEST_GUILESS(TstAccountModels)
#include "tst_account_models.moc"
