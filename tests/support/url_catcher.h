// Catches what a window hands to the desktop (QDesktopServices::openUrl) for the object's
// life, so that no browser or mail program starts and the test sees every address.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <vector>

namespace orthavel::testkit {

class UrlCatcher : public QObject {
    Q_OBJECT

public:
    explicit UrlCatcher(QStringList schemes = {QStringLiteral("https"), QStringLiteral("http"),
                                               QStringLiteral("mailto"), QStringLiteral("file")});
    ~UrlCatcher() override;
    UrlCatcher(const UrlCatcher&) = delete;
    UrlCatcher& operator=(const UrlCatcher&) = delete;

    // Every address opened so far, as text, in order.
    std::vector<QString> urls;

public Q_SLOTS:
    void open(const QUrl& url);

private:
    QStringList _schemes;
};

} // namespace orthavel::testkit
