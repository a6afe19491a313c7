// The referral programme: how many friends the user has invited, what they
// have earned, and the invitation link with a copy button.
#pragma once

#include "core/json.h"

#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiService;
class QVBoxLayout;

class ReferralScreen : public QWidget {
    Q_OBJECT
public:
    explicit ReferralScreen(QWidget *parent = nullptr);
    ~ReferralScreen() override;

    bool isLoading() const { return _loading; }

    // Values of the reply; a missing or unreadable value gives its default.
    static qint64 referralCount(const std::optional<Json> &data);
    static double balanceRub(const std::optional<Json> &data);
    // The reply's non-blank text link, else the service's bot.
    static QString referralLink(const std::optional<Json> &data);

    void _copyLink();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> load();
    void rebuild();

    ApiService &_api; // the process's backend client
    std::optional<Json> _data;
    bool _loading = true;
    bool _started = false;
    QVBoxLayout *_body = nullptr;
    QWidget *_content = nullptr;
};
