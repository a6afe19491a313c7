// A screen that shows only its title, standing in until the screen is built.
#pragma once

#include <QWidget>

class PlaceholderScreen : public QWidget {
    Q_OBJECT
public:
    PlaceholderScreen(const QString &objectName, const QString &title, const QString &subtitle = QString(),
                      QWidget *parent = nullptr);

    QString title() const { return _title; }

private:
    QString _title;
};
