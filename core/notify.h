// Change notifications: a registration with an open database (AcpNotifyRequest),
// one batch handed to the callback (AcpNotificationHolder), one notification of it
// (AcpNotification) and its change (AcpChange). Every database error of these
// classes leaves the method as _com_error.
#pragma once

#include <atomic>

#include "core/acp_base_record.h"
#include "core/acp_export.h"
#include "core/astring.h"

using AdbComInterfaces::AdbChangeType;
using AdbComInterfaces::IAdbChange;
using AdbComInterfaces::IAdbNotification;
using AdbComInterfaces::IAdbNotificationHolder;
using AdbComInterfaces::IAdbNotifier;

// One change. Without a change interface every method answers an empty value.
class ACP_EXPORT AcpChange {
 public:
  explicit AcpChange(IAdbChange* change);
  AcpChange(const AcpChange& other);
  ~AcpChange();
  AcpChange& operator=(const AcpChange& other);

  AString VariableName();
  // Braced upper-case text of 38 characters.
  AString VariableGuid();
  AdbChangeType Type();
  int Location();
  AString Description();

  IAdbChange* Interface() const { return m_change; }

 private:
  IAdbChange* m_change;
};

// One notification: the record, the tag it was watched under, and its change.
class ACP_EXPORT AcpNotification {
 public:
  // Asks the notification for its change at once. A null notification has an empty change.
  explicit AcpNotification(IAdbNotification* notification);
  AcpNotification(const AcpNotification& other);
  ~AcpNotification();
  AcpNotification& operator=(const AcpNotification& other);

  // A new heap proxy on the notification's record (the caller deletes it); unbound
  // when the notification names no record.
  AcpBaseRecord* Record();
  // The change, owned by the notification.
  AcpChange& Change() { return *m_change; }
  // The tag as text; a tag of another type is converted to text.
  AString Tag();

  IAdbNotification* Interface() const { return m_notification; }

 private:
  IAdbNotification* m_notification;
  AcpChange* m_change;  // never null
};

// One batch of notifications.
class ACP_EXPORT AcpNotificationHolder {
 public:
  explicit AcpNotificationHolder(IAdbNotificationHolder* holder);
  AcpNotificationHolder(const AcpNotificationHolder& other);
  ~AcpNotificationHolder();
  AcpNotificationHolder& operator=(const AcpNotificationHolder& other);

  // 0 without a batch.
  int NotificationCount();
  // The notifications as a null-terminated array owned by the holder, built on the
  // first call and returned unchanged afterwards; null without a batch.
  AcpNotification** Notifications();

  IAdbNotificationHolder* Interface() const { return m_holder; }

 private:
  void FreeArray();

  IAdbNotificationHolder* m_holder;
  AcpNotification** m_notifications;
  bool m_built;
};

// A registration of a callback with an open database, from construction to
// destruction. A top that offers no notifier gives a request that does nothing.
// Copies share the notifier, the cookie, the one registration and its holds: the
// last copy destroyed unregisters, pops the holds the request pushed and has not
// popped, and releases the notifier, once.
class ACP_EXPORT AcpNotifyRequest {
 public:
  AcpNotifyRequest(IAdbTop* top, void (*callback)(IAdbNotificationHolder*));
  AcpNotifyRequest(const AcpNotifyRequest& other) noexcept;
  AcpNotifyRequest& operator=(const AcpNotifyRequest& other) noexcept;
  // The last copy unregisters (the changes held for the request go with it), then
  // pops the request's own holds, as PopHoldNotifies would: when the top holds no
  // more, the changes held for its other requests are delivered, on this thread
  // before the destructor returns, and a callback there must not end the thread. It
  // releases the notifier last; never throws. The database may make the
  // unregistration wait for a delivery in progress: the thread's cancellation is
  // held off throughout (it is no cancellation point here).
  ~AcpNotifyRequest();

  // Each holds the request (a copy) for its call: a caller that the database lets in
  // during the call may release the request meanwhile.
  // Watches record's record under tag.
  void AddNotify(AcpBaseRecord* record, AString tag);
  // A hold of the request's top, counted as the request's own until it pops one.
  void PushHoldNotifies();
  void PopHoldNotifies();

  IAdbNotifier* Notifier() const { return m_notifier; }

 private:
  // Drops this copy's share; the last share ends the registration.
  void Leave() noexcept;

  // What the copies share: their number, and the holds the request pushed and has
  // not popped.
  struct Share {
    std::atomic<long> copies{1};
    std::atomic<long> pushes{0};
  };

  IAdbNotifier* m_notifier;
  AcpSharedText m_cookie;
  Share* m_share;  // null without a notifier
};
