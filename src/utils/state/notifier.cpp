/*
 * Defines the notifier base's constructor, which hands parent to QObject, and its destructor.
 */
#include "utils/state/notifier.h"

namespace tallisk {

NotifierBase::NotifierBase(QObject* parent) : QObject(parent) {}
NotifierBase::~NotifierBase() = default;

} // namespace tallisk
