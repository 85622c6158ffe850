/*
 * Stores, finds, changes and deletes passwords as items of the user's default Secret Service
 * collection, through libsecret's blocking calls. open_secret_service_keychain connects, picks the
 * collection and has it unlocked if need be; the ServiceKeychain it returns works on that
 * collection alone. Changing or deleting takes an item that a lookup returned, so the lookup comes
 * first. GLib errors become KeychainError in from_gerror, and a failure to open also gets a text
 * for the user.
 */
#include "platform/linux/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/glib_handle.h"
#include "platform/keychain.h"

namespace platform {
namespace {

using namespace keychain_status;

const SecretSchema kSchema = {
    linux_keychain::kSchemaName,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// ListRef frees only the list's cells and suits borrowed objects; a list that owns references
// needs ObjectListRef, or its objects would leak.
template <class T>
using GRef = GObjectPtr<T>;
using HashRef = Handle<GHashTable, g_hash_table_unref>;
using ValueRef = Handle<SecretValue, secret_value_unref>;
using ListRef = Handle<GList, g_list_free>;

// A list that holds a reference to each of its objects.
void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }
using ObjectListRef = Handle<GList, free_object_list>;

// A GError as the facility's error: the service's own text, the status by its kind.
KeychainError from_gerror(GError* raw) {
  // Takes over the error and frees it on return. Null is allowed: a call that yields nothing and
  // sets no error becomes kNotAvailable.
  GErrorPtr e(raw);
  if (!e) return keychain_error(kNotAvailable);
  OSStatus status = kNotAvailable;
  // Codes are numbered within a domain, so both are compared; what matches nothing keeps
  // kNotAvailable.
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    status = kInteractionNotAllowed;
  else if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT)
    status = kItemNotFound;
  else if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED)
    status = kUserCanceled;
  return keychain_error(status, e->message ? e->message : "");
}

