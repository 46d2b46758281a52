#include "stamps/stamp_card_fixture.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace pandrel::screens::stamps {
namespace {

// A 96 × 96 PNG: a teal sky over a sand-coloured ground, so a drawn picture is easy to tell apart
// from the initial's pink disc.
std::vector<std::uint8_t> avatarPicture() {
  QImage image(96, 96, QImage::Format_RGB32);
  image.fill(QColor(40, 150, 160));
  QPainter(&image).fillRect(0, 60, 96, 36, QColor(220, 190, 130));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return {png.begin(), png.end()};
}

}  // namespace

OnboardingMessageStatsSummary stampCardFixtureSummary() {
  OnboardingMessageStatsSummary summary;
  summary.success = true;
  summary.totalSentMessages = 48210;
  summary.uniqueContactCount = 214;
  summary.topContactHandle = "+15555550123";
  summary.topContactDisplayName = "Ann";
  summary.topContactMessageCount = 12480;
  summary.topContactAvatarData = avatarPicture();
  summary.firstMessageAtMs = 1394884800000;  // 15 March 2014, 12:00 UTC
  summary.messagesPerYear = {{2017, 1200}, {2018, 2500}, {2019, 9100}, {2020, 15320},
                             {2021, 11800}, {2022, 8050}, {2023, 6400}, {2024, 3120}};
  return summary;
}

}  // namespace pandrel::screens::stamps
