/*
 * Puts a pairing link on the clipboard and takes that same link off again, leaving alone whatever
 * was copied in between.
 */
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
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  QGuiApplication::clipboard()->setMimeData(data);
  return true;
}

void clearLinkFromClipboard(const QString& url) {
  if (url.isEmpty()) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Clearing without this comparison would throw away something the user copied after the link.
  if (clipboard->text() == url) clipboard->clear();
}

}  // namespace pandrel::screens
