# Settings of the build: service hosts and fixed values. Defaults are placeholders
# under the reserved .example domain; the trial preset points them at loopback.
set(VELINOR_API_HOST "api.velinor.example" CACHE STRING "Primary API host")
set(VELINOR_API_PORT "443" CACHE STRING "Port of every backend route")
set(VELINOR_FIXED_IP "192.0.2.10" CACHE STRING "Fixed-IP fallback address of the API")
set(VELINOR_LEGACY_HOST "legacy.velinor.example" CACHE STRING "Legacy-domain API host")
set(VELINOR_CDN_HOST "cdn.velinor.example" CACHE STRING "CDN fallback API host")
set(VELINOR_BOT_HANDLE "velinor_example_bot" CACHE STRING "Sign-in bot handle")
set(VELINOR_SUPPORT_BOT_HANDLE "velinor_support_example_bot" CACHE STRING "Support bot handle (payment help)")
set(VELINOR_MESSENGER_WEB_HOST "t.me" CACHE STRING "Web host of the messenger's public bot pages")
set(VELINOR_DEVELOPER_USER_ID "0" CACHE STRING "User id of the developer account")
set(VELINOR_COUNTRY_HOSTS "" CACHE STRING
    "Country server addresses and the CDN edge host, NAME=host pairs separated by ';' (AT, NL, DE, FI, US, CDN)")
# The VPN service's deployment: hosts that serve subscriptions and server addresses.
# The update host is VELINOR_API_HOST and the fixed address VELINOR_FIXED_IP.
set(VELINOR_SERVICE_API_HOST "panel.velinor.example" CACHE STRING "The service's API host (serves subscriptions)")
set(VELINOR_BARE_DOMAIN "velinor.example" CACHE STRING "The service's bare domain")
set(VELINOR_SECOND_DOMAIN "velinor-vpn.example" CACHE STRING "The service's second domain")
set(VELINOR_SUBSCRIPTION_ADDRESSES "192.0.2.41;192.0.2.42" CACHE STRING
    "Two server addresses whose subscriptions the update host also serves, separated by ';'")
set(VELINOR_EXTRA_STABLE_ADDRESSES "192.0.2.21;192.0.2.22;192.0.2.23;192.0.2.24;192.0.2.25" CACHE STRING
    "Stable server addresses besides the catalogue's five country hosts, separated by ';'")
set(VELINOR_LAB_SERVER "192.0.2.30" CACHE STRING "Address of the lab server")
set(VELINOR_RU_TEST_SERVER "192.0.2.50" CACHE STRING "Address of the test server at a Russian hosting provider (white-list scan)")
# Roles of the stable addresses in the automatic choice (the country hosts are
# VELINOR_COUNTRY_HOSTS; the primary address is the AT host by default).
set(VELINOR_PRIMARY_ADDRESS "192.0.2.11" CACHE STRING "Primary server address (one of the stable addresses)")
set(VELINOR_US_ALTERNATE_ADDRESS "192.0.2.24" CACHE STRING "US alternate server address (one of the stable addresses)")
set(VELINOR_AUTO_PREFERRED_ADDRESSES "192.0.2.21;192.0.2.22;192.0.2.23" CACHE STRING
    "The three preferred addresses of the automatic choice, A;B;C (stable addresses)")
set(VELINOR_EXCLUDED_AUTO_ADDRESS "192.0.2.26" CACHE STRING "Server address never chosen automatically (not a stable address)")
set(VELINOR_SECONDARY_CDN_HOST "cdn2.velinor.example" CACHE STRING "Second host name of the service's CDN front")
set(VELINOR_ALT_PORT_KEYWORD_DOMAIN "ya.ru" CACHE STRING "Short domain that marks alternate-port links in their labels")
# The engine document's public parts: the DNS-over-HTTPS resolver and the
# connectivity check of the latency-tested group (answers 204).
set(VELINOR_DOH_ADDRESS "1.1.1.1" CACHE STRING "IPv4 address of the public DNS-over-HTTPS resolver")
set(VELINOR_DOH_SERVER_NAME "cloudflare-dns.com" CACHE STRING "TLS server name of the DNS-over-HTTPS resolver")
set(VELINOR_CHECK_URL "https://www.gstatic.com/generate_204" CACHE STRING "Connectivity-check URL of the engine's group")
# Connectivity checks of delay probes (both answer 204 over HTTPS): the first is
# the engine controller's and is always tried first, the second is the
# white-list probes' fallback.
set(VELINOR_DELAY_TEST_URL "https://check.velinor.example/generate_204" CACHE STRING
    "Connectivity-check URL of delay measurements (answers 204 over HTTPS)")
