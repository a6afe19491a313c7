// The dialogs that add custom routing rules and name a saved rule set, with the
// small pieces every way of adding a rule shares: route and target captions,
// the text-field look, a row of choice chips and an empty-list hint.
#pragma once

#include "models/routing_models.h"
#include "models/running_app_info.h"
#include "widgets/routing_paint.h"
#include "widgets/velinor_dialog.h"

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLineEdit;

namespace routing_dialogs {

QString routeLabel(CustomRoutingType type);
QString targetLabel(CustomRoutingTarget target);
// The process name stored for a typed application name, or empty text.
QString normalizeAppRuleValue(const QString &text);
// The example shown by the "Домен или IP" button and the domain dialog's hint.
QString exampleDomain();
QString exampleIpv4Cidr();

// The look of every text field of the routing screen: dense, filled with the
// light surface colour, muted hint, no outline. `leadingIcon` adds an icon in front.
void applyInputDecoration(QLineEdit *field, const QString &hint, const QString &leadingIcon = QString());

// A centred icon, title and message in muted colours. The compact form is
// smaller and cuts the message after two lines.
class EmptyHint : public QWidget {
public:
    EmptyHint(const QString &icon, const QString &title, const QString &message, bool compact,
              QWidget *parent = nullptr);
    bool isCompact() const { return _compact; }

private:
    bool _compact;
};

// Styles a chip of a DialogSegment as selected or plain.
void styleChip(QPushButton *chip, bool selected);

// A wrap of choice chips, one per value; the selected chip is filled with the
// primary colour. Choosing any chip, the selected one included, calls onChanged.
template<typename T>
class DialogSegment : public routing_paint::WrapBox {
public:
    DialogSegment(T selected, QList<T> values, std::function<QString(T)> caption, std::function<void(T)> onChanged,
                  std::function<QString(T)> chipName, QWidget *parent = nullptr)
        : WrapBox(8, 8, parent), _values(std::move(values)), _onChanged(std::move(onChanged))
    {
        for (const T value : _values) {
            auto *chip = new QPushButton(caption(value));
            chip->setObjectName(QStringLiteral("segmentChip_") + chipName(value));
            chip->setCursor(Qt::PointingHandCursor);
            QObject::connect(chip, &QPushButton::clicked, chip, [this, value] {
                if (_onChanged)
                    _onChanged(value);
            });
            _chips << chip;
            addWidget(chip);
        }
        setSelected(selected);
    }

    void setOnChanged(std::function<void(T)> onChanged) { _onChanged = std::move(onChanged); }

    void setSelected(T selected)
    {
        for (int i = 0; i < _values.size(); ++i)
            styleChip(_chips[i], _values[i] == selected);
    }

private:
    QList<T> _values;
    QList<QPushButton *> _chips;
    std::function<void(T)> _onChanged;
};

// "Добавить правило": a domain or IP/CIDR value with its target and route.
// `onAdd` gets the rule when "Добавить" is pressed on a non-blank value; the
// dialog then closes. A blank value keeps it open.
class DomainRuleDialog : public VelinorDialog {
    Q_OBJECT
public:
    DomainRuleDialog(QWidget *parent, std::function<void(CustomRoutingRule)> onAdd);
    CustomRoutingTarget target() const { return _target; }
    CustomRoutingType type() const { return _type; }

private:
    QLineEdit *_field;
    DialogSegment<CustomRoutingTarget> *_targets = nullptr;
    CustomRoutingTarget _target = CustomRoutingTarget::domain;
    CustomRoutingType _type = CustomRoutingType::proxy;
};

// "Добавить приложение вручную": a process name and its route (direct at
// first). The label, path and icon come from `initialApp` when there is one.
class ManualAppRuleDialog : public VelinorDialog {
    Q_OBJECT
public:
    ManualAppRuleDialog(QWidget *parent, std::optional<RunningAppInfo> initialApp, const QString &initialValue,
                        std::function<void(CustomRoutingRule)> onAdd);
    CustomRoutingType type() const { return _type; }

private:
    QLineEdit *_field;
    CustomRoutingType _type = CustomRoutingType::direct;
};

// "Сохранить набор": the name of a new saved set. `outcome` receives the
// trimmed name when "Сохранить" is pressed and stays empty otherwise.
class SaveRuleSetDialog : public VelinorDialog {
    Q_OBJECT
public:
    SaveRuleSetDialog(QWidget *parent, const QString &defaultName, std::shared_ptr<std::optional<QString>> outcome);
};

} // namespace routing_dialogs
