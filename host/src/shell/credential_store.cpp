// The device secret in the Secret Service through libsecret's asynchronous calls.

#include "credential_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <vector>

#include "gobject_ptr.h"

namespace tavrel {

using shell::GErrorPtr;
using shell::GObjectPtr;
namespace {

// Said when the keyring stays locked: the unlock prompt was dismissed or could not be shown.
constexpr const char* kLocked = "the keyring is locked: the device secret cannot be reached";

// Builds the schema once, on the first call, and returns the same object after that. Stores and
// searches both use it, so items are matched on their "service" and "account" string attributes.
// The entry with a null name marks the end of the attribute list.
const SecretSchema* device_secret_schema() {
  static const SecretSchema schema = {"kr.brinsek.tavrel.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Deleters that let unique_ptr release attribute tables and secret values through their own unref
// calls.
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A failed outcome carries the text and an empty secret.
SecretOutcome failure(const std::string& text) {
  return {.ok = false, .secret = {}, .error = text};
}

// One operation in flight: the callback and what it has found so far. Owned by the pending
// asynchronous call, released into the next one.
struct Operation {
  // The kind decides the path once the service is reached. Set stores a value. Get and Clear
  // search, and Clear then deletes each match in turn.
  enum class Kind { Get, Set, Clear } kind;
  DeviceSecretStore::Done done;
  std::string service;
  std::string account;
  std::string value;  // Set only
  // Filled by on_service and reused by the later finish calls, which need the same service object.
  GObjectPtr<SecretService> secret_service;
  // delete_next takes items from the back, so matches are deleted one at a time, in reverse search
  // order.
  std::vector<GObjectPtr<SecretItem>> items;  // Clear: those still to delete
};
using OperationPtr = std::unique_ptr<Operation>;

// Passes the outcome to the callback, and op is destroyed when this returns. Every path of an
// operation ends in exactly one call here.
void answer(OperationPtr op, SecretOutcome outcome) { op->done(std::move(outcome)); }

// The table's keys and values point into op's strings without copying them. The table must
// therefore not outlive op; in on_service, the released pointer keeps op alive.
AttributesPtr attributes_of(const Operation& op) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(op.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(op.account.c_str()));
  return table;
}

// Declared ahead because on_deleted and delete_next call each other.
void delete_next(OperationPtr op);

void on_deleted(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership released by delete_next. The first failed deletion answers at once, and
  // the items still listed are released with op, not deleted.
  OperationPtr op(static_cast<Operation*>(data));
  GError* raw = nullptr;
  secret_item_delete_finish(SECRET_ITEM(source), result, &raw);
  GErrorPtr error(raw);
  if (error) return answer(std::move(op), failure(error->message));
  delete_next(std::move(op));
}

void delete_next(OperationPtr op) {
  // An empty list answers success, so clearing with nothing stored succeeds. With two matches
  // there are two deletions, then success on the third pass.
  if (op->items.empty()) return answer(std::move(op), {});
  GObjectPtr<SecretItem> item = std::move(op->items.back());
  op->items.pop_back();
  SecretItem* raw_item = item.get();
  // The pending call holds its own reference to the item.
  secret_item_delete(raw_item, nullptr, on_deleted, op.release());
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
  OperationPtr op(static_cast<Operation*>(data));
  GError* raw = nullptr;
  const gboolean stored = secret_service_store_finish(op->secret_service.get(), result, &raw);
  GErrorPtr error(raw);
  if (error) return answer(std::move(op), failure(error->message));
  // A store that reports false without an error is taken as a keyring that stayed locked.
  if (!stored) return answer(std::move(op), failure(kLocked));
  answer(std::move(op), {});
}

// The items that match, unlocked where the keyring lets itself be unlocked. Any item that stays
// locked fails the operation: a locked keyring is never "no secret".
void on_searched(GObject*, GAsyncResult* result, gpointer data) {
  OperationPtr op(static_cast<Operation*>(data));
  GError* raw = nullptr;
  GList* found = secret_service_search_finish(op->secret_service.get(), result, &raw);
  GErrorPtr error(raw);
  // Each returned item is wrapped so its reference is dropped along with the vector, on the error
  // path too. g_list_free frees only the list cells.
  std::vector<GObjectPtr<SecretItem>> items;
  for (GList* it = found; it; it = it->next) items.emplace_back(SECRET_ITEM(it->data));
  g_list_free(found);
  if (error) return answer(std::move(op), failure(error->message));
  for (const auto& item : items) {
    if (secret_item_get_locked(item.get())) return answer(std::move(op), failure(kLocked));
  }
  // Clear removes every matching item, not just the first.
  if (op->kind == Operation::Kind::Clear) {
    op->items = std::move(items);
    return delete_next(std::move(op));
  }
  SecretOutcome outcome;
  // Get with no match answers ok with an empty secret. With several matches, only the first item's
  // secret is read.
  if (!items.empty()) {
    SecretValuePtr value(secret_item_get_secret(items.front().get()));
    if (!value) return answer(std::move(op), failure("the keyring gave no secret for the entry"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The copy uses the explicit length, so zero bytes inside the secret are kept.
    outcome.secret = std::string(bytes, length);
  }
  answer(std::move(op), std::move(outcome));
}

void on_service(GObject*, GAsyncResult* result, gpointer data) {
  OperationPtr op(static_cast<Operation*>(data));
  GError* raw = nullptr;
  op->secret_service.reset(secret_service_get_finish(result, &raw));
  GErrorPtr error(raw);
  if (error) return answer(std::move(op), failure(error->message));
  if (!op->secret_service) return answer(std::move(op), failure("no secret service"));
  SecretService* service = op->secret_service.get();
  AttributesPtr attributes = attributes_of(*op);

  if (op->kind == Operation::Kind::Set) {
    // The visible item label, e.g. "Tavrel vault-device-secret" for the default store.
    const std::string label = op->service + " " + op->account;
    // The whole value, whatever bytes it holds.
    SecretValuePtr value(
        secret_value_new(op->value.data(), static_cast<gssize>(op->value.size()), "text/plain"));
    secret_service_store(service, device_secret_schema(), attributes.get(),
                         SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, on_stored,
                         op.release());
    return;
  }
  // ALL returns every match rather than one, and UNLOCK asks the keyring to unlock locked items.
  // Only Get loads the secret values.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  if (op->kind == Operation::Kind::Get) {
    flags = static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_LOAD_SECRETS);
  }
  secret_service_search(service, device_secret_schema(), attributes.get(), flags, nullptr,
                        on_searched, op.release());
}

// Every operation first opens a session with the Secret Service. Ownership of op passes to
// on_service through the user data.
void start(OperationPtr op) {
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, on_service, op.release());
}

}  // namespace

// Each call copies the store's service and account into an operation of its own, so calls running
// at the same time share no state.
void SecretServiceStore::get(Done done) {
  start(std::make_unique<Operation>(
      Operation{Operation::Kind::Get, std::move(done), service_, account_, {}, {}, {}}));
}

void SecretServiceStore::set(const std::string& value, Done done) {
  start(std::make_unique<Operation>(
      Operation{Operation::Kind::Set, std::move(done), service_, account_, value, {}, {}}));
}

void SecretServiceStore::clear(Done done) {
  start(std::make_unique<Operation>(
      Operation{Operation::Kind::Clear, std::move(done), service_, account_, {}, {}, {}}));
}

// call_once creates the single store on first use, even if first calls race. Every later call
// returns the same object.
DeviceSecretStore& device_secret_store() {
  static std::once_flag once;
  static std::unique_ptr<SecretServiceStore> store;
  std::call_once(
      once, [] { store = std::make_unique<SecretServiceStore>("Tavrel", "vault-device-secret"); });
  return *store;
}

}  // namespace tavrel