set(VELINOR_FALLBACK_DELAY_TEST_URL "https://cp.cloudflare.com/generate_204" CACHE STRING
    "Fallback connectivity-check URL of the white-list delay probes")
# Hosts of the readiness probes after a connect (the API host is
# VELINOR_SERVICE_API_HOST); lists are separated by ';' and keep their order.
set(VELINOR_READINESS_PORTAL_HOST "portal.ru.example" CACHE STRING "A major Russian web portal")
set(VELINOR_READINESS_MARKETPLACE_HOSTS
    "market-one.ru.example;img1.market-one.ru.example;img2.market-one.ru.example;market-two.ru.example;static.market-two.ru.example"
    CACHE STRING "Five marketplace hosts: the first marketplace's web host and two content hosts, the second's web host and one more")
set(VELINOR_READINESS_MEDIA_HOSTS "video.ru.example;stream.video.ru.example;drm.video.ru.example" CACHE STRING
    "Three hosts of a Russian video service: web front, stream delivery, DRM licence proxy")
set(VELINOR_READINESS_STEAM_HOSTS
    "store.steam.example;community.steam.example;api.steam.example;help.steam.example;login.steam.example;static.steam.example;media.steam.example;cdn.steam.example;store-cdn.steam.example;avatars.steam.example"
    CACHE STRING "Ten Steam hosts: store, community, Web API, help, login, static CDN, media, CDN, store CDN, user images")
set(VELINOR_READINESS_CHAT_HOST "chat.voice.example" CACHE STRING "Web host of a foreign voice-and-chat service")
set(VELINOR_READINESS_AI_HOSTS "api.ai-chat.example;static.ai-chat.example" CACHE STRING
    "API host and static-asset host of a foreign AI chat service")
set(VELINOR_READINESS_API_PORT "8443" CACHE STRING "Port of the readiness probe of the API host")
set(VELINOR_READINESS_WEB_PORT "443" CACHE STRING "Port of every other fixed readiness probe")
# The developer network lab's seven addresses, in this order: the CDN's 204
# check, the service's current and new API hosts (version path on 8443), the AI
# chat site, the voice chat's gateway API, the messenger's site, the video
# site's 204 check. Separated by ';'.
set(VELINOR_NETWORK_LAB_URLS
    "https://cdn-check.example/generate_204;https://api-current.velinor.example:8443/api/app/version;https://api-new.velinor.example:8443/api/app/version;https://ai-chat.example/;https://voice-chat.example/api/v10/gateway;https://messenger.example/;https://www.video.example/generate_204"
    CACHE STRING "The seven addresses the developer network lab fetches through each entry, separated by ';'")
set(VELINOR_XHTTP_LAB_SNI "www.portal.example" CACHE STRING "Server name of the XHTTP lab link (a large public site)")
set(VELINOR_WHITELIST_BUILTIN_HOST "" CACHE STRING
    "Host every target of the white-list scan's built-in list probes instead of its own (empty: their own; the trial: loopback)")
set(VELINOR_BUILD_NUMBER "1" CACHE STRING "Build number of the package (after the version name)")
# The trial build trusts its local backend's CA, whose file it is handed at
# run time (scripts/run.sh) in the environment variable named here; a build
# without a name (what ships) reads no such variable.
set(VELINOR_TRUSTED_CA_ENV "" CACHE STRING
    "Environment variable naming an extra CA certificate file to trust (empty in release builds: none)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/core/build_settings.h @ONLY)
