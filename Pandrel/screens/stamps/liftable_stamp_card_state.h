// What a stamp card of the stamp row does over time, apart from drawing: its sticker-peel entrance
// (fade, growth and rise, then the peel flattening), its lift under the pointer and the pointer
// location it hands to the face, all under the reduce-motion setting. QML element
// LiftableStampCardState of Pandrel.Stamps, which LiftableStampCard.qml binds to:
//   LiftableStampCardState { id: card; entranceTrigger: 1; entranceDelayNanoseconds: 520000000
//                            reduceMotion: ReduceMotion.enabled; restingRotation: 1.5; ... }
//   StampCardPeel { peelProgress: card.peelProgress; shadowLift: card.liftAmount }
//
// The entrance runs when the object is complete and again whenever the entrance trigger or
// reduce motion changes, cancelling the run before it. A run for a trigger of 1 or more that is
// wanted and not played yet hides the card (reveal 0, peel 0.16), waits the card's delay, reveals
// it over 0.82 s on a cubic curve (0.16, 0.78, 0.22, 1), waits 0.12 s and peels it to 0.93 over
// 3.05 s on (0.2, 0.78, 0.2, 1), waits those 3.05 s and springs it flat (response 1.05 s, damping
// fraction 0.93). A cancelled run writes nothing more: its waits are main-queue delays that are
// dropped, and a run that is not the current one stops at each check. Every other run puts the card
// at rest at once. Times are the main queue's clock (virtual in tests).
//
// The card is lifted while hovered with reduce motion off: tilted to its hover rotation, 8 × scale
// points higher, its shadows at their lifted set, drawn above its neighbours (z 12). The lift moves
// on a spring (response 0.22 s, critically damped), or under reduce motion on a 0.12 s ease-out.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <optional>

#include <QObject>
#include <QPointF>
#include <QQmlParserStatus>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "animated_value.h"
#include "runtime/cancel_handle.h"

namespace pandrel::screens::stamps {

class LiftableStampCardState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(qint64 entranceTrigger READ entranceTrigger WRITE setEntranceTrigger NOTIFY inputsChanged)
  Q_PROPERTY(qint64 entranceDelayNanoseconds MEMBER entranceDelayNanoseconds_ NOTIFY inputsChanged)
  Q_PROPERTY(bool shouldAnimateEntrance MEMBER shouldAnimateEntrance_ NOTIFY inputsChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY inputsChanged)
  Q_PROPERTY(double scale MEMBER scale_ NOTIFY presentationChanged)
  Q_PROPERTY(double restingRotation MEMBER restingRotation_ NOTIFY presentationChanged)
  Q_PROPERTY(double hoverRotation MEMBER hoverRotation_ NOTIFY presentationChanged)
  Q_PROPERTY(double restingYOffset MEMBER restingYOffset_ NOTIFY presentationChanged)
  Q_PROPERTY(double restingZIndex MEMBER restingZIndex_ NOTIFY presentationChanged)

  // The card's own state.
  Q_PROPERTY(double entranceProgress READ entranceProgress NOTIFY presentationChanged)
  Q_PROPERTY(double entranceRevealProgress READ entranceRevealProgress NOTIFY presentationChanged)
  Q_PROPERTY(qint64 lastAnimatedEntranceTrigger READ lastAnimatedEntranceTrigger NOTIFY presentationChanged)
  Q_PROPERTY(bool isHovered READ isHovered NOTIFY hoverChanged)
  // A point in the card's coordinates, or nothing.
  Q_PROPERTY(QVariant cardHoverLocation READ cardHoverLocationValue NOTIFY hoverChanged)

  // What the view draws.
  Q_PROPERTY(bool lifted READ lifted NOTIFY hoverChanged)
  Q_PROPERTY(double peelProgress READ peelProgress NOTIFY presentationChanged)
  Q_PROPERTY(double cardOpacity READ cardOpacity NOTIFY presentationChanged)
  Q_PROPERTY(double growth READ growth NOTIFY presentationChanged)
  Q_PROPERTY(double liftAmount READ liftAmount NOTIFY presentationChanged)
  Q_PROPERTY(double rotation READ rotation NOTIFY presentationChanged)
  Q_PROPERTY(double yOffset READ yOffset NOTIFY presentationChanged)
  Q_PROPERTY(double zIndex READ zIndex NOTIFY hoverChanged)