// The table points into the strings, which must outlive it.
HashRef attributes(const std::string& service, const std::string& account) {
  // Made without free functions, so the table never frees the literals and c_str() pointers put in
  // it.
  HashRef t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

// D-Bus carries only UTF-8 strings.
bool valid_attribute(std::string_view s) {
  // Given a length, GLib also rejects an embedded NUL, at which c_str() in attributes() would cut
  // the string short.
  return g_utf8_validate(s.data(), gssize(s.size()), nullptr);
}

// libsecret copies the bytes, so `data` need not outlive the call.
ValueRef make_value(std::span<const uint8_t> data) {
  return ValueRef(secret_value_new(reinterpret_cast<const gchar*>(data.data()), gssize(data.size()),
                                   "application/octet-stream"));
}

class ServiceItem final : public KeychainItem {
 public:
  ServiceItem(GRef<SecretItem> item, std::vector<uint8_t> data)
      : item_(std::move(item)), data_(std::move(data)) {}
  const std::vector<uint8_t>& data() const override { return data_; }
  SecretItem* get() const { return item_.get(); }
  void set_data(std::span<const uint8_t> d) { data_.assign(d.begin(), d.end()); }

 private:
  GRef<SecretItem> item_;
  std::vector<uint8_t> data_;
};

class ServiceKeychain final : public Keychain {
 public:
  ServiceKeychain(GRef<SecretService> service, GRef<SecretCollection> collection)
      : service_(std::move(service)), collection_(std::move(collection)) {}

  KeychainResult<std::unique_ptr<KeychainItem>> find_generic_password(
      std::string_view service, std::string_view account) override {
    if (!valid_attribute(service) || !valid_attribute(account))
      return std::unexpected(keychain_error(kParam));
    std::string svc(service), acct(account);  // the table points into these
    auto attrs = attributes(svc, acct);
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL at most one item comes back, and without SECRET_SEARCH_UNLOCK a
    // locked one comes without its secret and without a prompt.
    const ObjectListRef found(secret_collection_search_sync(
        collection_.get(), &kSchema, attrs.get(), SECRET_SEARCH_LOAD_SECRETS, nullptr, &error));
    if (error) return std::unexpected(from_gerror(error));
    if (!found) return std::unexpected(keychain_error(kItemNotFound));
    // The list drops its references on return, so the item needs one of its own.
    GRef<SecretItem> item(SECRET_ITEM(g_object_ref(found->data)));

    ValueRef value(secret_item_get_secret(item.get()));
    // Kept apart from kItemNotFound, since add_generic_password would otherwise create a second
    // item beside the one whose secret could not be read.
    if (!value) return std::unexpected(keychain_error(kInteractionNotAllowed));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::vector<uint8_t> data(reinterpret_cast<const uint8_t*>(bytes),
                              reinterpret_cast<const uint8_t*>(bytes) + length);
    return std::make_unique<ServiceItem>(std::move(item), std::move(data));
  }

  KeychainResult<void> add_generic_password(std::string_view service, std::string_view account,
                                            std::span<const uint8_t> data) override {
    auto existing = find_generic_password(service, account);
    if (existing) return std::unexpected(keychain_error(kDuplicateItem));
    // Only a clear not-found lets the creation go on. Invalid attributes end here too, as kParam
    // from the lookup, so they are not checked again.
    if (existing.error().status != kItemNotFound) return std::unexpected(existing.error());
    std::string svc(service), acct(account);
    auto attrs = attributes(svc, acct);
    auto value = make_value(data);
    GError* error = nullptr;
    // The Secret Service requires a label; the service name is used, as the keychain does for
    // items created without one.
    GRef<SecretItem> item(secret_item_create_sync(collection_.get(), &kSchema, attrs.get(),
                                                  svc.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                                                  nullptr, &error));
    if (error || !item) return std::unexpected(from_gerror(error));
    return {};
  }

  KeychainResult<void> modify_item_data(KeychainItem& item,
                                        std::span<const uint8_t> data) override {
    // The cast is unchecked: `item` must come from find_generic_password of this class.
    auto& it = static_cast<ServiceItem&>(item);
    auto value = make_value(data);
    GError* error = nullptr;
    if (!secret_item_set_secret_sync(it.get(), value.get(), nullptr, &error))
      return std::unexpected(from_gerror(error));
    // Done after the service has accepted the change, so a failure leaves the old bytes in the
    // item.
    it.set_data(data);
    return {};
  }

  KeychainResult<void> delete_item(KeychainItem& item) override {
    auto& it = static_cast<ServiceItem&>(item);
    GError* error = nullptr;
    if (!secret_item_delete_sync(it.get(), nullptr, &error))
      return std::unexpected(from_gerror(error));
    return {};
  }

 private:
  GRef<SecretService> service_;
  GRef<SecretCollection> collection_;
};

// What the user reads when the desktop's keyring cannot be used, with the service's own cause.
KeychainError keyring_missing(KeychainError cause) {
  // The status stays as it was, so a caller can still tell a dismissed prompt from a service that
  // does not run.
  cause.message =
      "Связка ключей рабочего стола недоступна: Secret Service (GNOME Keyring или KWallet) не "
      "запущен или заблокирован. Запусти или разблокируй связку ключей и повтори. (" +
      cause.message + ")";
  return cause;
}

KeychainResult<std::unique_ptr<Keychain>> open_service_keychain() {
  GError* error = nullptr;
  // The session for passing secrets is set up here, so that its failure shows at opening and not
  // at the first lookup.
  GRef<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (error || !service) return std::unexpected(from_gerror(error));
  GRef<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) return std::unexpected(from_gerror(error));
  // The service runs but no collection carries the default alias.
  if (!collection) return std::unexpected(keychain_error(kNoSuchKeychain));
  if (secret_collection_get_locked(collection.get())) {
    // A locked login keyring is unlocked the desktop's way (its own prompt), as a keychain asks
    // for its password.
    const ListRef objects(g_list_append(nullptr, collection.get()));
    gint unlocked =
        secret_service_unlock_sync(service.get(), objects.get(), nullptr, nullptr, &error);
    if (error) return std::unexpected(from_gerror(error));
    // One object was passed, so the count is 0 or 1; 0 without an error means that the prompt was
    // dismissed.
    if (unlocked < 1) return std::unexpected(keychain_error(kUserCanceled));
  }
  return std::make_unique<ServiceKeychain>(std::move(service), std::move(collection));
}

}  // namespace

KeychainResult<std::unique_ptr<Keychain>> open_secret_service_keychain(
    const std::string& /*path*/) {
  auto keychain = open_service_keychain();
  if (!keychain) return std::unexpected(keyring_missing(std::move(keychain.error())));
  return keychain;
}

}  // namespace platform
