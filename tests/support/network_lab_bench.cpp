/*
 * Sets up everything a network lab run depends on: catalogue, deployment addresses, developer
 * identity, session tokens and backend answers. The constructor puts these in place over an
 * orchestrator bench, a test then scripts the engine's delay answers, and the uploaded reports are
 * read back from the backend's request record. Several of these settings are process-wide, so the
 * destructor withdraws the overrides.
 */
#include "support/network_lab_bench.h"

#include "services/auth_session_storage.h"
#include "services/storage_service.h"
#include "services/vpn_deployment.h"
#include "support/vpn_test_deployment.h"

#include <algorithm>

namespace network_lab_bench {

QString developerId() { return QStringLiteral("4242"); }

const QStringList &urls()
{
    static const QStringList list{
        QStringLiteral("https://control.lab.test/generate_204?via=lab&n=1+2"),
        QStringLiteral("https://api-current.lab.test:8443/api/app/version"),
        QStringLiteral("https://api-new.lab.test:8443/api/app/version"),
        QStringLiteral("https://ai.lab.test/"),
        QStringLiteral("https://voice.lab.test/api/v10/gateway"),
        QStringLiteral("https://messenger.lab.test/"),
        QStringLiteral("https://www.video.lab.test/generate_204"),
    };
    return list;
}

Json mixedReplies()
{
    // The answers vary key case, number type, sign and HTTP status, so one run goes through the
    // different ways a delay reply can be read.
    Json replies = Json::object();
    const QList<Json> answers{
        Json{{"body", {{"Delay", 120}}}},
        Json{{"body", {{"delay", "95"}}}},
        Json{{"body", {{"message", "Timeout"}}}},
        Json{{"status", 504}, {"body", {{"message", "Timeout"}}}},
        Json{{"body", {{"delay", -1}}}},
        Json{{"body", {{"Delay", 12.6}}}},
        Json{{"body", {{"delay", 200}}}},
    };
    // Answers pair with addresses by position: a new address needs an answer at the same place in
    // the list, and reordering one list alone changes which address fails.
    for (qsizetype i = 0; i < urls().size(); ++i)
        replies[urls().at(i).toStdString()] = answers.at(i);
    return replies;
}

Json steadyReplies(int ms)
{
    // The reply object is keyed by the full address, query included, just as the mixed replies
    // are.
    Json replies = Json::object();
    for (const QString &url : urls())
        replies[url.toStdString()] = Json{{"body", {{"delay", ms}}}};
    return replies;
}

} // namespace network_lab_bench

NetworkLabBench::NetworkLabBench(const Json &profileOverride)
{
    // Five links whose last octet runs from 11 to 15, named "Lab 1" to "Lab 5"; distinct hosts
    // keep the entries apart.
    for (int i = 0; i < 5; ++i)
        links << vpn_test::reality(QStringLiteral("127.0.0.%1").arg(11 + i), 443, QStringLiteral("Lab %1").arg(i + 1));
    VpnServer::useSubscriptionLinks(links);
    // Without a fake backend there is nothing to serve the subscription or profile, so the set-up
    // stops with only the links in place.
    if (!bench.api)
        return;
    subLink = bench.serveSubscription(QStringLiteral("lab-token"), links);
    // Starts from the deployment that the orchestrator bench has already installed and changes one
    // field, so the rest of the test deployment stays in force.
    VpnDeployment deployment = VpnDeployment::current();
    deployment.networkLabUrls = network_lab_bench::urls();
    VpnDeployment::setForTesting(deployment);

    // The same id goes to the lab's override, the stored user id and the served profile; all three
    // have to agree for the account to be the developer's.
    const QString developer = network_lab_bench::developerId();
    DeveloperNetworkLabService::setDeveloperUserIdForTesting(developer);
    StorageService::write(QStringLiteral("user_id"), developer);
    bench.home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, QStringLiteral("access-1"));
    bench.home.secrets->values.insert(AuthSessionStorage::kRefreshTokenKey, QStringLiteral("refresh-1"));
    Json profile = Json::object();
    profile["user_id"] = developer.toLongLong();
    profile["balance"] = 0;
    profile["subscription"] = Json{{"is_active", true},
                                   {"days_left", 30},
                                   {"sub_link", subLink.toStdString()},
                                   {"app_connection_links", json::fromStringList(links)}};
    // An override of {"subscription": {"days_left": 0}} keeps the links and the active flag, while
    // a subscription given as null replaces the whole object.
    for (const auto &[key, value] : profileOverride.items()) {
        if (key == "subscription" && value.is_object())
            profile["subscription"].update(value);
        else
            profile[key] = value;
    }
    bench.api->script("GET", QStringLiteral("/api/me"), {FakeReply::json(profile)});
    bench.api->script("POST", QStringLiteral("/api/diagnostics"), {FakeReply::json({{"id", "lab-17"}, {"size", 1}})});
    lab.setConnectivity(connectivity);
    connectivity->kinds = {QStringLiteral("wifi"), QStringLiteral("ethernet")};
}

NetworkLabBench::~NetworkLabBench()
{
    // This body runs before the members are destroyed, so both overrides are gone by the time the
    // orchestrator bench shuts down.
    DeveloperNetworkLabService::setDeveloperUserIdForTesting(std::nullopt);
    VpnDeployment::setForTesting(std::nullopt);
}

void NetworkLabBench::scriptEngine(const Json &replies, const QList<int> &failing)
{
    Json runs = Json::array();
    // The list reaches one run past the last failing index, so it ends with a good run: failing
    // {0, 2} gives four runs, namely fail, answer, fail, answer. With nothing failing, one run is
    // enough.
    const int count = failing.isEmpty() ? 1 : *std::max_element(failing.begin(), failing.end()) + 2;
    for (int i = 0; i < count; ++i) {
        if (failing.contains(i))
            runs.push_back({{"listenController", false},
                            {"lines", {{{"afterMs", 50}, {"text", "FATAL[0000] start service: lab entry down\n"}}}}});
        else
            runs.push_back({{"delayReplies", replies}});
    }
    bench.engine.engine.script({{"runs", runs}});
}

// Skips the automatic entry at position 0, so lab entry 0 is catalogue item 1 and valid indexes
// are 0 to 4.
VpnServer NetworkLabBench::entry(int index) const { return VpnServer::defaults().at(index + 1); }

QList<QByteArray> NetworkLabBench::labUploads() const
{
    QList<QByteArray> out;
    // Other diagnostic uploads use the same path, so reports are picked by the lab's section
    // heading in the body.
    for (const RecordedRequest &request : bench.api->requests(QStringLiteral("/api/diagnostics")))
        if (request.body.contains("== latest developer network lab =="))
            out << request.body;
    return out;
}
