// How the onboarding QObjects copy published state: each value of an observable is converted, stored
// in a field of the object and, when it differs from what the field held, announced with the
// property's signal.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <QtCore/QString>

#include "runtime/observable.h"
#include "runtime/subscription.h"

namespace pandrel::onboarding {

inline QString qtText(const std::string& text) { return QString::fromStdString(text); }
inline QString qtText(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QString();
}

// Subscribes `field` of `object` to `observable` (the current value is copied at once).
template <typename Object, typename T, typename Field, typename Convert>
runtime::Subscription mirror(Object* object, const runtime::Observable<T>& observable, Field Object::*field,
                             void (Object::*changed)(), Convert convert) {
  return observable.subscribe([object, field, changed, convert](const T& value) {
    Field next = convert(value);
    if (object->*field == next) return;
    object->*field = std::move(next);
    (object->*changed)();
  });
}

}  // namespace pandrel::onboarding
