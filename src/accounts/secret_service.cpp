/*
 * Keeps credentials in the desktop's Secret Service through libsecret's blocking calls. The
 * backend's open() connects and hands out a handle; read, write and remove on it each begin with
 * the same search, which unlocks matching items, and then act on what was found. Small owner types
 * release the GLib errors, tables and lists on every return path. Failures from item calls pass
 * through classify(), while open() reports its own as NoStorage. The command's Cancel goes into
 * each blocking call, so firing it ends the wait.
 */
#include "accounts/secret_service.h"

#include <libsecret/secret.h>

#include "common/text.h"
#include "common/try.h"

namespace halm::accounts::credential_store {
namespace {

// Items carry the generic schema's name, as the desktop's own tools write it,
// and are matched by the two attributes alone: an item stored by secret-tool
// under the same attributes is the same entry.
const SecretSchema* schema() {
  // Static because callers receive a pointer to it. The entry with a null name ends the attribute
  // list.
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Owns the error a GLib call may set. GLib wants the pointer null on entry, so a box can serve
// another call only while no error has been set.
struct ErrorBox {
  GError* e = nullptr;
  ~ErrorBox() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

// Copies the message, so the result outlives the ErrorBox that frees the error. A call that failed
// without setting an error becomes Platform.
StoreError classify(const GError* e) {
  std::string msg = e && e->message ? e->message : "unknown Secret Service error";
  if (!e) return {StoreErrorClass::Platform, msg};
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return {StoreErrorClass::NoAccess, msg};
  // A dismissed unlock prompt (our own time-out cancels too, but then nobody reads the answer).
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {StoreErrorClass::NoAccess, msg};
  // The bus itself answered, but no program on it provides the service; that counts as having no
  // store rather than as a platform fault.
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return {StoreErrorClass::NoStorage, msg};
  return {StoreErrorClass::Platform, msg};
}

// The lookup table for one entry, released with this object. The strings pass as C strings, so a
// NUL would cut them short; build_entry refuses such account keys. The final nullptr ends the
// argument list.
struct Attributes {
  GHashTable* t;
  explicit Attributes(const Entry& e)
      : t(secret_attributes_build(schema(), "service", e.service.c_str(), "account", e.account.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(t); }
};

// Owns the list and one reference to each item, so item pointers taken from it are valid only
// while it lives. A null list is simply empty: size 0, nothing to free.
struct ItemList {
  GList* l = nullptr;
  ~ItemList() { g_list_free_full(l, g_object_unref); }
  std::size_t size() const { return g_list_length(l); }
};

const StoreError kNone{StoreErrorClass::NoEntry, "no credential is stored under this account key"};
const StoreError kLocked{StoreErrorClass::NoAccess,
                         "the credential store is locked and could not be unlocked (no unlock prompt could be shown, "
                         "or it was dismissed)"};
const StoreError kSeveral{StoreErrorClass::Platform, "several credential store items match this account key"};

class SecretServiceHandle final : public StoreHandle {
 public:
  explicit SecretServiceHandle(SecretService* s) : s_(s) {}
  ~SecretServiceHandle() override { g_object_unref(s_); }

  // Every item of the entry, unlocked where the store lets us.
  std::expected<void, StoreError> search(const Entry& e, bool load_secrets, const Cancel& cancel, ItemList& out) {
    Attributes attrs(e);
    ErrorBox err;
    // Without SECRET_SEARCH_ALL the search would stop at the first match, and duplicates could
    // never be noticed by read and write.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    out.l = secret_service_search_sync(s_, schema(), attrs.t, static_cast<SecretSearchFlags>(flags), cancel.native(),
                                       err.out());
    // The error decides, not the list: a null list without an error means that nothing matched.
    if (err.e) return std::unexpected(classify(err.e));
    // Asking for an unlock does not guarantee one. A single item still locked fails the whole
    // search, so two matches with one locked report kLocked, not kSeveral.
    for (GList* i = out.l; i; i = i->next)
      if (secret_item_get_locked(SECRET_ITEM(i->data))) return std::unexpected(kLocked);
    return {};
  }

  std::expected<std::string, StoreError> read(const Entry& e, const Cancel& cancel) override {
    ItemList items;
    HALM_TRY_VOID(search(e, true, cancel, items));
    if (items.size() == 0) return std::unexpected(kNone);
    // With duplicates there is no telling which secret is current, so none is picked.
    if (items.size() > 1) return std::unexpected(kSeveral);
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(items.l->data));
    if (!value) return std::unexpected(StoreError{StoreErrorClass::Platform, "the item's secret could not be loaded"});
    gsize len = 0;
    // The bytes belong to value and must be copied before the unref. The explicit length keeps any
    // NUL inside the secret.
    const gchar* bytes = secret_value_get(value, &len);
    std::string out(bytes ? bytes : "", bytes ? len : 0);
    secret_value_unref(value);
    if (!text::validate_utf8(out))
      return std::unexpected(StoreError{StoreErrorClass::Platform, "the stored secret is not valid UTF-8 text"});
    return out;
  }

  std::expected<void, StoreError> write(const Entry& e, std::string_view secret, const Cancel& cancel) override {
    // An item that already holds the entry (stored by us or by another tool,
    // whose extra attributes would defeat the store's own replace) gets the
    // new secret in place, so one entry stays one item.
    ItemList items;
    HALM_TRY_VOID(search(e, false, cancel, items));
    if (items.size() > 1) return std::unexpected(kSeveral);
    // The length is passed along because a string_view need not end in NUL.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorBox err;
    gboolean ok = FALSE;
    if (items.size() == 1) {
      ok = secret_item_set_secret_sync(SECRET_ITEM(items.l->data), value, cancel.native(), err.out());
    } else {
      Attributes attrs(e);
      // The label is for display; searches use the attributes. Account "k1" under
      // "app.halm.editor" gives "k1.app.halm.editor".
      const std::string label = e.account + "." + e.service;
      ok = secret_service_store_sync(s_, schema(), attrs.t, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                     cancel.native(), err.out());
    }
    // Released before the result is checked, so success and failure both drop it.
    secret_value_unref(value);
    if (!ok) return std::unexpected(classify(err.e));
    return {};
  }

  std::expected<void, StoreError> remove(const Entry& e, const Cancel& cancel) override {
    ItemList items;
    HALM_TRY_VOID(search(e, false, cancel, items));
    if (items.size() == 0) return std::unexpected(kNone);
    // Unlike read and write, this accepts duplicates and deletes each one, which also clears a
    // kSeveral state. It stops at the first failure without undoing anything: if the second of
    // three fails, the first is gone and two remain.
    for (GList* i = items.l; i; i = i->next) {
      ErrorBox err;
      if (!secret_item_delete_sync(SECRET_ITEM(i->data), cancel.native(), err.out()))
        return std::unexpected(classify(err.e));
    }
    return {};
  }

 private:
  SecretService* s_;
};

}  // namespace

std::expected<std::shared_ptr<StoreHandle>, StoreError> SecretServiceBackend::open(const Cancel& cancel) {
  ErrorBox err;
  // The shared session connection would end the whole program when the bus
  // goes away; a lost bus must only fail credential calls.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel.native(), err.out());
  if (!bus) return std::unexpected(StoreError{StoreErrorClass::NoStorage, err.e ? err.e->message : "no session bus"});
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  // err is still null here, since a failed bus call has already returned. Asking for the session
  // now makes a failure to set it up appear in open() instead of at the first read or write.
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              cancel.native(), err.out());
  if (!s)
    return std::unexpected(
        StoreError{StoreErrorClass::NoStorage, err.e ? err.e->message : "the Secret Service could not be opened"});
  // The handle takes over the reference held in s and drops it in its destructor.
  return std::make_shared<SecretServiceHandle>(s);
}

}  // namespace halm::accounts::credential_store