 public:
  explicit LiftableStampCardState(QObject* parent = nullptr);
  ~LiftableStampCardState() override;

  qint64 entranceTrigger() const { return entranceTrigger_; }
  void setEntranceTrigger(qint64 trigger);
  bool reduceMotion() const { return reduceMotion_; }
  void setReduceMotion(bool on);
  void setEntranceDelayNanoseconds(std::uint64_t delay) { entranceDelayNanoseconds_ = static_cast<qint64>(delay); }
  void setShouldAnimateEntrance(bool animate) { shouldAnimateEntrance_ = animate; }
  void setPlacement(double scale, double restingRotation, double hoverRotation, double restingYOffset,
                    double restingZIndex);

  double entranceProgress() const { return entranceProgress_.value(); }
  double entranceRevealProgress() const { return entranceRevealProgress_.value(); }
  qint64 lastAnimatedEntranceTrigger() const { return lastAnimatedEntranceTrigger_; }
  bool isHovered() const { return isHovered_; }
  std::optional<QPointF> cardHoverLocation() const { return cardHoverLocation_; }
  QVariant cardHoverLocationValue() const { return cardHoverLocation_ ? QVariant(*cardHoverLocation_) : QVariant(); }

  bool lifted() const { return isHovered_ && !reduceMotion_; }
  // 1 under reduce motion, else the entrance's peel progress.
  double peelProgress() const { return reduceMotion_ ? 1 : entranceProgress(); }
  // 1 under reduce motion, else min(1.18 × reveal, 1).
  double cardOpacity() const;
  // The scale about the centre: 1 under reduce motion, else 0.72 + 0.28 × s(reveal).
  double growth() const;
  // 0 at rest … 1 lifted, as the lift animates.
  double liftAmount() const { return lift_.value(); }
  double rotation() const;
  // Points, downwards: (L + restingYOffset) × scale + (1 − s(r)) × 32 × scale.
  double yOffset() const;
  double zIndex() const { return lifted() ? 12 : restingZIndex_; }

  // The pointer entering (true) or leaving (false) the card's rectangle.
  Q_INVOKABLE void hover(bool entered);
  // The pointer moving inside the card, in its coordinates.
  Q_INVOKABLE void hoverMoved(QPointF location);
  // The card going away: its entrance run is cancelled where it stands.
  Q_INVOKABLE void cancelEntrance();

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void inputsChanged();
  void presentationChanged();
  void hoverChanged();

 private:
  void runEntrance();
  // Waits `seconds` on the main queue, then runs `next` unless the run `generation` was cancelled.
  void afterWait(double seconds, std::uint64_t generation, void (LiftableStampCardState::*next)(std::uint64_t));
  void reveal(std::uint64_t generation);
  void peel(std::uint64_t generation);
  void settle(std::uint64_t generation);
  bool isCurrent(std::uint64_t generation) const { return generation == generation_; }
  void setHover(bool hovered, std::optional<QPointF> location);

  qint64 entranceTrigger_ = 0;
  qint64 entranceDelayNanoseconds_ = 0;
  bool shouldAnimateEntrance_ = false;
  bool reduceMotion_ = false;
  double scale_ = 1;
  double restingRotation_ = 0;
  double hoverRotation_ = 0;
  double restingYOffset_ = 0;
  double restingZIndex_ = 0;

  AnimatedValue entranceProgress_;
  AnimatedValue entranceRevealProgress_;
  AnimatedValue lift_;
  qint64 lastAnimatedEntranceTrigger_ = 0;
  bool isHovered_ = false;
  std::optional<QPointF> cardHoverLocation_;

  bool complete_ = false;
  std::uint64_t generation_ = 0;
  runtime::CancelHandle wait_;
};

}  // namespace pandrel::screens::stamps
