/*
 * Keeps keychain items in the desktop's Secret Service through blocking libsecret calls. An
 * operation takes the backend's mutex, starts one deadline that its calls share, connects and
 * searches with match(), then works on the items found. Update, both copies and remove go through
 * matchUnlocked(), which also turns locked items and an empty result into a status; add calls
 * match() itself, because finding nothing is what it needs. statusOf() maps GLib errors to
 * keychain statuses, and small owner types release the C handles when an operation returns.
 */
#include "core/keychain_secret_service.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace pandrel {

namespace {

// These names are stored with the items. Changing one would leave items already in a keyring
// unmatched by later searches.
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kAccessGroupAttribute = "access-group";
constexpr const char* kAccessibleAttribute = "accessible";

// Built once, on first use, and shared by searches, creation and attribute rewrites. With
// SECRET_SCHEMA_NONE libsecret matches the schema name as well as the attributes, so an item of
// another schema with the same service and account is not found, and renaming the schema would
// hide existing items.
const SecretSchema* itemSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.pandrel.Pandrel.GenericPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {kAccessGroupAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[3] = {kAccessibleAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name marks the end of the attribute list for libsecret.
    s.attributes[4] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Owners of the GLib and libsecret handles.
struct GObjectUnref {
  // Drops one reference only; an object that GLib or libsecret shares across the process lives on
  // for its other holders.
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Owns the error a GLib call may set. GLib expects the pointer behind out() to be null at the
// start of a call, so one owner may serve several calls only as long as the code returns after the
// first that fails.
class GErrorOwner {
 public:
  GErrorOwner() = default;
  ~GErrorOwner() {
    if (error_) g_error_free(error_);
  }
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;
  GError** out() { return &error_; }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

// The items a search returned; each list element holds one reference.
class ItemList {
 public:
  // Takes over the list and its references; null is GLib's empty list and gives an empty vector.
  explicit ItemList(GList* list) : list_(list) {}
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  // The pointers are borrowed: they stay valid only while this ItemList lives, and callers must
  // not unref them.
  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* l = list_; l != nullptr; l = l->next) out.push_back(SECRET_ITEM(l->data));
    return out;
  }

 private:
  GList* list_;
};

// A GCancellable cancelled when the time-out passes; the calls of one operation share it.
class CallDeadline {
 public:
  // The clock starts here and is not restarted between calls. With a limit of 25000 ms, a search
  // that takes 10 s leaves 15 s for everything after it in the same operation.
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    GCancellable* cancellable = cancellable_.get();
    watcher_ = std::jthread([cancellable, limit](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so a spurious wake-up does not end the wait; it returns
      // when the limit passes or a stop is requested.
      wake.wait_for(lock, stop, limit, [] { return false; });
      // A requested stop means the operation ended first, so there is nothing left to cancel.
      if (!stop.stop_requested()) g_cancellable_cancel(cancellable);
    });
  }
  // The stop request wakes the watcher at once; without it the join would last for the rest of the
  // limit. The join must come before cancellable_ is released, because the thread holds only a raw
  // pointer to it.
  ~CallDeadline() {
    watcher_.request_stop();
    watcher_.join();
  }
  GCancellable* get() const { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::jthread watcher_;
};

// A failure of the bus, of reaching the service, or of time counts as a locked keychain.
OSStatus statusOf(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return kKeychainInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return kKeychainItemNotFound;
      case SECRET_ERROR_ALREADY_EXISTS:
        return kKeychainDuplicateItem;
      default:
        return kKeychainServiceFailure;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      // This is what a blocked call reports once CallDeadline has cancelled it, which is how a
      // time-out turns into the locked status.
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CLOSED:
      // Here "not found" concerns the transport, for example a bus socket path that does not
      // exist, so it must not become kKeychainItemNotFound: a caller would take that as proof that
      // the item is absent.
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_NOT_CONNECTED:
        return kKeychainInteractionNotAllowed;
      default:
        return kKeychainServiceFailure;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return kKeychainInteractionNotAllowed;
      default:
        return kKeychainServiceFailure;
    }
  }
  return kKeychainServiceFailure;
}

// The table frees its keys and values with g_free, so whatever is inserted must be allocated by
// GLib; putAttribute() duplicates both strings for that reason.
HashTablePtr newAttributes() {
  return HashTablePtr(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void putAttribute(GHashTable* table, const char* name, const std::string& value) {
  g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
}

// Keeps a missing attribute (nullopt) apart from one that is present but empty.
std::optional<std::string> attribute(GHashTable* table, const char* name) {
  auto* value = static_cast<const char*>(g_hash_table_lookup(table, name));
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Attributes left out do not restrict the search: a query without an account matches every account
// of the service, and one without an access group matches items with or without one. Accessibility
// is never a search criterion, so an item is found whatever its value.
HashTablePtr searchAttributes(const KeychainQuery& query) {
  HashTablePtr table = newAttributes();
  putAttribute(table.get(), kServiceAttribute, query.service);
  if (query.account) putAttribute(table.get(), kAccountAttribute, *query.account);
  if (query.accessGroup) putAttribute(table.get(), kAccessGroupAttribute, *query.accessGroup);
  return table;
}

SecretValuePtr secretValue(std::span<const std::uint8_t> data) {
  // libsecret copies the bytes into its own non-swappable memory.
  return SecretValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                         static_cast<gssize>(data.size()),
                                         "application/octet-stream"));
}

// What one operation works on: the service and the items matching its query, found without
// unlocking anything (locked items come back marked locked, without their secret).
struct Matches {
  OSStatus status = kKeychainServiceFailure;
  GObjectPtr<SecretService> service;
  std::unique_ptr<ItemList> list;
  std::vector<SecretItem*> items;
};

class SecretServiceKeychainBackend final : public KeychainBackend {
 public:
  explicit SecretServiceKeychainBackend(std::chrono::milliseconds callTimeout)
      : callTimeout_(callTimeout) {}

  // Requires an account, and refuses before any contact with the bus when there is none. The
  // search comes before the creation so that an existing match answers duplicate and is left as it
  // was; a locked match counts as a duplicate too.
  OSStatus add(const KeychainQuery& query, std::span<const std::uint8_t> data,
               std::string_view accessible) override {
    if (!query.account) return kKeychainServiceFailure;
    std::lock_guard lock(mutex_);
    CallDeadline deadline(callTimeout_);
    Matches found = match(query, SECRET_SEARCH_ALL, deadline);
    if (found.status != kKeychainSuccess) return found.status;
    if (!found.items.empty()) return kKeychainDuplicateItem;

    DefaultCollection target = defaultCollection(found.service.get(), deadline);
    if (target.status != kKeychainSuccess) return target.status;
    // Without a default collection there is nowhere to add: making one needs a password prompt.
    if (!target.collection || secret_collection_get_locked(target.collection.get())) {
      return kKeychainInteractionNotAllowed;
    }
    // The new item gets exactly the attributes the query searches by, plus the accessibility, so
    // the same query finds it again.
    HashTablePtr attributes = searchAttributes(query);
    putAttribute(attributes.get(), kAccessibleAttribute, std::string(accessible));
    std::string label = query.service + " (" + *query.account + ")";
    SecretValuePtr value = secretValue(data);
    GErrorOwner error;
    GObjectPtr<SecretItem> item(secret_item_create_sync(target.collection.get(), itemSchema(),
                                                        attributes.get(), label.c_str(), value.get(),
                                                        SECRET_ITEM_CREATE_NONE, deadline.get(),
                                                        error.out()));
    if (error) return statusOf(error.get());
    return item ? kKeychainSuccess : kKeychainServiceFailure;
  }

  // Rewrites every match, secret first and attributes second. The first failure ends the loop, and
  // items handled before it keep their new contents.
  OSStatus update(const KeychainQuery& query, std::span<const std::uint8_t> data,
                  std::string_view accessible) override {
    std::lock_guard lock(mutex_);
    CallDeadline deadline(callTimeout_);
    Matches found = matchUnlocked(query, SECRET_SEARCH_ALL, deadline);
    if (found.status != kKeychainSuccess) return found.status;
    SecretValuePtr value = secretValue(data);
    for (SecretItem* item : found.items) {
      GErrorOwner error;
      if (!secret_item_set_secret_sync(item, value.get(), deadline.get(), error.out())) {
        return error ? statusOf(error.get()) : kKeychainServiceFailure;
      }
      // The item keeps its identity; only its accessibility is rewritten.
      HashTablePtr current(secret_item_get_attributes(item));
      // Setting attributes replaces the whole set, so service, account and access group are copied
      // over from the item itself, not from the query, which may name fewer of them. Leaving one
      // out would drop it from the item and change which queries match.
      HashTablePtr attributes = newAttributes();
      for (const char* name : {kServiceAttribute, kAccountAttribute, kAccessGroupAttribute}) {
        if (auto v = attribute(current.get(), name)) putAttribute(attributes.get(), name, *v);
      }
      putAttribute(attributes.get(), kAccessibleAttribute, std::string(accessible));
      if (!secret_item_set_attributes_sync(item, itemSchema(), attributes.get(), deadline.get(),
                                           error.out())) {
        return error ? statusOf(error.get()) : kKeychainServiceFailure;
      }
    }
    return kKeychainSuccess;
  }

  // Reads the first match when there are several; front() is valid because matchUnlocked() reports
  // success only with at least one item.
  KeychainCopyResult copyData(const KeychainQuery& query) override {
    std::lock_guard lock(mutex_);
    CallDeadline deadline(callTimeout_);
    Matches found = matchUnlocked(query, kSearchWithSecrets, deadline);
    if (found.status != kKeychainSuccess) return {found.status, std::nullopt};
    KeychainCopyResult result{kKeychainSuccess, std::nullopt};
    result.status = readSecret(found.items.front(), deadline, result.data);
    return result;
  }

  // All or nothing: one secret that cannot be read fails the whole listing, so a caller never
  // takes a partial list for a complete one.
  KeychainListResult copyAll(const KeychainQuery& query) override {
    std::lock_guard lock(mutex_);
    CallDeadline deadline(callTimeout_);
    Matches found = matchUnlocked(query, kSearchWithSecrets, deadline);
    if (found.status != kKeychainSuccess) return {found.status, std::nullopt};
    std::vector<KeychainItem> listed;
    for (SecretItem* item : found.items) {
      HashTablePtr attributes(secret_item_get_attributes(item));
      KeychainItem entry;
      entry.account = attribute(attributes.get(), kAccountAttribute);
      entry.accessible = attribute(attributes.get(), kAccessibleAttribute);
      entry.accessGroup = attribute(attributes.get(), kAccessGroupAttribute);
      OSStatus status = readSecret(item, deadline, entry.data);
      if (status != kKeychainSuccess) return {status, std::nullopt};
      listed.push_back(std::move(entry));
    }
    return {kKeychainSuccess, std::move(listed)};
  }

  // Deletes every match, not just the first. It stops at the first failure, and items already
  // deleted stay deleted.
  OSStatus remove(const KeychainQuery& query) override {
    std::lock_guard lock(mutex_);
    CallDeadline deadline(callTimeout_);
    Matches found = matchUnlocked(query, SECRET_SEARCH_ALL, deadline);
    if (found.status != kKeychainSuccess) return found.status;
    for (SecretItem* item : found.items) {
      GErrorOwner error;
      if (!secret_item_delete_sync(item, deadline.get(), error.out())) {
        return error ? statusOf(error.get()) : kKeychainServiceFailure;
      }
    }
    return kKeychainSuccess;
  }

 private:
  // SECRET_SEARCH_ALL asks for all matches instead of one. SECRET_SEARCH_UNLOCK must stay out,
  // since it could bring up a prompt. The cast is needed because combining C enumerators yields an
  // integer in C++.
  static constexpr SecretSearchFlags kSearchWithSecrets =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);

  struct DefaultCollection {
    OSStatus status = kKeychainSuccess;
    GObjectPtr<SecretCollection> collection;  // null when there is none
  };

  // Connects (any failure to reach the service is a locked keychain) and searches.
  Matches match(const KeychainQuery& query, SecretSearchFlags flags, const CallDeadline& deadline) {
    Matches found;
    GErrorOwner error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), error.out()));
    if (!bus) {
      found.status = kKeychainInteractionNotAllowed;
      return found;
    }
    // GLib ends the process when its shared session-bus connection closes (libsecret uses that
    // connection); a Secret Service that went away is a locked keychain, not a reason to stop.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    found.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(),
                                                error.out()));
    if (!found.service) {
      found.status = kKeychainInteractionNotAllowed;
      return found;
    }
    HashTablePtr attributes = searchAttributes(query);
    GList* list = secret_service_search_sync(found.service.get(), itemSchema(), attributes.get(),
                                             flags, deadline.get(), error.out());
    // The list is wrapped before the error is examined, so it is released on either outcome.
    found.list = std::make_unique<ItemList>(list);
    found.items = found.list->items();
    found.status = kKeychainSuccess;
    // A "no such object" error from the search is treated as an empty result; the callers decide
    // what finding nothing means.
    if (error && statusOf(error.get()) != kKeychainItemNotFound) found.status = statusOf(error.get());
    return found;
  }

  // As match(), for operations on existing items: any locked match is a locked keychain, and so
  // is finding nothing while the default collection is locked (its items cannot be known then).
  Matches matchUnlocked(const KeychainQuery& query, SecretSearchFlags flags,
                        const CallDeadline& deadline) {
    Matches found = match(query, flags, deadline);
    if (found.status != kKeychainSuccess) return found;
    // One locked item among several is enough to refuse, before any item is read, changed or
    // deleted.
    for (SecretItem* item : found.items) {
      if (secret_item_get_locked(item)) {
        found.status = kKeychainInteractionNotAllowed;
        return found;
      }
    }
    if (found.items.empty()) {
      DefaultCollection target = defaultCollection(found.service.get(), deadline);
      if (target.status != kKeychainSuccess) {
        found.status = target.status;
      } else if (target.collection && secret_collection_get_locked(target.collection.get())) {
        found.status = kKeychainInteractionNotAllowed;
      } else {
        // Reached when the default collection is unlocked or when there is none; only then is the
        // item reported as absent.
        found.status = kKeychainItemNotFound;
      }
    }
    return found;
  }

  // A null collection with a success status means that no default is set.
  static DefaultCollection defaultCollection(SecretService* service, const CallDeadline& deadline) {
    GErrorOwner error;
    DefaultCollection target;
    target.collection.reset(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), error.out()));
    if (error) {
      OSStatus status = statusOf(error.get());
      // A missing collection object must not surface as a missing item, so that one status is
      // replaced.
      target.status = status == kKeychainItemNotFound ? kKeychainInteractionNotAllowed : status;
    }
    return target;
  }

  // Fills `out` only on success. A search with kSearchWithSecrets normally brings the secret
  // along; otherwise it is loaded here under the same deadline.
  static OSStatus readSecret(SecretItem* item, const CallDeadline& deadline,
                             std::optional<crypto::SecretBytes>& out) {
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
      GErrorOwner error;
      if (!secret_item_load_secret_sync(item, deadline.get(), error.out())) {
        return error ? statusOf(error.get()) : kKeychainServiceFailure;
      }
      value.reset(secret_item_get_secret(item));
      // The load can succeed and still leave no secret; the item's lock state then decides between
      // the locked status and a service failure.
      if (!value) {
        return secret_item_get_locked(item) ? kKeychainInteractionNotAllowed
                                            : kKeychainServiceFailure;
      }
    }
    gsize length = 0;
    // `bytes` points into `value`, which must outlive its use. The explicit length keeps zero
    // bytes inside a secret intact.
    const gchar* bytes = secret_value_get(value.get(), &length);
    out = crypto::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
    return kKeychainSuccess;
  }

  std::chrono::milliseconds callTimeout_;
  // Taken before the deadline is created, so time spent waiting for another thread's operation
  // does not use up callTimeout_.
  std::mutex mutex_;
};

}  // namespace

// Does not touch the bus: connecting happens inside each operation, so an unreachable service
// shows up there as a status and not here.
std::shared_ptr<KeychainBackend> makeSecretServiceKeychainBackend(
    std::chrono::milliseconds callTimeout) {
  return std::make_shared<SecretServiceKeychainBackend>(callTimeout);
}

}  // namespace pandrel
