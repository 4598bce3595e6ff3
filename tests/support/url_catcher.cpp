/*
 * Records URLs given to QDesktopServices::openUrl, for the chosen schemes, while the object lives.
 */
#include "support/url_catcher.h"

#include <QDesktopServices>

namespace orthavel::testkit {

UrlCatcher::UrlCatcher(QStringList schemes) : _schemes(std::move(schemes)) {
    // Qt finds the handler by name at run time, so the string must match open().
    for (const QString& scheme : _schemes)
        QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlCatcher::~UrlCatcher() {
    for (const QString& scheme : _schemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

void UrlCatcher::open(const QUrl& url) {
    urls.push_back(url.toString());
}

} // namespace orthavel::testkit
