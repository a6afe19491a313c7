#include "screens/vpn/vpn_screen_state.h"

std::optional<WhitelistXhttpUsage> VpnScreenState::_whitelistXhttpUsage() const
{
    if (!_currentUser || !_currentUser->subscription)
        return std::nullopt;
    return _currentUser->subscription->whitelistXhttpUsage;
}

bool VpnScreenState::_hasWhitelistXhttpProfile() const
{
    if (_isPrivateSource() || !_currentUser || !_currentUser->subscription)
        return false;
    const SubscriptionModel &subscription = *_currentUser->subscription;
    return subscription.whitelistXhttpProfileEnabled && !subscription.whitelistXhttpProfileLink.trimmed().isEmpty();
}
