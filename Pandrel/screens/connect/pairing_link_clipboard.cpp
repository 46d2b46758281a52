#include "pairing_link_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace pandrel::screens {

bool copyLinkToClipboard(const QString& url) {
  const QUrl link(url, QUrl::StrictMode);
  if (!link.isValid() || link.isRelative()) return false;
  auto* data = new QMimeData;
  data->setUrls({link});
  data->setText(url);
  QGuiApplication::clipboard()->setMimeData(data);
  return true;
}

}  // namespace pandrel::screens
